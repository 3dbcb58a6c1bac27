#include "desktop/src/lib.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "desktop/src/bootstrap.hpp"
#include "desktop/src/environment.hpp"
#include "desktop/src/settings.hpp"
#include "peer_core/console_log.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "peer_core/peer_core_run.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/webview/dialog.hpp"
#include "platform/webview/toolkit.hpp"
#include "platform/webview/window.hpp"

namespace zurera::desktop {

namespace asio = boost::asio;
namespace console = platform::core::console;
namespace webview = platform::webview;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr int kMainWindowWidth = 1280;
constexpr int kMainWindowHeight = 860;
// A call handed to the toolkit's thread is answered within this, even while a
// dialog is open (its loop runs the call).
constexpr std::chrono::seconds kToolkitCallBound{10};
// The core's orderly end: its tasks (2 s each, latest first) and the flush of
// its usage records (5 s).
constexpr std::chrono::seconds kCoreStopBound{15};

// Writes "zureRA error: {message}" (and the cause on a line of its own), shows
// the message in an error dialog until it is dismissed, then ends the loop
// with status 1. Toolkit thread.
void show_fatal_error(const ShellError& error) {
  console::err("zureRA error: " + error.message);
  if (!error.cause.empty()) console::err("  cause: " + error.cause);
  webview::show_message_dialog(kProductName, error.message, webview::DialogKind::error);
  webview::quit_main_loop(1);
}

// Runs `call` on the toolkit's thread and returns its result.
asio::awaitable<Result<void>> on_toolkit_thread(std::function<Result<void>()> call) {
  using namespace asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)>;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  webview::post_to_main(
      [channel, call = std::move(call)] { channel->try_send(boost::system::error_code{}, call()); });
  asio::steady_timer timer(executor, kToolkitCallBound);
  auto received = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(received) || std::move(waited));
  if (outcome.index() != 0) co_return fail("the window toolkit did not answer");
  co_return std::get<1>(std::get<0>(outcome));
}

asio::awaitable<Result<void>> open_main_window(std::uint16_t port) {
  std::function<Result<void>()> open = [url = dashboard_url(port)]() -> Result<void> {
    auto opened = webview::open_window({.label = std::string(kMainWindow),
                                        .title = std::string(kProductName),
                                        .url = url,
                                        .width = kMainWindowWidth,
                                        .height = kMainWindowHeight});
    if (!opened) return fail("failed to create main window: " + opened.error());
    return {};
  };
  co_return co_await on_toolkit_thread(std::move(open));
}

asio::awaitable<Result<void>> run_core_in_process(std::vector<std::string> args, StopSignal stop,
                                                  std::shared_ptr<CoreStep> step) {
  PeerCoreParts parts = default_peer_core_parts();
  parts.note_step = [step](std::string text) { step->set(std::move(text)); };
  auto ended = co_await run_peer_core(std::move(args), std::move(parts), std::move(stop));
  if (!ended) co_return fail(ended.error());
  co_return Result<void>{};
}

asio::awaitable<void> start_client(std::shared_ptr<ClientStart> start, std::uint16_t port) {
  auto started = co_await start->start_once(port);
  if (started) co_return;
  ShellError error{"Failed to start zureRA client:\n" + started.error(), {}};
  webview::post_to_main([error] { show_fatal_error(error); });
}

// The lobby host and the port, with the core's environment exported; or the
// fatal error to show.
struct Resolved {
  std::uint16_t port = kDefaultProxyPort;
  std::optional<ShellError> fatal;
};

Resolved resolve_and_export() {
  Resolved resolved;
  auto lobby = load_desktop_settings();
  if (!lobby) {
    resolved.fatal =
        ShellError{"Failed to load desktop settings:\n" + lobby.error().message, lobby.error().cause};
    return resolved;
  }
  // A port that cannot be resolved falls back to the default without a word.
  resolved.port = client_proxy_port().value_or(kDefaultProxyPort);
  if (auto exported = export_peer_environment(*lobby, resolved.port); !exported) {
    resolved.fatal =
        ShellError{"Failed to start zureRA client:\n" + exported.error().message, exported.error().cause};
  }
  return resolved;
}

}  // namespace

int run_shell(const std::vector<std::string>& args) {
  // Settings and the core's environment come first, while this is the only
  // thread of the process: nothing reads the environment beside the writes.
  const Resolved resolved = resolve_and_export();

  if (auto toolkit = webview::init_toolkit(); !toolkit) {
    if (resolved.fatal) console::err("zureRA error: " + resolved.fatal->message);
    console::err("zureRA error: " + toolkit.error());
    return 1;
  }
  if (resolved.fatal) {
    show_fatal_error(*resolved.fatal);
    return 1;
  }

  use_console_log();
  console::FlushTicker flush_ticker;
  platform::runtime::Runtime runtime;
  auto step = std::make_shared<CoreStep>();
  CoreRun core = [args, step](StopSignal stop) { return run_core_in_process(args, std::move(stop), step); };
  auto start = std::make_shared<ClientStart>(runtime.executor(), std::move(core), open_main_window,
                                             HealthWaitLimits{}, step);

  webview::quit_on_termination_signals();
  webview::quit_when_last_window_closes(true);
  platform::runtime::spawn(runtime.executor(), "client start", start_client(start, resolved.port));
  const int status = webview::run_main_loop();

  if (!runtime.block_on(start->stop(kCoreStopBound))) {
    console::err("⚠️ The peer core did not end within " + std::to_string(kCoreStopBound.count()) + " s");
  }
  runtime.stop();
  // Blocking jobs still running resume their callers on the runtime: they end
  // before it does.
  platform::runtime::join_blocking_pools();
  return status;
}

}  // namespace zurera::desktop
