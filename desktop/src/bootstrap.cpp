#include "desktop/src/bootstrap.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/core/console.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera::desktop {

namespace asio = boost::asio;
namespace console = platform::core::console;

// The spawned core: the handle its stop is asked on and its end is told on,
// and the error it ended with.
struct ClientStart::CoreTask {
  explicit CoreTask(const asio::any_io_executor& executor) : handle(executor, "peer core") {}

  platform::tasks::TaskHandle handle;
  std::mutex mutex;
  std::optional<std::string> error;

  std::optional<std::string> ended_with() {
    std::lock_guard lock(mutex);
    return error;
  }
};

namespace {

asio::awaitable<void> run_core(CoreRun core, std::shared_ptr<ClientStart::CoreTask> task) {
  platform::tasks::TaskHandle handle = task->handle;
  StopSignal stop = [handle]() -> asio::awaitable<void> { co_await handle.wait_stop_request(); };
  Result<void> ended;
  try {
    ended = co_await core(std::move(stop));
  } catch (const std::exception& error) {
    ended = fail(error.what());
  }
  if (!ended) {
    console::err("Client error: " + ended.error());
    std::lock_guard lock(task->mutex);
    task->error = ended.error();
  }
  task->handle.finish();
}

// Whole seconds without a fraction, else one decimal.
std::string format_seconds(double seconds) {
  const auto tenths = static_cast<long long>(seconds * 10 + 0.5);
  if (tenths % 10 == 0) return std::to_string(tenths / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string health_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/health";
}
std::string dashboard_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

ClientStart::ClientStart(asio::any_io_executor executor, CoreRun core, WindowOpener open_window,
                         HealthWaitLimits limits, std::shared_ptr<const CoreStep> core_step)
    : executor_(std::move(executor)),
      core_run_(std::move(core)),
      open_window_(std::move(open_window)),
      limits_(limits),
      core_step_(std::move(core_step)) {}

ClientStart::~ClientStart() = default;

std::optional<std::uint16_t> ClientStart::running_port() const {
  std::lock_guard lock(mutex_);
  return running_port_;
}

asio::awaitable<Result<void>> ClientStart::start_once(std::uint16_t port) {
  enum class Step { open_window, busy, start } step;
  {
    std::lock_guard lock(mutex_);
    if (running_port_) {
      step = Step::open_window;
    } else if (starting_) {
      step = Step::busy;
    } else {
      starting_ = true;
      step = Step::start;
    }
  }
  if (step == Step::open_window) co_return co_await open_window_(port);
  if (step == Step::busy) co_return fail("client startup already in progress");

  Result<void> started = co_await start_core(port);
  {
    std::lock_guard lock(mutex_);
    starting_ = false;
  }
  co_return started;
}

asio::awaitable<Result<void>> ClientStart::start_core(std::uint16_t port) {
  auto core = std::make_shared<CoreTask>(executor_);
  {
    std::lock_guard lock(mutex_);
    core_ = core;
  }
  platform::runtime::spawn(executor_, "peer core", run_core(core_run_, core));

  Result<void> healthy = co_await wait_for_health(port, core);
  if (!healthy) {
    core->handle.request_stop();
    co_return healthy;
  }
  {
    std::lock_guard lock(mutex_);
    running_port_ = port;
  }
  // The core keeps running when the window cannot be opened.
  co_return co_await open_window_(port);
}

asio::awaitable<Result<void>> ClientStart::wait_for_health(std::uint16_t port,
                                                           std::shared_ptr<CoreTask> core) {
  using namespace asio::experimental::awaitable_operators;
  const std::string url = health_url(port);
  platform::http::ClientOptions options;
  options.connect_timeout = limits_.probe_timeout;
  options.total_timeout = limits_.probe_timeout;
  auto client = platform::http::Client::create(options);
  if (!client) co_return fail(client.error());

  const auto deadline = std::chrono::steady_clock::now() + limits_.deadline;
  auto pause = limits_.first_pause;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(health_timeout_text(url));
    // A core whose run has ended never answers; whatever else listens on
    // the port must not pass for it.
    if (core->handle.finished()) {
      const auto error = core->ended_with();
      co_return fail("client ended before it answered at " + url + (error ? ": " + *error : std::string()));
    }
    std::string probe_url = url;
    auto reply = co_await client->get(std::move(probe_url));
    if (reply && reply->ok()) co_return Result<void>{};

    timer.expires_after(pause);
    auto slept = timer.async_wait(asio::use_awaitable);
    auto ended = core->handle.wait();
    co_await (std::move(slept) || std::move(ended));
    pause = std::min(pause * 2, limits_.max_pause);
  }
}

std::string ClientStart::health_timeout_text(const std::string& url) const {
  const auto waited = std::chrono::duration_cast<std::chrono::duration<double>>(limits_.deadline).count();
  std::string text = "timed out waiting for client at " + url + " (" + format_seconds(waited) + " s)";
  const std::string step = core_step_ ? core_step_->get() : std::string();
  if (!step.empty()) text += "; the client was still " + step;
  return text;
}

asio::awaitable<bool> ClientStart::stop(std::chrono::milliseconds bound) {
  std::shared_ptr<CoreTask> core;
  {
    std::lock_guard lock(mutex_);
    core = core_;
  }
  if (!core) co_return true;
  co_return co_await core->handle.stop(bound);
}

}  // namespace zurera::desktop
