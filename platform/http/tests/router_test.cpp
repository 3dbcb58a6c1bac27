/*
 * Checks how a route table picks a handler, and how queries, percent codes and request targets are
 * taken apart, without any network. The fixture fills one router before each test, and lookups are
 * flattened to short strings so that a table of cases can compare them. The handlers are only
 * registered and compared here; no test runs one.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/query.hpp"
#include "platform/http/request.hpp"

namespace zurera::platform::http {
namespace {

Handler tagged(std::string tag) {
  return [tag](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, tag); };
}

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The table overlaps on purpose: "catalog" also fits {name}, /api/tags exists with and without
    // its final slash, and a parameter is written both as {name} and as :id.
    router_.get("/", tagged("root"))
        .get("/health", tagged("health"))
        .get("/api/tags", tagged("tags"))
        .get("/api/tags/", tagged("tags/"))
        .get("/api/client/settings", tagged("get settings"))
        .put("/api/client/settings", tagged("put settings"))
        .get("/api/client/models/catalog", tagged("catalog"))
        .del("/api/client/models/{name}", tagged("delete model"))
        .post("/api/client/models/{name}/load", tagged("load model"))
        .get("/api/client/chat/sessions/:id", tagged("session"))
        .post("/api/client/peers/{peer_id}/block", tagged("block"));
  }

  Router router_;
};

// Flattens the outcome to one string, such as "404", "405 GET,HEAD" or "found name=llama3". The
// first two alternatives are ruled out before std::get, which would throw on the wrong one.
std::string describe(const Router::Outcome& outcome) {
  if (std::holds_alternative<Router::NotFound>(outcome)) return "404";
  if (const auto* m = std::get_if<Router::MethodNotAllowed>(&outcome)) return "405 " + m->allow;
  std::string text = "found";
  for (const auto& [k, v] : std::get<Router::Found>(outcome).params) text += " " + k + "=" + v;
  return text;
}

TEST_F(RouterTest, MatchesWholeSegmentsWithParameters) {
  struct Case {
    std::string method, path, expected;
  };
  // A GET route also answers HEAD, which is why HEAD shows up in the allow lists. Splitting comes
  // before decoding: library%2Fllama3 is one segment and yields library/llama3, whereas a decoded
  // slash would have made two segments. An empty segment does not fill a parameter, so
  // /api/client/models/ is a 404.
  const std::vector<Case> cases = {
      {"GET", "/", "found"},
      {"GET", "/health", "found"},
      {"GET", "/health/", "404"},
      {"GET", "/Health", "404"},
      {"GET", "/healthz", "404"},
      {"GET", "/api/tags/", "found"},
      {"GET", "/api/tags//", "404"},
      {"GET", "/api/client/settings", "found"},
      {"PUT", "/api/client/settings", "found"},
      {"DELETE", "/api/client/settings", "405 GET,HEAD,PUT"},
      {"HEAD", "/api/client/settings", "found"},
      // The literal pattern wins over the parameter, so DELETE gets 405.
      {"DELETE", "/api/client/models/catalog", "405 GET,HEAD"},
      {"DELETE", "/api/client/models/llama3", "found name=llama3"},
      {"DELETE", "/api/client/models/library%2Fllama3", "found name=library/llama3"},
      {"DELETE", "/api/client/models/", "404"},
      {"POST", "/api/client/models/a%20b/load", "found name=a b"},
      {"GET", "/api/client/models/x/load", "405 POST"},
      {"GET", "/api/client/chat/sessions/abc%20def", "found id=abc def"},
      {"POST", "/api/client/peers/12D3KooW/block", "found peer_id=12D3KooW"},
      {"GET", "/nowhere", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(router_.find(c.method, c.path)), c.expected) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, ReachesTheRightHandler) {
  const auto a = router_.find("GET", "/api/client/settings");
  const auto b = router_.find("PUT", "/api/client/settings");
  const auto c = router_.find("HEAD", "/api/client/settings");
  ASSERT_TRUE(std::holds_alternative<Router::Found>(a));
  ASSERT_TRUE(std::holds_alternative<Router::Found>(b));
  ASSERT_TRUE(std::holds_alternative<Router::Found>(c));
  EXPECT_NE(std::get<Router::Found>(a).handler, std::get<Router::Found>(b).handler);
  // HEAD has no entry of its own and resolves to the very handler registered for GET.
  EXPECT_EQ(std::get<Router::Found>(a).handler, std::get<Router::Found>(c).handler);
}

TEST(Router, RefusesBadTables) {
  Router r;
  r.get("/a/{id}", tagged("a"));
  EXPECT_THROW(r.get("/a/{id}", tagged("again")), std::logic_error);
  // One position in a pattern must keep one parameter name across methods, so {other} next to {id}
  // is refused even though the method is new.
  EXPECT_THROW(r.post("/a/{other}", tagged("other name")), std::logic_error);
  EXPECT_THROW(r.get("a", tagged("no slash")), std::logic_error);
  EXPECT_NO_THROW(r.post("/a/{id}", tagged("other method")));

  Router other;
  other.get("/a/{id}", tagged("clash"));
  // Merging keeps the same rule against duplicates as adding a route, and r must still accept the
  // next merge after this one has thrown.
  EXPECT_THROW(r.merge(std::move(other)), std::logic_error);
  Router extra;
  extra.get("/b", tagged("b"));
  r.merge(std::move(extra));
  EXPECT_TRUE(std::holds_alternative<Router::Found>(r.find("GET", "/b")));
}

TEST(Query, ParsesFormEncodedPairs) {
  const auto q = QueryParams::parse("check=llm&a=1+2&b=%41%zz&&flag&check=x&empty=");
  // Splitting at & gives seven pieces; the empty one between && is dropped, which leaves six
  // pairs. Repeated keys are kept, and get() returns the first.
  ASSERT_EQ(q.pairs().size(), 6u);
  EXPECT_EQ(q.get("check"), "llm");
  EXPECT_EQ(q.count("check"), 2u);
  EXPECT_EQ(q.get("a"), "1 2");
  // %41 becomes A, while %zz is not valid hex and stays as it was instead of failing the parse.
  EXPECT_EQ(q.get("b"), "A%zz");
  EXPECT_EQ(q.get("flag"), "");
  EXPECT_EQ(q.get("empty"), "");
  EXPECT_FALSE(q.get("missing").has_value());
  EXPECT_TRUE(QueryParams::parse("").empty());
}

TEST(Query, PercentCodingRoundTrips) {
  // A plus means a space only in form encoding, which the second argument turns on. The lone % at
  // the end is kept.
  EXPECT_EQ(percent_decode("a+b%2Fc%"), "a+b/c%");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  const std::string raw = "library/llama3:8b é&=?";
  // Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(percent_encode(raw), "library%2Fllama3%3A8b%20%C3%A9%26%3D%3F");
  EXPECT_EQ(percent_decode(percent_encode(raw)), raw);
}

TEST(Request, SplitsTheTarget) {
  struct Case {
    std::string target, path, query;
    bool has_query;
  };
  // has_query tells "/a?" from "/a", since both have an empty query text. The absolute form loses
  // its scheme and host, and an empty path becomes "/".
  const std::vector<Case> cases = {
      {"/a/b?x=1", "/a/b", "x=1", true},
      {"/a?", "/a", "", true},
      {"/a", "/a", "", false},
      {"", "/", "", false},
      {"http://host:80/p?q", "/p", "q", true},
      {"http://host:80", "/", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.set_target(c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
    EXPECT_EQ(r.has_query, c.has_query) << c.target;
  }
}

}  // namespace
}  // namespace zurera::platform::http
