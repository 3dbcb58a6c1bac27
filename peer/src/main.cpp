// zurera-peer: the peer core as a program of its own.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string>

#include "client_server.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/runtime.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  namespace console = zurera::platform::core::console;
  console::out(std::string(zurera::kClientName) + " " + zurera::kClientVersion);

  std::uint16_t port = zurera::kDefaultProxyPort;
  if (argc > 1) {
    const auto parsed = zurera::parse_port(argv[1]);
    if (!parsed) {
      console::err(std::string("❌ Invalid port '") + argv[1] + "': expected a number from 0 to 65535");
      return 2;
    }
    port = *parsed;
  }

  zurera::platform::runtime::Runtime runtime;
  auto server = zurera::run_client_server(runtime.executor(), std::string(zurera::kDefaultBindAddress), port);
  if (!server) return 1;

  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  runtime.block_on(signals.async_wait(boost::asio::use_awaitable));
  server->stop();
  return 0;
}
