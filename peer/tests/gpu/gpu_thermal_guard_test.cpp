// The thermal guard's stretches, pause and resume on a manual clock.
#include "gpu/gpu_thermal_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace zurera {
namespace {

using namespace std::chrono_literals;

// A manual monotonic clock and a fixed UNIX time.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  std::uint64_t unix_now = 1'800'000'000;
  GpuMonitorClock clock() {
    return GpuMonitorClock{[this] { return now; }, [this] { return unix_now; }};
  }
};

// The network pause as the guard sees it: records every call, fails on request.
struct FakePause {
  std::vector<bool> calls;
  bool fail = false;
  SetNetworkPaused fn() {
    return [this](bool paused) -> boost::asio::awaitable<Result<void>> {
      calls.push_back(paused);
      if (fail) co_return fail_text();
      co_return Result<void>{};
    };
  }
  static Result<void> fail_text() { return zurera::fail("cannot save client_config.json"); }
};

class GuardTest : public ::testing::Test {
 protected:
  // One guard step with a host reading (and optional device readings).
  void step(std::optional<std::uint8_t> host_temp,
            std::vector<std::optional<std::uint8_t>> device_temps = {}) {
    GpuHostStatus record;
    record.available = true;
    record.temperature_c = host_temp;
    if (!device_temps.empty()) {
      record.devices.emplace();
      for (auto t : device_temps) {
        GpuDeviceInfo d;
        d.temperature_c = t;
        record.devices->push_back(d);
      }
    }
    run(record);
  }
  void run(const GpuHostStatus& record) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, guard.step(record, settings, pause.fn(), state, clock.clock()),
                          [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }
  GpuThermalGuardStatus status() const { return state.snapshot().gpu_thermal_guard; }
  void advance(std::chrono::seconds s) { clock.now += s; }

  GpuThermalGuardSettings settings;
  GpuThermalGuard guard;
  GpuMonitorState state;
  FakePause pause;
  ManualClock clock;
};

TEST_F(GuardTest, PausesAfterTheDurationAndResumesAfterCooling) {
  step(70);
  EXPECT_EQ(status(), GpuThermalGuardStatus{});  // before any hot reading
  step(90);                                      // the hot stretch starts
  EXPECT_TRUE(pause.calls.empty());
  EXPECT_EQ(status().threshold_c, 85);  // countdown: not active, threshold shown
  EXPECT_FALSE(status().active);
  advance(30s);
  step(93);
  advance(29s);
  step(88);  // 59 s: not yet
  EXPECT_TRUE(pause.calls.empty());
  advance(1s);
  step(86);  // 60 s: pause
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  EXPECT_EQ(status(), (GpuThermalGuardStatus{true, clock.unix_now, 93, 85, true}));  // peak of the stretch
  advance(10s);
  step(95);  // already paused: no second pause
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  step(80);  // between cooldown and threshold: the pause stays
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  step(75);  // cooled: resume, status back to its initial values
  EXPECT_EQ(pause.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(status(), GpuThermalGuardStatus{});
  EXPECT_FALSE(guard.paused_by_guard());
}

TEST_F(GuardTest, HottestDeviceCountsAndAColderReadingRestartsTheStretch) {
  settings.duration_secs = 20;
  step(70, {88, std::nullopt});  // host 70, a device at 88: hot
  advance(15s);
  step(80);  // ends the stretch
  advance(10s);
  step(90);  // a new stretch starts here
  advance(15s);
  step(90);
  EXPECT_TRUE(pause.calls.empty());
  advance(5s);
  step(89);
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  EXPECT_EQ(status().peak_temp_c, 90);  // the peak of the new stretch only
}

TEST_F(GuardTest, ZeroDurationPausesAtOnceAndFailuresAreRetried) {
  settings.duration_secs = 0;
  pause.fail = true;
  step(85);  // exactly the threshold is hot
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  EXPECT_FALSE(status().active);  // the failure changed nothing
  pause.fail = false;
  step(85);
  EXPECT_EQ(pause.calls, (std::vector<bool>{true, true}));
  EXPECT_TRUE(status().active);
  pause.fail = true;
  step(60);  // resume fails: still paused, tried again at the next cool reading
  EXPECT_TRUE(guard.paused_by_guard());
  EXPECT_TRUE(status().active);
  pause.fail = false;
  step(60);
  EXPECT_EQ(pause.calls, (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(guard.paused_by_guard());
}

TEST_F(GuardTest, WithoutAutoResumeOnlyTheActiveFlagClears) {
  settings.duration_secs = 0;
  settings.auto_resume = false;
  step(99);
  step(75);
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  EXPECT_EQ(status(), (GpuThermalGuardStatus{false, clock.unix_now, 99, 85, true}));
  settings.threshold_c = 80;
  step(95);  // hot again: no second pause, the threshold shown follows the setting
  EXPECT_EQ(pause.calls, std::vector<bool>{true});
  EXPECT_EQ(status().threshold_c, 80);
  EXPECT_TRUE(status().caused_pause);
}

TEST_F(GuardTest, NoReadingDisabledOrUnavailableDoNothing) {
  settings.duration_secs = 10;
  step(std::nullopt, {std::nullopt});
  step(90);
  advance(5s);
  settings.enabled = false;
  step(90);  // disabled: the stretch is forgotten
  settings.enabled = true;
  advance(6s);
  step(90);  // a fresh stretch: 0 s
  EXPECT_TRUE(pause.calls.empty());

  GpuHostStatus unavailable = unavailable_gpu_status();
  unavailable.temperature_c = 99;
  run(unavailable);
  EXPECT_TRUE(pause.calls.empty());

  settings.duration_secs = 0;
  step(90);
  ASSERT_EQ(pause.calls, std::vector<bool>{true});
  settings.enabled = false;
  step(20);  // switched off while paused: nothing changes
  EXPECT_TRUE(status().active);
  EXPECT_EQ(pause.calls.size(), 1u);
}

}  // namespace
}  // namespace zurera
