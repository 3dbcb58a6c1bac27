// The network scheduler task: passes driven by a test interval and clock, the
// saved file, the managers' notifications, and a manager that does not run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "network/scheduler_pass.hpp"
#include "network/scheduler_task.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/local_zone.hpp"
#include "peer/tests/support/resync_probe.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/interval_tick.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

using platform::core::next_interval_tick;
using test::utc;

// Local (CEST) times on 1 July 2026.
std::int64_t local_july(int hour, int minute) {
  // CEST is two hours ahead of UTC. The earliest hour used below is 3, so the subtraction stays
  // within the same day.
  return utc(2026, 7, 1, hour - 2, minute);
}

// Each test starts with a scheduled cluster whose flag is unset, an unscheduled cluster that is
// off, and a scheduled swarm that is off. Tests either drive the whole task through `run` or call
// a single pass directly with a time of their own.
class NetworkSchedulerTest : public ::testing::Test {
 protected:
  NetworkSchedulerTest() {
    auto c1 = test::cluster("c1");
    c1.schedule_enabled = true;     // 09:00-17:00, connected unset
    auto c2 = test::cluster("c2");  // no schedule: never touched
    c2.connected = false;
    auto s1 = test::swarm("s1", "t");
    s1.schedule_enabled = true;
    s1.connected = false;
    shared_->update([&](ClientConfig& current) { current.clusters = {c1, c2}; });
    shared_->update([&](ClientConfig& current) { current.swarms = {s1}; });
  }

  // The `connected` values as the saved file holds them ("unset" when absent).
  std::string saved_flags() {
    std::string text = test::read_file(path_);
    // An empty read stands for a file that was never written, which lets a test tell "nothing
    // saved" from a save. Otherwise the flags come clusters first, each followed by a space: "true
    // false true " is c1, c2, s1.
    if (text.empty()) return "no file";
    auto json = nlohmann::json::parse(text);
    std::string out;
    for (const char* list : {"clusters", "swarms"}) {
      for (const auto& m : json[list])
        out += m.contains("connected") ? m["connected"].dump() + " " : "unset ";
    }
    return out;
  }

  // Runs the task with one pass per time in `times`; `observe` sees the state
  // after each pass (at the next tick).
  void run(
      std::vector<std::int64_t> times, std::function<void()> observe = [] {}) {
    // The counters are shared pointers so that they outlive this scope's lambdas and any copy of a
    // callable advances the same count.
    auto clock_index = std::make_shared<std::size_t>(0);
    auto tick_index = std::make_shared<std::size_t>(0);
    NetworkScheduler scheduler;
    scheduler.config = shared_;
    scheduler.resync = probe_.resync;
    // One time is used up per pass; `at` throws if the clock is read more often than there are
    // times.
    scheduler.clock = [times, clock_index] { return times.at((*clock_index)++); };
    // For two times this is called three times: the first call only starts pass one, the second
    // observes it and starts pass two, the third observes pass two and returns false, which ends
    // the task.
    scheduler.ticks = [count = times.size(), tick_index, observe]() -> boost::asio::awaitable<bool> {
      if ((*tick_index)++ > 0) observe();
      co_return *tick_index <= count;
    };
    auto done = boost::asio::co_spawn(probe_.runtime.executor(), run_network_scheduler(std::move(scheduler)),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the scheduler is stuck";
    // Rethrows whatever escaped the coroutine, so an exception in the task fails the test instead
    // of vanishing.
    done.get();
  }

  // The order of these members matters: the path needs the directory, and the environment variable
  // needs the path.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "client_config.json";
  test::ScopedEnv path_env_{"ZURERA_CONFIG_PATH", path_.string()};
  test::ScopedZone zone_{test::kCentralEurope};
  std::shared_ptr<SharedClientConfig> shared_ = std::make_shared<SharedClientConfig>();
  test::ResyncProbe probe_;
};

TEST_F(NetworkSchedulerTest, FlipsConnectedInTheSavedFileAndTellsEachManagerOnce) {
  std::vector<std::string> files;
  std::vector<std::pair<std::size_t, std::size_t>> messages;
  run({local_july(8, 0), local_july(8, 30), local_july(10, 0), local_july(16, 59)}, [&] {
    files.push_back(saved_flags());
    // Reading a count also empties it, so each pair holds only the messages since the pass before.
    messages.emplace_back(probe_.cluster(), probe_.swarm());
  });

  // 08:00: c1 (unset) leaves; s1 is already off. 08:30: nothing to do.
  // 10:00: c1 and s1 both join, one save and one message each. 16:59: nothing.
  EXPECT_EQ(files, (std::vector<std::string>{"false false false ", "false false false ", "true false true ",
                                             "true false true "}));
  // One save tells both managers, even if only one list changed: at 08:00 only c1 changes, yet the
  // swarm count is 1 as well.
  EXPECT_EQ(messages, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {0, 0}, {1, 1}, {0, 0}}));
  EXPECT_FALSE(shared_->snapshot().clusters[1].schedule_enabled);
  EXPECT_EQ(shared_->snapshot().clusters[1].connected, false);
}

