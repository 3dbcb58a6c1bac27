// zurera-peer: the peer core as a program of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "api/client_server.hpp"
#include "peer_core/console_log.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "peer_core/peer_core_run.hpp"
#include "peer_core/version.hpp"
#include "platform/core/console.hpp"
#include "platform/core/heap_trim.hpp"
#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: zurera-peer [PORT [LOBBY [OLLAMA_HOST]]]\n"
    "  PORT         local HTTP port, 0 to 65535 (default 11345; ZURERA_PROXY_PORT wins; one that is\n"
    "               not a port is named in a warning and the next source is used)\n"
    "  LOBBY        lobby address host:port (default 127.0.0.1:8080; ZURERA_LOBBY_HOST wins)\n"
    "  OLLAMA_HOST  Ollama server address (ZURERA_OLLAMA_HOST wins)";

constexpr std::string_view kAbout =
    "The zureRA peer core: lends the LLM servers of this machine to the zureRA network and offers\n"
    "local applications OpenAI- and Ollama-compatible HTTP on 127.0.0.1, served by an attached\n"
    "server or by a peer of the network. The client API under /api/client sets the peer up\n"
    "(registration with a lobby, first cluster); see the README.";

constexpr std::string_view kFiles =
    "Files: client_config.json in the working directory (ZURERA_CONFIG_PATH), the database\n"
    "zurera_transactions.db and its .key file beside it (ZURERA_TX_DB_PATH).\n"
    "Every environment variable it reads: docs/environment.md.";

}  // namespace

int main(int argc, char** argv) {
  namespace console = zurera::platform::core::console;
  namespace asio = boost::asio;
  const std::vector<std::string> args(argv, argv + argc);

  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
    console::out(std::string(zurera::kClientName) + " " + std::string(zurera::client_version()));
    console::out(kAbout);
    console::out("");
    console::out(kUsage);
    console::out("");
    console::out(kFiles);
    return 0;
  }
  if (args.size() > 1 && args[1].starts_with("--")) {
    console::err("❌ Unknown option '" + args[1] + "'");
    console::err(kUsage);
    return 2;
  }

  // The buffers of a large reply go back to the system when it is done.
  zurera::platform::core::map_large_blocks_apart();

  // Log lines and per-request lines wait in front of standard output and go
  // out at least every second; the ticker's end writes what is left.
  zurera::use_console_log();
  console::FlushTicker flush_ticker;

  zurera::platform::runtime::Runtime runtime;
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  auto stop = [&signals]() -> asio::awaitable<void> { co_await signals.async_wait(asio::use_awaitable); };
  auto run =
      asio::co_spawn(runtime.executor(), zurera::run_peer_core(args, zurera::default_peer_core_parts(), stop),
                     asio::use_future);
  int status = 0;
  try {
    if (const auto ended = run.get(); !ended) {
      // The run has told a server that could not start in full already.
      if (!ended.error().starts_with(zurera::kClientServerErrorPrefix)) console::err("❌ " + ended.error());
      status = 1;
    }
  } catch (const std::exception& error) {
    console::err(std::string("❌ ") + error.what());
    status = 1;
  }
  runtime.stop();
  // Blocking jobs still running resume their callers on the runtime: they end
  // before it does.
  zurera::platform::runtime::join_blocking_pools();
  return status;
}
