// The provider choice for a requested model: which members qualify, their
// load scores and their order.
#include "swarm/provider_choice.hpp"

#include <gtest/gtest.h>

namespace zurera {
namespace {

using Json = nlohmann::json;

// A member offering `model` with the given "_status" (none: no "_status").
PeerCatalogEntry member(std::string id, std::optional<Json> status, std::string model = "m") {
  // The entry starts with a name alone; "_status" is added below only when one is given, so
  // std::nullopt leaves the key out. That differs from an empty object: in the score table a
  // missing "_status" scores 0, while `{}` scores 25.
  Json entry = {{"name", std::move(model)}};
  if (status) entry["_status"] = *status;
  PeerCatalogEntry peer;
  peer.peer_id = std::move(id);
  peer.models = {entry};
  return peer;
}

// Scores 70 without a GPU host: the larger of 10 and 70, not their sum.
const Json kLoaded = Json::parse(R"({"loaded":true,"cpu_pct":10,"gpu_pct":70})");
// Carries no percentages, so its score is the flat 25 plus whatever the GPU host adds.
const Json kUnloaded = Json::parse(R"({"loaded":false})");

// Each row gives one model status and an optional GPU host to provider_load_score and compares the
// sum of both parts.
TEST(ProviderChoice, LoadScores) {
  GpuHostStatus busy_gpu;
  busy_gpu.available = true;
  busy_gpu.utilization_pct = 20;
  // Keeps the 20 percent utilisation and changes only the flag, so the row expecting 70 rather
  // than 90 shows that the flag decides.
  GpuHostStatus absent_gpu = busy_gpu;
  absent_gpu.available = false;
  struct Case {
    std::string name;
    std::optional<Json> status;
    std::optional<GpuHostStatus> gpu;
    double expected;
  };
  // The first row works out as max(10, 70) + 20 = 90, the second as 25 + 20 = 45.
  const std::vector<Case> cases = {
      {"loaded: larger percentage plus GPU utilisation", kLoaded, busy_gpu, 90},
      {"unloaded: 25 plus GPU utilisation", kUnloaded, busy_gpu, 45},
      {"no _status, no GPU host", std::nullopt, std::nullopt, 0},
      {"GPU host not available adds nothing", kLoaded, absent_gpu, 70},
      {"loaded missing counts as unloaded", Json::object(), std::nullopt, 25},
      {"loaded as text counts as unloaded", Json::parse(R"({"loaded":"true","cpu_pct":90})"), std::nullopt,
       25},
      {"fractional and negative percentages count as 0",
       Json::parse(R"({"loaded":true,"cpu_pct":50.5,"gpu_pct":-3})"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto peer = member("p", c.status);
    // member() leaves the GPU host alone, so it is set here for each row. The exact comparison of
    // doubles below holds because the expected scores are small whole numbers.
    peer.gpu_host = c.gpu;
    EXPECT_EQ(provider_load_score(peer.models.front(), peer), c.expected) << c.name;
  }
}

TEST(ProviderChoice, RankingOrderAndWhoQualifies) {
  using Rtt = std::map<std::string, std::uint64_t>;
  // These helpers take the peer by value and return the changed copy, so they can be wrapped
  // around member() inside the table.
  auto tee = [](PeerCatalogEntry peer) {
    peer.tee_capable = true;
    return peer;
  };
  // Sets the trust level and leaves tee_capable as it was. The table needs the two apart: either
  // one lifts a peer in the order, but only tee_capable meets tee_required.
  auto tee_level_only = [](PeerCatalogEntry peer) {
    peer.trust_level = "tee_gpu";
    return peer;
  };
  auto in_maintenance = [](PeerCatalogEntry peer) {
    peer.accepting_jobs = false;
    return peer;
  };
  struct Case {
    std::string name;
    std::vector<PeerCatalogEntry> entries;
    Rtt rtt;
    std::set<std::string> blocked;
    bool tee_required;
    std::vector<std::string> expected;
  };
  // In the rows that test a ranking key, the expected winner is listed second, so keeping the
  // input order would fail them. With equal times, "calm" wins on score: max(50, 50) = 50 against
  // max(30, 80) = 80.
  const std::vector<Case> cases = {
      {"only the node itself offers it", {member("me", kLoaded)}, {}, {}, false, {}},
      {"TEE unloaded before non-TEE loaded",
       {member("plain", kLoaded), tee(member("tee", kUnloaded))},
       {},
       {},
       false,
       {"tee", "plain"}},
      {"trust level tee_gpu ranks as TEE",
       {member("plain", kLoaded), tee_level_only(member("level", kUnloaded))},
       {},
       {},
       false,
       {"level", "plain"}},
      {"loaded before unloaded",
       {member("cold", kUnloaded), member("warm", kLoaded)},
       {},
       {},
       false,
       {"warm", "cold"}},
      {"smaller round-trip time first, whatever the score",
       {member("far", Json::parse(R"({"loaded":true,"cpu_pct":1})")),
        member("near", Json::parse(R"({"loaded":true,"cpu_pct":99})"))},
       Rtt{{"far", 400}, {"near", 20}},
       {},
       false,
       {"near", "far"}},
      {"a measured time of seconds before none",
       {member("never", kLoaded), member("slow", kLoaded)},
       Rtt{{"slow", 5000}},
       {},
       false,
       {"slow", "never"}},
      {"equal times: the smaller score first",
       {member("busy", Json::parse(R"({"loaded":true,"cpu_pct":30,"gpu_pct":80})")),
        member("calm", Json::parse(R"({"loaded":true,"cpu_pct":50,"gpu_pct":50})"))},
       Rtt{{"busy", 10}, {"calm", 10}},
       {},
       false,
       {"calm", "busy"}},
      {"ties keep the input order",
       {member("first", kLoaded), member("second", kLoaded)},
       {},
       {},
       false,
       {"first", "second"}},
      {"TEE required: the trust level alone does not qualify",
       {tee_level_only(member("level", kLoaded)), tee(member("tee", kUnloaded))},
       {},
       {},
       true,
       {"tee"}},
      {"maintenance and blocked never rank",
       {in_maintenance(member("paused", kLoaded)), member("bad", kLoaded)},
       {},
       {"bad"},
       false,
       {}},
      {"names match exactly", {member("upper", kLoaded, "M")}, {}, {}, false, {}},
      {"an entry claiming the node's own id is skipped",
       {member("me", kLoaded), member("other", kLoaded)},
       {},
       {},
       false,
       {"other"}},
  };
  for (const auto& c : cases) {
    // "me" is the node's own id in every row, and the empty last argument means no provider is
    // ranked behind. Whole vectors are compared, so a wrong order, an extra id and a missing id
    // all fail.
    EXPECT_EQ(rank_swarm_providers("m", c.entries, "me", c.blocked, c.rtt, c.tee_required, {}), c.expected)
        << c.name;
  }
}

TEST(ProviderChoice, AModelListedTwiceIsRankedOnItsFirstListing) {
  auto twice = member("twice", kUnloaded);
  // The second listing is loaded. Were it used, "twice" would tie with "once" and come first by
  // input order; the expected result also holds its id only once.
  twice.models.push_back(Json{{"name", "m"}, {"_status", kLoaded}});
  const auto once = member("once", kLoaded);
  EXPECT_EQ(rank_swarm_providers("m", {twice, once}, "me", {}, {}, false, {}),
            (std::vector<std::string>{"once", "twice"}));
}

TEST(ProviderChoice, AProviderRankedBehindComesAfterEveryOtherAndIsStillChosenAlone) {
  // Ranked behind (its server failed, or a request of it stalled): behind a
  // provider without TEE, with its model unloaded and far away.
  auto behind = member("behind", kLoaded);
  // Together with the loaded model, the round-trip time of 1 and the first place in the input,
  // this gives "behind" every usual advantage over "cold".
  behind.tee_capable = true;
  const auto cold = member("cold", kUnloaded);
  const std::map<std::string, std::uint64_t> rtt = {{"behind", 1}};
  // Taken once and reused, so that two providers can be behind since exactly the same moment; two
  // calls of now() could differ, and the older one would then win.
  const auto at = std::chrono::steady_clock::now();
  const ProvidersBehind one = {{"behind", at}};
  EXPECT_EQ(rank_swarm_providers("m", {behind, cold}, "me", {}, rtt, false, one),
            (std::vector<std::string>{"cold", "behind"}));
  // Being behind only moves a provider back and does not disqualify it: with no other candidate it
  // is still returned.
  EXPECT_EQ(rank_swarm_providers("m", {behind}, "me", {}, rtt, false, one),
            (std::vector<std::string>{"behind"}));
  EXPECT_EQ(rank_swarm_providers("m", {behind, cold}, "me", {}, rtt, false, {{"behind", at}, {"cold", at}}),
            (std::vector<std::string>{"behind", "cold"}))
      << "both behind since the same moment: the usual order among them";
  // Both behind: the one whose trouble is older comes first, whatever the
  // usual keys say (a provider that has just failed is not chosen before
  // one that failed earlier).
  EXPECT_EQ(rank_swarm_providers("m", {behind, cold}, "me", {}, rtt, false,
                                 {{"behind", at}, {"cold", at - std::chrono::seconds(20)}}),
            (std::vector<std::string>{"cold", "behind"}));
}

}  // namespace
}  // namespace zurera
