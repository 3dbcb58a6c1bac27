// The model catalogue relay over a real socket against the fake lobby: the
// query the lobby receives, the query refusals, and the lobby's failures.
#include "api/catalogue_routes.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/client_api_fixture.hpp"

namespace zurera {
namespace {

using test::FakeLobby;

// Sends client requests for the model catalogue and checks both sides of the relay: the reply the
// client gets and the request target the fake lobby recorded. The constructor gives the lobby two
// models, so searches and single lookups have real data to find. Most tests walk through a table
// of queries, while the failure test replaces the lobby's answers step by step and stops it at the
// end. The encoding of model names is also tested on its own, without a lobby.
class CatalogueRoutesTest : public test::ClientApiFixture {
 protected:
  CatalogueRoutesTest() {
    lobby_->add_catalog_model(R"({"name":"llama3:8b","vram_mb":6000})");
    lobby_->add_catalog_model(R"({"name":"qwen2.5-coder_7b","vram_mb":7000})");
  }

  // Filters by path, so other requests to the lobby do not disturb the checks. The prefix covers
  // both the search and single entries, and the target includes the query.
  std::vector<std::string> lobby_targets() {
    std::vector<std::string> out;
    for (const auto& r : lobby_->requests()) {
      if (r.path.starts_with("/api/public/models/catalog")) out.push_back(r.target);
    }
    return out;
  }
};

TEST_F(CatalogueRoutesTest, TheSearchReachesTheLobbyAsItsQuery) {
  // The limit defaults to 50 and is clamped to 1..200, so -7 becomes 1 and 5000 becomes 200. Its
  // plus sign is sent as %2B because a bare + in a query means a space. The VRAM bounds are sent
  // only if given and are not clamped. Unknown keys are dropped, even when repeated.
  const struct {
    std::string query;
    std::string sent;
  } cases[] = {
      {"", "?q=&limit=50"},
      {"?limit=0", "?q=&limit=1"},
      {"?limit=-7", "?q=&limit=1"},
      {"?limit=%2B5000", "?q=&limit=200"},
      {"?limit=200&page=3&page=4", "?q=&limit=200"},
      {"?q=a+b%26c", "?q=a+b%26c&limit=50"},
      {"?q=llama&min_vram_mb=0&max_vram_mb=-5", "?q=llama&limit=50&min_vram_mb=0&max_vram_mb=-5"},
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", "/api/client/models/catalog" + c.query);
    EXPECT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing
    // arrived.
    ASSERT_FALSE(lobby_targets().empty());
    EXPECT_EQ(lobby_targets().back(), "/api/public/models/catalog" + c.sent) << c.query;
  }
  // The search ignores case: LLAMA finds llama3:8b and leaves out the other model.
  EXPECT_EQ(call("GET", "/api/client/models/catalog?q=LLAMA").body,
            R"([{"name":"llama3:8b","vram_mb":6000}])");
}

TEST_F(CatalogueRoutesTest, RefusedQueriesNeverReachTheLobby) {
  const struct {
    std::string query;
    std::string reason;
  } cases[] = {
      {"?limit=abc", "invalid digit found in string"},
      {"?limit=", "cannot parse integer from empty string"},
      {"?limit=-", "invalid digit found in string"},
      {"?limit=99999999999999999999", "number too large to fit in target type"},
      {"?min_vram_mb=-99999999999999999999", "number too small to fit in target type"},
      {"?q=a&q=a", "duplicate field `q`"},
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", "/api/client/models/catalog" + c.query);
    EXPECT_EQ(reply.status, 400u) << c.query;
    EXPECT_EQ(reply.body, "Failed to deserialize query string: " + c.reason) << c.query;
  }
  EXPECT_TRUE(lobby_targets().empty());
}

TEST_F(CatalogueRoutesTest, OneEntryIsAskedForByItsEncodedName) {
  auto reply = call("GET", "/api/client/models/catalog/llama3%3A8b");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, R"({"name":"llama3:8b","vram_mb":6000})");
  EXPECT_EQ(lobby_targets().back(), "/api/public/models/catalog/llama3%3A8b");
  // The name is encoded again for the lobby, so the space arrives there as %20. An unknown name
  // gives the client a 404 with the relay's own text.
  reply = call("GET", "/api/client/models/catalog/my%20model");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "Model not found in catalog");
  EXPECT_EQ(lobby_targets().back(), "/api/public/models/catalog/my%20model");
}

TEST_F(CatalogueRoutesTest, LobbyFailuresAnswer502) {
  const std::string search = "/api/public/models/catalog";
  const std::string item = "/api/public/models/catalog/{name}";
  // For the search a 404 is a lobby failure, unlike for a single entry, where it means that the
  // model is unknown.
  lobby_->set_override(search, FakeLobby::Override::reply(404));
  EXPECT_EQ(call("GET", "/api/client/models/catalog").body, "lobby catalog error: 404 Not Found");
  lobby_->set_override(item, FakeLobby::Override::reply(500, "x"));
  auto reply = call("GET", "/api/client/models/catalog/a");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "lobby catalog error: 500 Internal Server Error");
  // Any valid JSON is passed on, even null; a 200 whose body is not JSON becomes a 502 below.
  lobby_->set_override(search, FakeLobby::Override::reply(200, "null"));
  reply = call("GET", "/api/client/models/catalog");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "null");
  lobby_->set_override(search, FakeLobby::Override::reply(200, "not json"));
  reply = call("GET", "/api/client/models/catalog");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_FALSE(reply.body.empty());
  // Comes last, because no override can answer once the lobby has stopped.
  lobby_->stop();
  reply = call("GET", "/api/client/models/catalog/a");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

TEST(CatalogueNames, EncodedAsOnePathSegment) {
  // A slash is escaped so that the name stays one segment. Escaping works on bytes, so a two-byte
  // UTF-8 letter gives two escapes. A percent sign is escaped too, so a name that is already
  // encoded would be encoded twice.
  const std::pair<std::string, std::string> cases[] = {
      {"llama3:8b", "llama3%3A8b"},
      {"qwen2.5-coder_7b", "qwen2.5-coder_7b"},
      {"my model", "my%20model"},
      {"a/b", "a%2Fb"},
      {"\xC3\xA9", "%C3%A9"},
      {"~%", "%7E%25"},
      {"", ""},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(normalize_catalog_model_name(name), encoded) << name;
}

}  // namespace
}  // namespace zurera
