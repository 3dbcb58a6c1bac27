// The provider choice for a requested model: which members qualify, their
// load scores and their order.
#include "swarm/provider_choice.hpp"

#include <gtest/gtest.h>

#include "remote_road/provider_road.hpp"
#include "swarm/failing_providers.hpp"

namespace zurera {
namespace {

using Json = nlohmann::json;

// A member offering `model` with the given "_status" (none: no "_status").
PeerCatalogEntry member(std::string id, std::optional<Json> status, std::string model = "m") {
  Json entry = {{"name", std::move(model)}};
  if (status) entry["_status"] = *status;
  PeerCatalogEntry peer;
  peer.peer_id = std::move(id);
  peer.models = {entry};
  return peer;
}

const Json kLoaded = Json::parse(R"({"loaded":true,"cpu_pct":10,"gpu_pct":70})");
const Json kUnloaded = Json::parse(R"({"loaded":false})");

TEST(ProviderChoice, LoadScores) {
  GpuHostStatus busy_gpu;
  busy_gpu.available = true;
  busy_gpu.utilization_pct = 20;
  GpuHostStatus absent_gpu = busy_gpu;
  absent_gpu.available = false;
  struct Case {
    std::string name;
    std::optional<Json> status;
    std::optional<GpuHostStatus> gpu;
    double expected;
  };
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
    peer.gpu_host = c.gpu;
    EXPECT_EQ(provider_load_score(peer.models.front(), peer), c.expected) << c.name;
  }
}

TEST(ProviderChoice, RankingOrderAndWhoQualifies) {
  using Rtt = std::map<std::string, std::uint64_t>;
  auto tee = [](PeerCatalogEntry peer) {
    peer.tee_capable = true;
    return peer;
  };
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
    EXPECT_EQ(rank_swarm_providers("m", c.entries, "me", c.blocked, c.rtt, c.tee_required, {}), c.expected)
        << c.name;
  }
}

TEST(ProviderChoice, AModelListedTwiceIsRankedOnItsFirstListing) {
  auto twice = member("twice", kUnloaded);
  twice.models.push_back(Json{{"name", "m"}, {"_status", kLoaded}});
  const auto once = member("once", kLoaded);
  EXPECT_EQ(rank_swarm_providers("m", {twice, once}, "me", {}, {}, false, {}),
            (std::vector<std::string>{"once", "twice"}));
}

// What the ends of a node's requests tell of their providers, and how the
// providers rank after them: "near" (the smaller round-trip time) and "far".
TEST(ProviderChoice, AProviderWhoseServerFailedRanksBehindForAWhile) {
  using Clock = FailingProviders::Clock;
  using std::chrono::milliseconds;
  // A request's end at `at` (ms after the first): an error before any of its
  // reply, or (none) a reply that came whole.
  struct End {
    std::string provider;
    int at;
    std::optional<std::string> error;
  };
  struct Case {
    std::string name;
    std::vector<End> ends;
    int ranked_at;  // ms after the first end
    std::vector<std::string> expected;
    bool lone = false;  // "near" alone offers the model
  };
  const std::string k500 =
      "Upstream error: upstream 500 Internal Server Error: {\"error\":\"out of memory\"}";
  const std::vector<std::string> before = {"near", "far"};
  const std::vector<std::string> behind = {"far", "near"};
  const std::vector<Case> cases = {
      {"nothing failed", {}, 0, before},
      {"a 5xx", {{"near", 0, k500}}, 1, behind},
      {"a 503", {{"near", 0, "Upstream error: upstream 503 Service Unavailable: loading"}}, 1, behind},
      {"a first-byte time-out",
       {{"near", 0, "Upstream error: timeout: no reply head within 300000 ms"}},
       1,
       behind},
      {"the whole request's time-out",
       {{"near", 0, "Upstream error: timeout: request took longer than 3600000 ms"}},
       1,
       behind},
      {"a cut before any byte", {{"near", 0, "Upstream error: read: end of stream"}}, 1, behind},
      {"a cut while the server takes the request",
       {{"near", 0, "Upstream error: write: Broken pipe"}},
       1,
       behind},
      {"a 4xx is the client's",
       {{"near", 0, "Upstream error: upstream 400 Bad Request: temperature must be at most 2"}},
       1,
       before},
      {"a 501 speaks of the request",
       {{"near", 0, "Upstream error: upstream 501 Not Implemented: no"}},
       1,
       before},
      {"a server never reached (the request went on)",
       {{"near", 0, "Upstream error: connect: Connection refused"},
        {"near", 0, "Upstream error: timeout: connect took longer than 10000 ms"}},
       1,
       before},
      {"the provider's own refusals",
       {{"near", 0, std::string(kRoadMaintenanceText)},
        {"near", 0, std::string(kRoadBlockedText)},
        {"near", 0, "Upstream error: path not allowed: /api/pull"},
        {"near", 0, "Swarm proxy request failed: failed to dial the peer: refused"}},
       1,
       before},
      {"a lone provider is still chosen", {{"near", 0, k500}}, 1, {"near"}, true},
      {"still behind just before the while ends", {{"near", 0, k500}}, 29'999, behind},
      {"the while ends", {{"near", 0, k500}}, 30'000, before},
      {"the while runs from the last failure", {{"near", 0, k500}, {"near", 20'000, k500}}, 45'000, behind},
      {"serving one ends it", {{"near", 0, k500}, {"near", 1'000, std::nullopt}}, 2'000, before},
      {"a served request of another ends nothing",
       {{"near", 0, k500}, {"far", 1'000, std::nullopt}},
       2'000,
       behind},
      {"both failed: the usual order among them", {{"far", 0, k500}, {"near", 1, k500}}, 2, before},
  };
  for (const auto& c : cases) {
    std::vector<PeerCatalogEntry> entries = {member("near", kLoaded)};
    if (!c.lone) entries.push_back(member("far", kLoaded));
    const std::map<std::string, std::uint64_t> rtt = {{"near", 1}, {"far", 40}};
    const Clock::time_point start = Clock::now();
    FailingProviders failing;
    for (const auto& end : c.ends) {
      if (end.error) {
        failing.take_error(end.provider, *end.error, start + milliseconds(end.at));
      } else {
        failing.take_served(end.provider);
      }
    }
    const auto ranked_behind = failing.ranked_behind(start + milliseconds(c.ranked_at));
    EXPECT_EQ(rank_swarm_providers("m", entries, "me", {}, rtt, false, ranked_behind), c.expected) << c.name;
  }
}

TEST(ProviderChoice, AFailedServerRanksBehindEveryProviderThatHasNotFailed) {
  // Behind a provider without TEE, with its model unloaded and far away.
  auto failed = member("failed", kLoaded);
  failed.tee_capable = true;
  const auto cold = member("cold", kUnloaded);
  const std::map<std::string, std::uint64_t> rtt = {{"failed", 1}};
  FailingProviders failing;
  const auto now = FailingProviders::Clock::now();
  EXPECT_TRUE(failing.take_error("failed", "Upstream error: upstream 502 Bad Gateway: ", now));
  EXPECT_FALSE(failing.take_error("failed", "Upstream error: upstream 502 Bad Gateway: ", now))
      << "already behind";
  EXPECT_EQ(rank_swarm_providers("m", {failed, cold}, "me", {}, rtt, false, failing.ranked_behind(now)),
            (std::vector<std::string>{"cold", "failed"}));
  failing.forget_if([](const std::string& id) { return id == "failed"; });
  EXPECT_EQ(failing.ranked_behind(now), std::set<std::string>{});
}

}  // namespace
}  // namespace zurera
