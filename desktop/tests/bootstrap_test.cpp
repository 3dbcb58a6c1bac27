// The in-process start: a small core on loopback (a real HTTP server with a
// health route that the test can turn on and off), the health wait, the one
// start per process, and the core's stop.
#include "desktop/src/bootstrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tests/free_port.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera::desktop {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

// What the fake core does and what happened to it.
struct CoreScript {
  std::atomic<unsigned> health_status{200};
  std::optional<std::string> fail_with;  // the run ends at once with this error
  std::atomic<int> runs{0};
  std::atomic<bool> stopped_in_order{false};
};

asio::awaitable<Result<void>> fake_core(std::shared_ptr<CoreScript> script, std::uint16_t port,
                                        StopSignal stop) {
  ++script->runs;
  if (script->fail_with) co_return fail(*script->fail_with);
  http::Router router;
  router.get("/health", [script](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(script->health_status.load(), "ok");
  });
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto server = http::Server::start(co_await asio::this_coro::executor, endpoint, std::move(router));
  if (!server) co_return fail(server.error());
  co_await stop();
  server->stop();
  script->stopped_in_order = true;
  co_return Result<void>{};
}

class ClientStartTest : public ::testing::Test {
 protected:
  // The window opener records the ports it was asked for and answers `window_result`.
  std::unique_ptr<ClientStart> make_start(HealthWaitLimits limits = {}) {
    CoreRun core = [script = script_, port = port_](StopSignal stop) {
      return fake_core(script, port, std::move(stop));
    };
    WindowOpener opener = [this](std::uint16_t port) { return open_window(port); };
    return std::make_unique<ClientStart>(runtime_.executor(), std::move(core), std::move(opener), limits,
                                         core_step_);
  }
  asio::awaitable<Result<void>> open_window(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    window_ports_.push_back(port);
    co_return window_result_;
  }
  std::vector<std::uint16_t> window_ports() {
    std::lock_guard lock(mutex_);
    return window_ports_;
  }

  platform::runtime::Runtime runtime_{2};
  std::uint16_t port_ = test::free_loopback_port();
  std::shared_ptr<CoreScript> script_ = std::make_shared<CoreScript>();
  // What the core says it does, as the peer core tells it during its start-up.
  std::shared_ptr<CoreStep> core_step_ = std::make_shared<CoreStep>();
  std::mutex mutex_;
  std::vector<std::uint16_t> window_ports_;
  Result<void> window_result_;
};

TEST_F(ClientStartTest, CoreThatAnswersOpensTheWindowAndLaterStartsOnlyOpenIt) {
  auto start = make_start();
  auto first = runtime_.block_on(start->start_once(port_));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(start->running_port(), port_);
  EXPECT_EQ(window_ports(), std::vector<std::uint16_t>{port_});

  // Another port: the running core is kept, only the window is asked for.
  const std::uint16_t other = port_ + 1;
  ASSERT_TRUE(runtime_.block_on(start->start_once(other)));
  EXPECT_EQ(window_ports(), (std::vector<std::uint16_t>{port_, other}));
  EXPECT_EQ(script_->runs.load(), 1);
  EXPECT_EQ(start->running_port(), port_);

  EXPECT_TRUE(runtime_.block_on(start->stop(5s)));
  EXPECT_TRUE(script_->stopped_in_order.load());
}

TEST_F(ClientStartTest, SecondStartWhileTheFirstWaitsFailsAtOnce) {
  script_->health_status = 500;  // treated like no answer
  auto start = make_start();
  auto first = asio::co_spawn(runtime_.executor(), start->start_once(port_), asio::use_future);
  // Both run on the first loop in order: the first has begun when the second asks.
  auto second = runtime_.block_on(start->start_once(port_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "client startup already in progress");

  script_->health_status = 200;
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto started = first.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(script_->runs.load(), 1);
  EXPECT_EQ(window_ports(), std::vector<std::uint16_t>{port_});
  EXPECT_TRUE(runtime_.block_on(start->stop(5s)));
}

// The message names what the wait was for, how long it waited, and what the
// core said it was doing then (none: nothing follows).
TEST_F(ClientStartTest, HealthThatNeverPassesTimesOutAndStopsTheCore) {
  script_->health_status = 500;
  const std::string waited =
      "timed out waiting for client at http://127.0.0.1:" + std::to_string(port_) + "/health (0.3 s)";
  auto quiet =
      make_start({.probe_timeout = 500ms, .first_pause = 10ms, .max_pause = 20ms, .deadline = 300ms});
  auto unsaid = runtime_.block_on(quiet->start_once(port_));
  ASSERT_FALSE(unsaid);
  EXPECT_EQ(unsaid.error(), waited);
  EXPECT_TRUE(runtime_.block_on(quiet->stop(5s)));

  core_step_->set("waiting for the lobby at http://127.0.0.1:9/ (the Docker bootstrap waits up to 120 s)");
  auto start =
      make_start({.probe_timeout = 500ms, .first_pause = 10ms, .max_pause = 20ms, .deadline = 300ms});
  auto started = runtime_.block_on(start->start_once(port_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), waited +
                                 "; the client was still waiting for the lobby at http://127.0.0.1:9/ (the "
                                 "Docker bootstrap waits up to 120 s)");
  EXPECT_TRUE(window_ports().empty());
  EXPECT_FALSE(start->running_port());
  EXPECT_TRUE(runtime_.block_on(start->stop(5s)));
  EXPECT_TRUE(script_->stopped_in_order.load());
}

TEST_F(ClientStartTest, CoreThatEndsBeforeAnsweringFailsTheStartWithoutWaitingOut) {
  script_->fail_with = "bind 127.0.0.1: address in use";
  // A deadline far off: the start must not wait for it.
  auto start = make_start({.deadline = std::chrono::hours(1)});
  testing::internal::CaptureStderr();
  auto started = runtime_.block_on(start->start_once(port_));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "client ended before it answered at " + health_url(port_) + ": bind 127.0.0.1: address in use");
  EXPECT_NE(err.find("Client error: bind 127.0.0.1: address in use\n"), std::string::npos) << err;
  EXPECT_TRUE(window_ports().empty());

  // The start is idle again: a new start runs a new core.
  script_->fail_with.reset();
  ASSERT_TRUE(runtime_.block_on(start->start_once(port_)));
  EXPECT_EQ(script_->runs.load(), 2);
  EXPECT_TRUE(runtime_.block_on(start->stop(5s)));
}

TEST_F(ClientStartTest, WindowThatCannotOpenLeavesTheCoreRunning) {
  window_result_ = fail("failed to create main window: no display");
  auto start = make_start();
  auto started = runtime_.block_on(start->start_once(port_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to create main window: no display");
  EXPECT_EQ(start->running_port(), port_);
  EXPECT_FALSE(script_->stopped_in_order.load());

  window_result_ = {};
  ASSERT_TRUE(runtime_.block_on(start->start_once(port_)));
  EXPECT_EQ(script_->runs.load(), 1);
  EXPECT_TRUE(runtime_.block_on(start->stop(5s)));
}

TEST(ClientStartUrls, AlwaysLoopback) {
  EXPECT_EQ(health_url(11345), "http://127.0.0.1:11345/health");
  EXPECT_EQ(dashboard_url(8080), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace zurera::desktop
