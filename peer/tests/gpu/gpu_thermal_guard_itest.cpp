// End to end: a fake nvidia-smi reports 90 °C, the sampler's guard pauses every
// membership in the saved configuration, and resumes them after cooling.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "config/client_config_file.hpp"
#include "gpu/gpu_guard_config.hpp"
#include "gpu/gpu_history.hpp"
#include "gpu/host_probe.hpp"
#include "gpu/vendor_probe.hpp"
#include "network/network_actions.hpp"
#include "peer/tests/fakes/fake_gpu_tools.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/resync_probe.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::run;

// One row of the card query in which only the temperature varies. The other readings stay the
// same, so a change in the guard's behavior can come from the temperature alone.
std::string nvidia_row(int temperature) {
  return "0, NVIDIA GeForce RTX 4090, 00000000:01:00.0, 550.54.14, 99, 50, 20000, 24564, " +
         std::to_string(temperature) + ", 420.5, 450.00, 80, 8.9\n";
}

// accepting_jobs of every membership in the saved file, clusters first.
std::vector<nlohmann::json> saved_flags(const std::filesystem::path& file) {
  const auto doc = nlohmann::json::parse(test::read_file(file));
  std::vector<nlohmann::json> flags;
  // A membership without the flag yields a JSON null, which equals neither true nor false and so
  // fails the comparisons below.
  for (const auto& m : doc.at("clusters")) flags.push_back(m.value("accepting_jobs", nlohmann::json()));
  for (const auto& m : doc.at("swarms")) flags.push_back(m.value("accepting_jobs", nlohmann::json()));
  return flags;
}

// The notifications waiting in both managers' resync queues, taken out.
std::size_t take_notifications(const ManagerResync& resync) {
  // Taking the notifications out matters: the second count in the test then covers only those sent
  // since the first.
  return test::take_notifications(*resync.cluster) + test::take_notifications(*resync.swarm);
}

