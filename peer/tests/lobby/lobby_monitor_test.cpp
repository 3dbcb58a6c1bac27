/*
 * Checks the probe timing arithmetic by itself, then runs the real monitor against two fake
 * lobbies. The monitor reads the host from MonitorLog and appends a reachability flag to it after
 * a probe, both under the log's mutex. The test thread changes a lobby's behaviour or the host,
 * then waits for a matching new flag. Each step waits for its flag before the next change, so the
 * effects of two changes do not mix.
 */
#include "lobby/lobby_monitor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "lobby/lobby_http_client.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::FakeLobby;
using Clock = std::chrono::steady_clock;

// The next tick is the first multiple of the interval after start that lies strictly later than
// now. At 47 s the ticks at 15, 30 and 45 s have passed, so the result is 60 s; at exactly 15 s it
// is 30 s, never a wait of zero.
TEST(LobbyMonitorGrid, MissedTicksAreSkippedOntoTheGrid) {
  const Clock::time_point start{};
  const std::chrono::milliseconds interval = 15s;
  EXPECT_EQ(next_lobby_probe_tick(start, start, interval), start + 15s);
  EXPECT_EQ(next_lobby_probe_tick(start, start + 3s, interval), start + 15s);  // a probe that took 3 s
  EXPECT_EQ(next_lobby_probe_tick(start, start + 15s, interval), start + 30s);
  EXPECT_EQ(next_lobby_probe_tick(start, start + 47s, interval),
            start + 60s);  // two periods overrun, not made up
  EXPECT_EQ(next_lobby_probe_tick(start, start + 15s + 3s, interval), start + 30s);
}

// The flags the monitor stores and the addresses it reads, as a test sees them.
struct MonitorLog {
  // Guards flags and host, which the test thread and the runtime's threads both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> flags;
  std::string host;

  // Waits (bounded) for the monitor to store `value` after the flags seen so far.
  bool next_flag_is(bool value) {
    std::unique_lock lock(mutex);
    const std::size_t from = flags.size();
    // Looks through all new flags and not just the first, because a probe already under way may
    // still store the old value. With two flags seen, a following true and false satisfy a wait
    // for false at index 3. On time-out the result is false.
    return changed.wait_for(lock, 30s, [&] {
      for (std::size_t i = from; i < flags.size(); ++i) {
        if (flags[i] == value) return true;
      }
      return false;
    });
  }
  void set_host(std::string h) {
    std::lock_guard lock(mutex);
    host = std::move(h);
  }
};

class LobbyMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* lobby : {&lobby_, &other_}) {
      auto started = FakeLobby::start(runtime_.executor());
      ASSERT_TRUE(started) << started.error();
      *lobby = std::move(*started);
    }
    // Set before the monitor is spawned, since it may ask for the host at once.
    log_.set_host(lobby_->address());
    LobbyMonitorLinks links;
    MonitorLog* log = &log_;
    links.lobby_host = [log]() -> boost::asio::awaitable<std::string> {
      std::lock_guard lock(log->mutex);
      co_return log->host;
    };
    links.set_lobby_connected = [log](bool reachable) -> boost::asio::awaitable<void> {
      {
        // The inner block releases the mutex before notify_all, so the woken test thread can take
        // it straight away.
        std::lock_guard lock(log->mutex);
        log->flags.push_back(reachable);
      }
      log->changed.notify_all();
      co_return;
    };
    // Both times are far below the 30 s bound of next_flag_is and the 10 s late answer used in the
    // test.
    spawn_lobby_monitor(runtime_.executor(), build_lobby_http_client().value(), std::move(links),
                        LobbyMonitorTiming{20ms, 300ms});
  }

  test::ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  // Declared before runtime_ and so destroyed after it: the monitor's callbacks hold a raw pointer
  // to this log.
  MonitorLog log_;
  platform::runtime::Runtime runtime_{2};
  std::unique_ptr<FakeLobby> lobby_;
  std::unique_ptr<FakeLobby> other_;
};

TEST_F(LobbyMonitorTest, FlagFollowsTheLobby) {
  const std::string probe = "/api/public/clusters";
  ASSERT_TRUE(log_.next_flag_is(true));

  lobby_->set_override(probe, FakeLobby::Override::reply(500, "boom"));
  ASSERT_TRUE(log_.next_flag_is(false));
  lobby_->clear_override(probe);
  ASSERT_TRUE(log_.next_flag_is(true));

  lobby_->set_override(probe, FakeLobby::Override::reply(404));
  ASSERT_TRUE(log_.next_flag_is(false));
  // A 202 with a body that is not JSON still counts as reachable, so the status decides and the
  // body is not decoded.
  lobby_->set_override(probe, FakeLobby::Override::reply(202, "anything"));
  ASSERT_TRUE(log_.next_flag_is(true));

  // A lobby that accepts the connection but answers long after the probe's time-out.
  lobby_->set_override(probe, FakeLobby::Override::after(10s));
  ASSERT_TRUE(log_.next_flag_is(false));
  lobby_->clear_override(probe);
  ASSERT_TRUE(log_.next_flag_is(true));

  lobby_->set_override(probe, FakeLobby::Override::dropped());
  ASSERT_TRUE(log_.next_flag_is(false));
  lobby_->clear_override(probe);
  ASSERT_TRUE(log_.next_flag_is(true));

  // A new address is probed from the next cycle on, without a restart.
  log_.set_host(other_->address());
  // Waits twice because the first flag may belong to a probe that had already read the old host.
  // Both lobbies are up, so the flag alone cannot tell them apart; the request list of other_
  // does.
  ASSERT_TRUE(log_.next_flag_is(true));
  ASSERT_TRUE(log_.next_flag_is(true));
  EXPECT_FALSE(other_->requests(probe).empty());
  const auto seen = other_->requests(probe).back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, probe);  // no query
  EXPECT_EQ(seen.body, "");

  // lobby_ keeps running, so a false flag also shows that the old address is no longer the one
  // probed.
  other_->stop();
  ASSERT_TRUE(log_.next_flag_is(false));
}

}  // namespace
}  // namespace zurera