TEST_F(NetworkSchedulerTest, NothingScheduledOrNothingToChangeSavesNothing) {
  // Both scheduled memberships are already on at noon, inside their window, so the pass finds
  // nothing to change. These updates alter only the memory, which is why no file appears.
  shared_->update([&](ClientConfig& current) { current.clusters[0].connected = true; });
  shared_->update([&](ClientConfig& current) { current.swarms[0].connected = true; });
  run({local_july(12, 0)});
  EXPECT_EQ(saved_flags(), "no file");
  EXPECT_EQ(probe_.cluster() + probe_.swarm(), 0u);

  shared_->update([&](ClientConfig& current) { current.clusters.clear(); });
  shared_->update([&](ClientConfig& current) { current.swarms.clear(); });
  run({local_july(3, 0)});
  EXPECT_EQ(saved_flags(), "no file");
}

TEST_F(NetworkSchedulerTest, ManualChangesAreUndoneAtTheNextPass) {
  // a manual disconnect at 10:00
  shared_->update([&](ClientConfig& current) { current.clusters[0].connected = false; });
  EXPECT_EQ(run_scheduler_pass(*shared_, probe_.resync, local_july(10, 1)), SchedulerPassOutcome::saved);
  EXPECT_EQ(shared_->snapshot().clusters[0].connected, true);
  // a manual connect at 20:00
  shared_->update([&](ClientConfig& current) { current.clusters[0].connected = true; });
  // The swarm already matches its closed window at 20:00, so c1 alone causes this second save.
  shared_->update([&](ClientConfig& current) { current.swarms[0].connected = false; });
  EXPECT_EQ(run_scheduler_pass(*shared_, probe_.resync, local_july(20, 0)), SchedulerPassOutcome::saved);
  EXPECT_EQ(shared_->snapshot().clusters[0].connected, false);
  EXPECT_EQ(probe_.cluster(), 2u);
  EXPECT_EQ(probe_.swarm(), 2u);
}

TEST_F(NetworkSchedulerTest, FailedSaveIsReportedAndNobodyIsTold) {
  // A plain file stands where the path needs a directory, so the save cannot succeed.
  test::write_file(dir_ / "not-a-dir", "x");
  test::ScopedEnv blocked("ZURERA_CONFIG_PATH", (dir_ / "not-a-dir" / "client_config.json").string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_scheduler_pass(*shared_, probe_.resync, local_july(8, 0)), SchedulerPassOutcome::save_failed);
  std::string err = testing::internal::GetCapturedStderr();
  // `rfind` with position 0 tests for a prefix; the rest of the message depends on the system's
  // error.
  EXPECT_EQ(err.rfind("network scheduler: failed to save config: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(shared_->snapshot().clusters[0].connected, false);  // kept in memory
  EXPECT_EQ(probe_.cluster() + probe_.swarm(), 0u);
  // The membership now matches its window: the next pass neither saves nor tells.
  EXPECT_EQ(run_scheduler_pass(*shared_, probe_.resync, local_july(8, 1)), SchedulerPassOutcome::unchanged);
}

TEST_F(NetworkSchedulerTest, AManagerThatDoesNotRunNeverHoldsTheScheduler) {
  probe_.resync.swarm->close();  // its manager is gone
  std::vector<std::int64_t> times;
  // Even passes fall at 08:00 and later, outside the window, odd ones at 10:00 and later, inside
  // it. Each one flips c1, and the last, at 10:11, leaves it connected. Twelve passes must be no
  // fewer than the channel's capacity for the count below to hold.
  for (int i = 0; i < 12; ++i) times.push_back(local_july(i % 2 ? 10 : 8, i));  // a change in every pass
  run(times);
  EXPECT_EQ(probe_.cluster(), kResyncChannelCapacity);  // nobody drained it; the rest were dropped
  EXPECT_EQ(shared_->snapshot().clusters[0].connected, true);
}

TEST(SchedulerInterval, TicksStayOnTheGridAndSkipMissedOnes) {
  using namespace std::chrono;
  steady_clock::time_point start{seconds(1000)};
  // The result is the first grid point strictly after the current time, and at least one interval
  // after the start. At 200 seconds the points 60, 120 and 180 have passed, so the next is 240; a
  // time before the start still gives 60.
  EXPECT_EQ(next_interval_tick(start, start, seconds(60)), start + seconds(60));
  EXPECT_EQ(next_interval_tick(start, start + seconds(60), seconds(60)), start + seconds(120));
  EXPECT_EQ(next_interval_tick(start, start + seconds(59), seconds(60)), start + seconds(60));
  EXPECT_EQ(next_interval_tick(start, start + seconds(200), seconds(60)), start + seconds(240));
  EXPECT_EQ(next_interval_tick(start, start - seconds(5), seconds(60)), start + seconds(60));
}

TEST(SchedulerInterval, RealIntervalTicks) {
  platform::runtime::Runtime runtime(1);
  auto ticks = interval_ticks(runtime.executor(), std::chrono::milliseconds(1));
  // The coroutine reads `ticks` through the lambda object, so `twice` has to live until `block_on`
  // returns. Each tick yields true, and two of them add up to 2.
  auto twice = [ticks]() -> boost::asio::awaitable<int> {
    co_return (co_await ticks()) + (co_await ticks());
  };
  EXPECT_EQ(runtime.block_on(twice()), 2);
}

}  // namespace
}  // namespace zurera
