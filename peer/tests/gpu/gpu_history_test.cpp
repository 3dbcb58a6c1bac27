// The GPU history sampler: histories, publishing, the guard in a tick, and one
// sampler per process.
#include "gpu/gpu_history.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/run_coroutine.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::run;

// Builds an available record in which only load, temperature and time vary. Memory use is fixed at
// 10 MB, which is the 10 in the expected sample further down. Passing nullopt for the time leaves
// it unset, so the history code has to take one from its clock.
GpuHostStatus reading(std::uint8_t util, std::optional<std::uint8_t> temp,
                      std::optional<std::uint64_t> at = 1000) {
  GpuHostStatus h;
  h.available = true;
  h.utilization_pct = util;
  h.memory_used_mb = 10;
  h.temperature_c = temp;
  h.sampled_at_unix = at;
  return h;
}

// Fakes for everything the sampler calls, with a log of the probe modes and pause requests it
// made. The lambdas from deps() hold this object's address, so it must stay in place and outlive
// any sampler built from them.
struct Harness {
  std::chrono::steady_clock::time_point now{};
  std::uint64_t unix_now = 1'800'000'000;
  std::optional<GpuHostStatus> next;  // what the probe answers
  std::vector<GpuProbeMode> probe_modes;
  std::vector<bool> pauses;
  GpuThermalGuardSettings settings;
  std::shared_ptr<GpuMonitorState> state = std::make_shared<GpuMonitorState>();

  GpuSamplerDeps deps() {
    GpuSamplerDeps d;
    d.probe = [this](GpuProbeMode mode) -> boost::asio::awaitable<std::optional<GpuHostStatus>> {
      probe_modes.push_back(mode);
      co_return next;
    };
    // Read at each call, so a change to settings after deps() still reaches the sampler.
    d.guard_settings = [this] { return settings; };
    d.set_network_paused = [this](bool paused) -> boost::asio::awaitable<Result<void>> {
      pauses.push_back(paused);
      co_return Result<void>{};
    };
    d.state = state;
    d.clock = GpuMonitorClock{[this] { return now; }, [this] { return unix_now; }};
    return d;
  }
};

// 61 samples at 10 s steps cover 600 s. The short history drops sample 0, so it starts at load 1
// and ends at time 1000 + 60 = 1060. The long one keeps 600 / 60 + 1 = 11 samples.
TEST(GpuHistory, ShortKeepsTheLastSixtyLongOneAMinute) {
  GpuHistories histories;
  std::chrono::steady_clock::time_point now{};
  const GpuMonitorClock clock{[&] { return now; }, [] { return std::uint64_t{42}; }};
  for (int i = 0; i < 61; ++i) {
    push_gpu_history_sample(histories, reading(static_cast<std::uint8_t>(i), 50, 1000 + i), clock);
    now += 10s;
  }
  const auto snapshot = gpu_history_snapshot(histories);
  ASSERT_EQ(snapshot.short_samples.size(), 60u);
  EXPECT_EQ(snapshot.short_samples.front().utilization_pct, 1);
  EXPECT_EQ(snapshot.short_samples.back().ts_unix, 1060u);
  // Ticks 0, 6, 12, ... 60: one sample a minute.
  ASSERT_EQ(snapshot.long_samples.size(), 11u);
  // The second long sample is the one with i = 6, taken 60 s after the first.
  EXPECT_EQ(snapshot.long_samples[1].utilization_pct, 6);

  // The unavailable form adds nothing; a record without a time gets the clock's.
  push_gpu_history_sample(histories, unavailable_gpu_status(), clock);
  EXPECT_EQ(histories.short_history.size(), 60u);
  // Without a time of its own the record is stamped with the clock's 42, and the missing
  // temperature stays missing in the sample.
  push_gpu_history_sample(histories, reading(7, std::nullopt, std::nullopt), clock);
  EXPECT_EQ(histories.short_history.back(),
            (GpuHistorySample{42, 7, 10, std::nullopt, std::nullopt, std::nullopt}));
}

