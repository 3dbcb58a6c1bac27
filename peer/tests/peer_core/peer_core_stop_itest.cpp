// The stop of the peer core's main run, in one process against a fake lobby
// and a fake LLM server: once the stop comes, the run ends every long-running
// task it started before it returns, so nothing of it is left on its loop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "config/client_config_json.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "peer_core/peer_core_run.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Generous bounds of a liveness check: a healthy run takes milliseconds.
constexpr auto kBound = 30s;

using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A long-running task of the test's own, started through the services like
// the real ones: it notes whether its frame went.
asio::awaitable<void> observed_loop(std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { ended->store(true); }
  } mark{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(1h);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(PeerCoreStop, EndsEveryLongRunningTaskBeforeTheRunReturns) {
  platform::runtime::Runtime fakes{1};
  auto lobby = test::FakeLobby::start(fakes.executor());
  ASSERT_TRUE(lobby) << lobby.error();
  (*lobby)->add_service("lab", "pw", 100);
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(1);
  models[0].name = "m1";
  llm.set_models(models);

  // A set-up peer with an attached server: every task of the run starts.
  test::TempDir dir;
  test::write_file(dir.path() / "client_config.json",
                   write_client_config(test::set_up_config(llm.base_url())));
  ScopedEnv config_path("ZURERA_CONFIG_PATH", (dir.path() / "client_config.json").string());
  ScopedEnv db_path("ZURERA_TX_DB_PATH", (dir.path() / "tx.db").string());
  ScopedEnv lobby_host("ZURERA_LOBBY_HOST", (*lobby)->address());
  ScopedEnv port("ZURERA_PROXY_PORT", "0");
  ScopedEnv bind("ZURERA_PROXY_BIND", std::nullopt);
  ScopedEnv gpu("ZURERA_GPU_PROBE", "off");
  ScopedEnv geo("ZURERA_GEO_LOOKUP_URL", "http://127.0.0.1:1/json/");
  ScopedEnv service("ZURERA_SERVICE_NAME", "lab");
  ScopedEnv password("ZURERA_SERVICE_PASSWORD", "pw");
  // The inference vault's listener is one of the run's tasks too.
  ScopedEnv sidecar("ZURERA_INFERENCE_SIDECAR", "1");

  auto observed_end = std::make_shared<std::atomic<bool>>(false);
  PeerCoreParts parts = default_peer_core_parts();
  parts.spawn_lobby_monitor = [observed_end](const PeerServices& services) {
    spawn_state_lobby_monitor(services);
    services.tasks->add(
        platform::tasks::spawn_stoppable(services.executor, "observed", observed_loop(observed_end)));
  };

  // The run on a loop of its own, run by one thread: the loop's run ends only
  // when nothing is left on it.
  asio::io_context io;
  auto stop_signal = std::make_shared<StopSignal>(io, 1);
  std::promise<void> waiting;
  auto stop = [stop_signal, &waiting]() -> asio::awaitable<void> {
    waiting.set_value();
    co_await stop_signal->async_receive(asio::as_tuple(asio::use_awaitable));
  };
  std::optional<Result<RunEnd>> result;
  bool observed_ended_at_return = false;
  testing::internal::CaptureStderr();
  asio::co_spawn(io, run_peer_core({"zurera-peer"}, parts, stop),
                 [&](std::exception_ptr error, Result<RunEnd> ended) {
                   EXPECT_FALSE(error);
                   observed_ended_at_return = observed_end->load();
                   result = std::move(ended);
                 });
  std::promise<void> loop_ended;
  std::thread loop([&] {
    io.run();
    loop_ended.set_value();
  });

  const bool served = waiting.get_future().wait_for(kBound) == std::future_status::ready;
  // The lobby monitor has made its first probe and sleeps now.
  const bool asleep =
      served && wait_until([&] { return !(*lobby)->requests("/api/public/clusters").empty(); });
  stop_signal->close();
  const bool ended = loop_ended.get_future().wait_for(kBound) == std::future_status::ready;
  if (!ended) io.stop();
  loop.join();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(served) << err;
  EXPECT_TRUE(asleep);
  ASSERT_TRUE(ended) << "tasks were left on the loop after the stop\n" << err;
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(**result, RunEnd::stopped);
  EXPECT_TRUE(observed_ended_at_return);
  EXPECT_EQ(err.find("task '"), std::string::npos) << err;
  EXPECT_EQ(err.find("still running"), std::string::npos) << err;
  EXPECT_EQ(err.find("Inference sidecar error"), std::string::npos) << err;
}

}  // namespace
}  // namespace zurera
