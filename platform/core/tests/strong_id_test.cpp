// Ids of one kind: explicit construction, order, hashing, and their JSON form
// as the plain string.
#include "platform/core/strong_id.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>
#include <unordered_set>

namespace zurera::platform::core {
namespace {

using AlphaId = StrongId<struct AlphaTag>;
using BetaId = StrongId<struct BetaTag>;

// A mix-up of kinds, or a bare string where an id is wanted, does not compile.
static_assert(!std::is_convertible_v<std::string, AlphaId>);
// A literal arrives as const char*, so it is checked apart from std::string: an implicit
// constructor could accept one and refuse the other.
static_assert(!std::is_convertible_v<const char*, AlphaId>);
static_assert(!std::is_convertible_v<AlphaId, BetaId>);
// This is stronger than the convertible check above it, because it also refuses the explicit form
// BetaId(alpha).
static_assert(!std::is_constructible_v<BetaId, AlphaId>);
// Text leaves an id by a named call such as str(), never by silent conversion.
static_assert(!std::is_convertible_v<AlphaId, std::string>);

TEST(StrongId, HoldsItsTextAndComparesByIt) {
  const AlphaId a("peer-a");
  EXPECT_EQ(a.str(), "peer-a");
  EXPECT_EQ(a.view(), "peer-a");
  EXPECT_EQ(a, AlphaId(std::string("peer-a")));
  EXPECT_EQ(a, AlphaId(std::string_view("peer-a")));
  EXPECT_NE(a, AlphaId("peer-b"));
  EXPECT_LT(AlphaId("a"), AlphaId("b"));
  EXPECT_LT(AlphaId(""), AlphaId("a"));
  EXPECT_TRUE(AlphaId().empty());
  EXPECT_EQ(AlphaId("x").str() + "!", "x!");
  // The id is a temporary that ends with this statement, so the text needs its own std::string to
  // be compared afterwards.
  std::string moved = AlphaId("taken").str();
  EXPECT_EQ(moved, "taken");

  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "peer-a");
}

TEST(StrongId, KeysOrderedAndHashedContainers) {
  // "b" goes in first, so finding "a" at begin() shows order by text and not by insertion.
  std::map<AlphaId, int> ordered{{AlphaId("b"), 2}, {AlphaId("a"), 1}};
  EXPECT_EQ(ordered.begin()->first, AlphaId("a"));
  EXPECT_EQ(ordered.at(AlphaId("b")), 2);

  // The third id repeats the first, which leaves two elements.
  std::unordered_set<AlphaId> hashed{AlphaId("a"), AlphaId("b"), AlphaId("a")};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_TRUE(hashed.contains(AlphaId("b")));
  EXPECT_FALSE(hashed.contains(AlphaId("c")));
  // Two separate objects with equal text must hash alike, or a lookup with a fresh id would miss
  // the stored one.
  EXPECT_EQ(std::hash<AlphaId>{}(AlphaId("same")), std::hash<AlphaId>{}(AlphaId("same")));
}

TEST(StrongId, IsAPlainStringInJson) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"plain", "swarm-1"}, {"empty", ""}, {"unicode and quotes", "p\u00e9er \"x\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json json = AlphaId(c.text);
    EXPECT_EQ(json, nlohmann::json(c.text));
    EXPECT_EQ(json.dump(), nlohmann::json(c.text).dump());
    EXPECT_EQ(json.get<AlphaId>(), AlphaId(c.text));
  }

  // Inside a document the text stays the same.
  const nlohmann::json doc = {{"peer_id", AlphaId("p1")}, {"n", 1}};
  // nlohmann::json sorts object keys by default, so "n" comes out before "peer_id" although it was
  // added second.
  EXPECT_EQ(doc.dump(), R"({"n":1,"peer_id":"p1"})");
  EXPECT_EQ(doc.at("peer_id").get<AlphaId>(), AlphaId("p1"));
  // A number is not turned into text: reading an id from any JSON that is not a string has to
  // fail.
  EXPECT_THROW((void)nlohmann::json(42).get<AlphaId>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace zurera::platform::core
