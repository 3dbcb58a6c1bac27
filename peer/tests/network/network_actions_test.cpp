// The network pause: every membership's accepting_jobs, one save, one message
// per manager, and a failed save.
#include "network/network_actions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/resync_probe.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

// Runs set_network_paused against a config file in a temporary directory and checks three effects
// together: the flags in memory, the flags on disk, and the resync messages the probe counts for
// each manager. ZURERA_CONFIG_PATH leads the save to that file, and the members are declared in
// the order they depend on each other: directory, path, then variable. Tests fill shared_ with
// memberships first, then pause or resume, then read the file back through saved_accepting().
class NetworkPauseTest : public ::testing::Test {
 protected:
  // accepting_jobs of every membership as saved, in file order.
  std::string saved_accepting() {
    auto json = nlohmann::json::parse(test::read_file(path_));
    std::string out;
    for (const char* list : {"clusters", "swarms"}) {
      // A membership saved without the flag shows up as "unset" instead of throwing. A list
      // missing from the file reads as null here and loops zero times.
      for (const auto& m : json[list]) out += m.value("accepting_jobs", nlohmann::json("unset")).dump() + " ";
    }
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "client_config.json";
  test::ScopedEnv path_env_{"ZURERA_CONFIG_PATH", path_.string()};
  SharedClientConfig shared_;
  test::ResyncProbe probe_;
};

TEST_F(NetworkPauseTest, PauseAndResumeEveryMembership) {
  // This cluster already refuses jobs before the pause; the resume below still turns it on, so
  // earlier values are not remembered.
  auto maintenance = test::cluster("c2");
  maintenance.accepting_jobs = false;
  auto connected = test::cluster("c1");
  connected.connected = false;
  shared_.update([&](ClientConfig& current) { current.clusters = {connected, maintenance}; });
  shared_.update([&](ClientConfig& current) { current.swarms = {test::swarm("s1", "t")}; });

  ASSERT_TRUE(set_network_paused(shared_, probe_.resync, true));
  EXPECT_EQ(saved_accepting(), "false false false ");
  // Two clusters changed, yet their manager gets a single message for the whole call.
  EXPECT_EQ(probe_.cluster(), 1u);
  EXPECT_EQ(probe_.swarm(), 1u);
  EXPECT_EQ(shared_.snapshot().clusters[0].connected, false);  // untouched
  EXPECT_EQ(shared_.snapshot().swarms[0].connected, std::nullopt);

  ASSERT_TRUE(set_network_paused(shared_, probe_.resync, false));
  EXPECT_EQ(saved_accepting(), "true true true ");
  ASSERT_TRUE(set_network_paused(shared_, probe_.resync, false));  // again: saved and told again
  // Both resumes since the last reading count, although the second one changed no flag.
  EXPECT_EQ(probe_.cluster(), 2u);
  EXPECT_EQ(probe_.swarm(), 2u);
}

TEST_F(NetworkPauseTest, NoMembershipsStillSavesAndTells) {
  ASSERT_TRUE(set_network_paused(shared_, probe_.resync, true));
  EXPECT_EQ(saved_accepting(), "");
  EXPECT_EQ(probe_.cluster(), 1u);
  EXPECT_EQ(probe_.swarm(), 1u);
}

TEST_F(NetworkPauseTest, FailedSaveReturnsItsTextAndTellsNobody) {
  shared_.update([&](ClientConfig& current) { current.swarms = {test::swarm("s1", "t")}; });
  // A plain file stands where the config's directory should be, so the save below cannot create
  // its target.
  test::write_file(dir_ / "file", "x");
  test::ScopedEnv blocked("ZURERA_CONFIG_PATH", (dir_ / "file" / "client_config.json").string());
  auto paused = set_network_paused(shared_, probe_.resync, true);
  ASSERT_FALSE(paused);
  EXPECT_FALSE(paused.error().empty());
  // The change in memory stays although the save failed; only the messages are held back.
  EXPECT_EQ(shared_.snapshot().swarms[0].accepting_jobs, false);
  EXPECT_EQ(probe_.cluster() + probe_.swarm(), 0u);
}

TEST_F(NetworkPauseTest, FullOrClosedChannelsNeverHoldTheCaller) {
  probe_.resync.cluster->close();
  // Nothing reads the swarm channel during the loop, so messages beyond its capacity are dropped
  // rather than waited for, and the closed cluster channel does not make the call fail.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(set_network_paused(shared_, probe_.resync, i % 2 == 0));
  EXPECT_EQ(probe_.swarm(), kResyncChannelCapacity);
  ManagerResync none;  // no manager channels at all
  EXPECT_TRUE(set_network_paused(shared_, none, true));
}

TEST_F(NetworkPauseTest, AwaitableActionForTheThermalGuard) {
  auto shared = std::make_shared<SharedClientConfig>();
  shared->update([&](ClientConfig& current) { current.clusters = {test::cluster("c1")}; });
  auto pause = network_pause_action(shared, probe_.resync);
  // The coroutine reads pause from the lambda object, so the lambda is kept in a named variable
  // that outlives block_on.
  auto call = [pause]() -> boost::asio::awaitable<bool> { co_return (co_await pause(true)).has_value(); };
  EXPECT_TRUE(probe_.runtime.block_on(call()));
  EXPECT_EQ(shared->snapshot().clusters[0].accepting_jobs, false);
  EXPECT_EQ(saved_accepting(), "false ");
  EXPECT_EQ(probe_.cluster(), 1u);
}

}  // namespace
}  // namespace zurera