// At 60 s steps every push also enters the long history. After 70 pushes the oldest 10 are gone,
// so the front carries time 10.
TEST(GpuHistory, LongHistoryIsCappedAtSixty) {
  GpuHistories histories;
  std::chrono::steady_clock::time_point now{};
  const GpuMonitorClock clock{[&] { return now; }, [] { return std::uint64_t{1}; }};
  for (int i = 0; i < 70; ++i) {
    push_gpu_history_sample(histories, reading(1, 1, static_cast<std::uint64_t>(i)), clock);
    now += 60s;
  }
  EXPECT_EQ(histories.long_history.size(), 60u);
  EXPECT_EQ(histories.long_history.front().ts_unix, 10u);
}

TEST(GpuHistorySampler, TickPublishesHostHistoryAndGuard) {
  Harness h;
  // With no required duration the guard trips on the first hot reading, so this test never has to
  // move the clock.
  h.settings.duration_secs = 0;
  GpuHistorySampler sampler(h.deps(), GpuProbeMode::Force);

  run(sampler.tick());  // no record: nothing published
  EXPECT_EQ(h.state->snapshot().gpu_host, std::nullopt);
  EXPECT_EQ(h.probe_modes, std::vector<GpuProbeMode>{GpuProbeMode::Force});

  // 90 degrees is hot enough for the default settings to pause, and the later 60 is cool enough to
  // resume.
  h.next = reading(40, 90);
  run(sampler.tick());
  auto published = h.state->snapshot();
  EXPECT_EQ(published.gpu_host, h.next);
  EXPECT_EQ(published.gpu_history.short_samples.size(), 1u);
  EXPECT_EQ(published.gpu_history.long_samples.size(), 1u);
  EXPECT_EQ(h.pauses, std::vector<bool>{true});
  EXPECT_TRUE(published.gpu_thermal_guard.active);

  // The unavailable form is published but adds no sample and leaves the guard alone.
  h.next = unavailable_gpu_status();
  run(sampler.tick());
  published = h.state->snapshot();
  EXPECT_EQ(published.gpu_host->source, "unavailable");
  EXPECT_EQ(published.gpu_history.short_samples.size(), 1u);
  EXPECT_TRUE(published.gpu_thermal_guard.active);

  h.next = reading(40, 60);
  run(sampler.tick());
  // The log holds just the two changes, so the unavailable tick between them asked for neither a
  // pause nor a resume.
  EXPECT_EQ(h.pauses, (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.state->snapshot().gpu_thermal_guard.active);
}

// The slot is claimed once per process, so the successful spawn here relies on nothing else in the
// same process having spawned a sampler before. Off has to be refused without using up the slot,
// otherwise the Auto call after it would fail.
TEST(GpuHistorySampler, OneSamplerPerProcessAndNoneWhenOff) {
  Harness h;
  h.next = reading(5, 40);
  // Declared after the harness and therefore destroyed first, which drops the suspended sampler
  // while the objects its lambdas point to still exist.
  boost::asio::io_context io;
  EXPECT_FALSE(spawn_gpu_history_sampler(io.get_executor(), h.deps(), GpuProbeMode::Off));
  EXPECT_TRUE(spawn_gpu_history_sampler(io.get_executor(), h.deps(), GpuProbeMode::Auto));
  EXPECT_FALSE(spawn_gpu_history_sampler(io.get_executor(), h.deps(), GpuProbeMode::Auto));
  // The first tick runs at once: run until it has published, without waiting for the timer.
  while (!h.state->snapshot().gpu_host && io.run_one() > 0) {
  }
  EXPECT_EQ(h.state->snapshot().gpu_history.short_samples.size(), 1u);
  EXPECT_EQ(h.probe_modes.size(), 1u);
}

}  // namespace
}  // namespace zurera