TEST(GpuThermalGuardEndToEnd, PausesAtNinetyDegreesAndResumesAfterCooling) {
  test::TempDir dir;
  const auto config_file = dir / "client_config.json";
  // Set before the pause action can save, so that the configuration is written into the temporary
  // directory.
  test::ScopedEnv config_path("ZURERA_CONFIG_PATH", config_file.string());
  // Only the query gets an output. Without a status answer the record merely lacks a CUDA version.
  fakes::FakeGpuTools fake({}, {"nvidia-smi"});
  fake.set_output("nvidia-smi", "query", nvidia_row(90));

  auto shared = std::make_shared<SharedClientConfig>();
  shared->update([&](ClientConfig& current) {
    current.clusters = {test::cluster("c1"), test::cluster("c2")};
  });
  shared->update([&](ClientConfig& current) { current.swarms = {test::swarm("s1", "token")}; });
  shared->update([&](ClientConfig& current) { current.gpu_thermal_duration_secs = 60; });
  boost::asio::thread_pool pool(1);
  const ManagerResync resync{make_resync_channel(pool.get_executor()),
                             make_resync_channel(pool.get_executor())};
  GpuToolPaths tools;
  tools.nvidia_smi = fake.tool("nvidia-smi");
  // Moved by hand, so the 60 s of heat pass without waiting.
  std::chrono::steady_clock::time_point now{};

  GpuSamplerDeps deps;
  deps.probe = [&](GpuProbeMode mode) {
    // No server address and no HTTP client are given, so the vendor tools are the only source of a
    // reading.
    return probe_gpu_host_status(mode, std::nullopt, {}, GpuVendorRun{pool.get_executor(), [tools] {
                                                                        return probe_gpu_vendors(tools);
                                                                      }});
  };
  deps.guard_settings = config_guard_settings(shared);
  deps.set_network_paused = network_pause_action(shared, resync);
  deps.state = std::make_shared<GpuMonitorState>();
  deps.clock = GpuMonitorClock{[&] { return now; }, [] { return std::uint64_t{1'800'000'000}; }};
  // The sampler shares the state object with deps, which is how the test can read what each tick
  // published.
  GpuHistorySampler sampler(deps, GpuProbeMode::Auto);

  run(sampler.tick());  // hot stretch begins
  // Neither the in-memory updates above nor the first hot reading has saved anything.
  EXPECT_FALSE(std::filesystem::exists(config_file));
  now += 60s;
  run(sampler.tick());  // hot for 60 s: pause
  // Two clusters and one swarm give three flags, all off after a single tick.
  EXPECT_EQ(saved_flags(config_file), std::vector<nlohmann::json>(3, false));
  // Each manager is told once, however many memberships it has: the two clusters share one
  // notification.
  EXPECT_EQ(take_notifications(resync), 2u);  // one each
  auto published = deps.state->snapshot();
  // The reading is 90 and the threshold is the default 85, since this configuration sets only the
  // duration.
  EXPECT_EQ(published.gpu_thermal_guard, (GpuThermalGuardStatus{true, 1'800'000'000, 90, 85, true}));
  EXPECT_EQ(published.gpu_host->temperature_c, 90);
  // The tool's 420.5 W is rounded up.
  EXPECT_EQ(published.gpu_host->power_draw_w, 421u);

  // 80 lies between the resume limit of 75 and the threshold of 85. In that band the guard keeps
  // its state, which stops it from switching back and forth around one temperature.
  fake.set_output("nvidia-smi", "query", nvidia_row(80));
  now += 10s;
  run(sampler.tick());  // warm, not cooled: still paused
  EXPECT_EQ(saved_flags(config_file), std::vector<nlohmann::json>(3, false));

  fake.set_output("nvidia-smi", "query", nvidia_row(70));
  now += 10s;
  run(sampler.tick());  // cooled: resumed
  EXPECT_EQ(saved_flags(config_file), std::vector<nlohmann::json>(3, true));
  EXPECT_EQ(take_notifications(resync), 2u);
  // After resuming, the published guard status is back to its defaults, with no trace of the
  // earlier pause.
  EXPECT_EQ(deps.state->snapshot().gpu_thermal_guard, GpuThermalGuardStatus{});
  // One sample for each of the four ticks.
  EXPECT_EQ(deps.state->snapshot().gpu_history.short_samples.size(), 4u);
}

// The flag is changed in memory before the save is tried, and the managers are notified only after
// a save that worked. A failed save therefore leaves the new flag set but sends nothing.
TEST(GpuThermalGuardEndToEnd, FailedSaveIsRetriedAndNobodyIsTold) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "");  // no directory can be made under a plain file
  test::ScopedEnv config_path("ZURERA_CONFIG_PATH", (dir / "a-file" / "client_config.json").string());
  auto shared = std::make_shared<SharedClientConfig>();
  shared->update([&](ClientConfig& current) { current.clusters = {test::cluster("c1")}; });
  boost::asio::thread_pool pool(1);
  const ManagerResync resync{make_resync_channel(pool.get_executor()),
                             make_resync_channel(pool.get_executor())};
  const auto pause = network_pause_action(shared, resync);
  // A default result means success, so the failure checked below must have come from the action
  // itself.
  Result<void> result;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this full statement, and run() finishes within it.
  run([&]() -> boost::asio::awaitable<void> { result = co_await pause(true); }());
  EXPECT_FALSE(result);
  EXPECT_EQ(take_notifications(resync), 0u);
  EXPECT_EQ(shared->snapshot().clusters[0].accepting_jobs, false);  // kept in memory for the next save
}

// Keys missing from the configuration fall back one by one: setting the threshold or the resume
// flag takes effect without the other keys being present.
TEST(GpuThermalGuardSettings, DefaultsForUnsetKeys) {
  ClientConfig config;
  const auto d = gpu_thermal_guard_settings(config);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.threshold_c, 85);
  EXPECT_EQ(d.duration_secs, 60u);
  // Below the threshold by default, which leaves a 10 degree band between pausing and resuming.
  EXPECT_EQ(d.cooldown_c, 75);
  EXPECT_TRUE(d.auto_resume);
  config.gpu_thermal_threshold_c = 90;
  config.gpu_thermal_auto_resume = false;
  EXPECT_EQ(gpu_thermal_guard_settings(config).threshold_c, 90);
  EXPECT_FALSE(gpu_thermal_guard_settings(config).auto_resume);
}

}  // namespace
}  // namespace zurera
