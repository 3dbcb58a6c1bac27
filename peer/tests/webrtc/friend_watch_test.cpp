#include "webrtc/friend_watch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zurera {
namespace {

using nlohmann::json;

TEST(FriendWatch, ProviderCountsReadTheLobbysList) {
  const std::vector<json> models = {
      {{"name", "a"}, {"_peer_count", 3}, {"_loaded_count", 2}},
      {{"name", "b"}},                        // no count: one provider
      {{"name", "c"}, {"_peer_count", -1}},   // a count that is no count: one
      {{"name", "d"}, {"_peer_count", "2"}},  // not a number: one
      {{"name", 5}, {"_peer_count", 4}},      // no text name: left out
      json("not an entry"),
  };
  EXPECT_EQ(provider_counts(models), (ProviderCounts{{"a", 3}, {"b", 1}, {"c", 1}, {"d", 1}}));
}

// Who is asked when the lobby's list changes: only friends that lend this
// peer a model whose provider count fell.
TEST(FriendWatch, FriendsWhoseBorrowedModelLostAProviderAreAsked) {
  const BorrowedModels borrowed = {{"bob", {"bob-chat", "bob-code"}}, {"dan", {"shared"}}, {"eve", {}}};
  struct Case {
    const char* what;
    ProviderCounts before, after;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {{"bob-chat", 1}, {"shared", 2}}, {{"bob-chat", 1}, {"shared", 2}}, {}},
      {"bob's models left the list", {{"bob-chat", 1}, {"bob-code", 1}}, {}, {"bob"}},
      {"one of bob's two models left", {{"bob-chat", 1}, {"bob-code", 1}}, {{"bob-chat", 1}}, {"bob"}},
      {"another provider of a shared model left", {{"shared", 2}}, {{"shared", 1}}, {"dan"}},
      {"a provider came", {{"shared", 1}}, {{"shared", 2}, {"bob-chat", 1}}, {}},
      {"a model nobody lends this peer left", {{"other", 1}, {"bob-chat", 1}}, {{"bob-chat", 1}}, {}},
      {"everything left", {{"bob-chat", 1}, {"shared", 1}}, {}, {"bob", "dan"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fallen_friends(c.before, c.after, borrowed), c.asked) << c.what;
}

}  // namespace
}  // namespace zurera
