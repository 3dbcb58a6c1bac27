/*
 * Checks the JSON text of peer records and ICE server lists. Two wrappers turn serializers that
 * fill a passed string into functions that return one, so a test can compare text in a single
 * expression. Server lists are also read back, first as a full write, read and compare cycle, then
 * through a table of accepted and refused inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "p2p_protocol/ice_server_config.hpp"
#include "p2p_protocol/peer_info.hpp"
#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

std::string write_peer_info(const PeerInfo& info) {
  std::string out;
  serialize_peer_info(info, out);
  return out;
}

// An absent optional leaves no key, while one holding an empty string is written as "", so the two
// states stay distinct in the text. The asn string is written even when empty. JSON has no number
// for NaN or infinity, so both come out as null.
TEST(PeerInfo, Writing) {
  EXPECT_EQ(write_peer_info({48.8566, 2.3522, "AS3215 Orange S.A.", "Paris", "France"}),
            R"({"lat":48.8566,"lon":2.3522,"asn":"AS3215 Orange S.A.","city":"Paris","country":"France"})");
  EXPECT_EQ(write_peer_info({-33.5, 151.25, "", std::nullopt, std::nullopt}),
            R"({"lat":-33.5,"lon":151.25,"asn":""})");
  EXPECT_EQ(write_peer_info({1.5, 2.5, "a", std::nullopt, ""}),
            R"({"lat":1.5,"lon":2.5,"asn":"a","country":""})");
  EXPECT_EQ(
      write_peer_info(
          {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), "a", {}, {}}),
      R"({"lat":null,"lon":null,"asn":"a"})");
}

std::string write_ice(const std::vector<IceServerConfig>& list) {
  std::string out;
  serialize_ice_server_list(list, out);
  return out;
}

TEST(IceServerConfig, WritingAndReadingLists) {
  const std::vector<IceServerConfig> list = {
      {{"stun:stun.l.google.com:19302"}, std::nullopt, std::nullopt},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "user", "p\"ss"},
      {{}, "", std::nullopt},
  };
  const std::string text = write_ice(list);
  EXPECT_EQ(
      text,
      R"([{"urls":["stun:stun.l.google.com:19302"]},)"
      R"({"urls":["turn:turn.example.org:3478?transport=udp","turns:turn.example.org:5349"],"username":"user","credential":"p\"ss"},)"
      R"({"urls":[],"username":""}])");
  auto back = read_ice_server_list(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(write_ice({}), "[]");
}

// A server may also be an array in the order urls, username, credential. Trailing entries may be
// left out, so [["turn:b"],"u"] has no credential, but [] lacks urls and a fourth entry is
// refused. Null optionals and unknown keys vanish on writing.
TEST(IceServerConfig, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string_view expect;  // the list written back, or "!" and the error pattern
  };
  const Case cases[] = {
      {R"([{"urls":["stun:a"],"username":null,"credential":null,"x":{"y":1}}])", R"([{"urls":["stun:a"]}])"},
      {R"( [ {"credential":"c","urls":[]} ] )", R"([{"urls":[],"credential":"c"}])"},
      {R"([[["stun:a"]],[["turn:b"],"u"],[[],"u","c"]])",
       R"([{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u"},{"urls":[],"username":"u","credential":"c"}])"},
      {R"([])", "[]"},
      {R"({"urls":["stun:a"]})", "!invalid type: map, expected a sequence*"},
      {R"([{"urls":"stun:a"}])", "!invalid type: string \"stun:a\", expected a sequence*"},
      {R"([{"urls":null}])", "!invalid type: null, expected a sequence*"},
      {R"([{"urls":[1]}])", "!invalid type: integer `1`, expected a string*"},
      {R"([{"urls":[],"username":5}])", "!invalid type: integer `5`, expected a string*"},
      {R"([{"username":"u"}])", "!missing field `urls`*"},
      {R"([{"urls":[],"urls":[]}])", "!duplicate field `urls`*"},
      {R"([[]])", "!invalid length 0, expected struct IceServerConfig with 3 elements*"},
      {R"([[[],null,null,null]])", "!trailing characters*"},
      {R"(["stun:a"])", "!invalid type: string \"stun:a\", expected struct IceServerConfig*"},
      {R"([{"urls":[]},{"urls":"bad"}])", "!invalid type: string \"bad\", expected a sequence*"},
      {"", "!EOF while parsing a value*"},
      {"[] x", "!trailing characters*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = read_ice_server_list(c.text);
    if (c.expect.starts_with('!')) {
      // ASSERT leaves the test when it fails, so error() is not asked of a result that holds a
      // list, and the remaining cases do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(test::matches_pattern(got.error(), c.expect.substr(1))) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(write_ice(*got), c.expect);
    }
  }
}

}  // namespace
}  // namespace zurera
