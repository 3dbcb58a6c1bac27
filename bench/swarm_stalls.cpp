// A newcomer's connection to a swarm provider while strangers stall their
// set-ups on its port, under the limits of set-up the node had first (10
// places in set-up for everyone, the whole set-up bounded by its 10 s
// time-out), then with 2 places per address, 3 s per step and places kept for
// addresses that completed a handshake before, but first come, first served,
// and under its limits now (a new connection takes the place of the oldest
// stalled set-up).
//
// The stallers come from `addresses` loopback addresses (127.0.0.2 and up, in
// turn): each agrees on Noise, sends the first Noise message and waits; once
// the provider closes it, it comes back `renewal` later. After they have
// settled, `newcomers` fresh identities dial the provider, one every 200 ms,
// each from a loopback address of its own (127.0.1.1 and up) that never
// completed a handshake with the provider; a refused one dials again every
// 100 ms, for 20 s at most. Its connect time runs from its first dial to the
// end of its handshake.
//
// Usage: swarm_stalls [stallers=10] [newcomers=40] [renewal_ms=50] [addresses=5]
// The figures follow the line "== figures ==" at the end of the output.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/noise_handshake.hpp"
#include "platform/libp2p/upgrade.hpp"
#include "swarm/swarm_node.hpp"

namespace {

namespace asio = boost::asio;
namespace libp2p = zurera::platform::libp2p;
namespace crypto = zurera::platform::crypto;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct Run {
  std::string name;
  libp2p::InboundLimits limits;
};

struct Outcome {
  int first_dial_admitted = 0;
  int never = 0;  // not connected within the bound
  std::vector<double> connect_ms;
  std::size_t refused_at_accept = 0;
};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kUseTuple);
}

// One staller, again and again until `stop`, `renewal` after the provider closed the last.
asio::awaitable<void> stall(std::string from, std::uint16_t port, std::chrono::milliseconds renewal,
                            std::shared_ptr<bool> stop) {
  const auto executor = co_await asio::this_coro::executor;
  libp2p::Bytes out = libp2p::encode_multistream_message(libp2p::kMultistreamProtocol);
  const libp2p::Bytes noise = libp2p::encode_multistream_message(libp2p::kNoiseProtocolId);
  out.insert(out.end(), noise.begin(), noise.end());
  out.push_back(0x00);
  out.push_back(0x20);
  out.insert(out.end(), 32, 0x42);
  while (!*stop) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (!ec) {
      auto [connected] =
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
      if (!connected) {
        auto [written, n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple);
        std::array<std::uint8_t, 512> in{};
        while (!written && !*stop) {
          auto [read_error, read] = co_await socket.async_read_some(asio::buffer(in), kUseTuple);
          if (read_error) break;
        }
      }
    }
    co_await pause(renewal);
  }
}

// Whether one dial from `from` came through the provider's handshake.
asio::awaitable<bool> dial_once(const std::string& from, std::uint16_t port, const libp2p::PeerId& provider,
                                const libp2p::Keypair& identity, const crypto::X25519KeyPair& noise) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return false;
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
  if (connect_error) co_return false;
  auto stream = std::make_unique<libp2p::TcpStream>(std::move(socket));
  const libp2p::YamuxConfig yamux;
  auto result =
      co_await (libp2p::upgrade_outbound(std::move(stream), identity, noise, provider, yamux) || pause(10s));
  if (result.index() == 1) co_return false;
  auto& upgraded = std::get<0>(result);
  if (!upgraded) co_return false;
  upgraded->session->close();
  upgraded->session->start(nullptr, nullptr);
  co_return true;
}

// One newcomer from `from`: dials, and again every 100 ms while refused (20 s at most).
asio::awaitable<void> newcomer(std::string from, std::uint16_t port, libp2p::PeerId provider,
                               std::shared_ptr<Outcome> outcome, std::shared_ptr<int> left) {
  const libp2p::Keypair identity = libp2p::Keypair::generate();
  const crypto::X25519KeyPair noise = crypto::x25519_generate();
  const auto start = Clock::now();
  bool up = co_await dial_once(from, port, provider, identity, noise);
  outcome->first_dial_admitted += up;
  while (!up && Clock::now() - start < 20s) {
    co_await pause(100ms);
    up = co_await dial_once(from, port, provider, identity, noise);
  }
  if (up) {
    outcome->connect_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  } else {
    ++outcome->never;
  }
  --*left;
}

// `count` newcomers, one every 200 ms, each on its own.
asio::awaitable<Outcome> newcomers(std::uint16_t port, libp2p::PeerId provider, int count) {
  const auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<Outcome>();
  auto left = std::make_shared<int>(count);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   newcomer("127.0.1." + std::to_string(i % 254 + 1), port, provider, outcome, left),
                   asio::detached);
    co_await pause(200ms);
  }
  while (*left > 0) co_await pause(100ms);
  co_return *outcome;
}

asio::awaitable<Outcome> measure(Run run, int stallers, int addresses, std::chrono::milliseconds renewal,
                                 int count) {
  const auto executor = co_await asio::this_coro::executor;
  zurera::SwarmNodeSettings settings;
  settings.inbound = run.limits;
  auto provider =
      libp2p::Node::create(executor, libp2p::Keypair::generate(), zurera::swarm_node_config(settings));
  (void)provider->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  libp2p::Multiaddr target;
  while (auto event = provider->poll_event()) {
    if (auto* listening = std::get_if<libp2p::NewListenAddr>(&*event))
      target = listening->address.push_p2p(provider->local_peer_id());
  }
  auto stop = std::make_shared<bool>(false);
  for (int i = 0; i < stallers; ++i)
    asio::co_spawn(executor,
                   stall("127.0.0." + std::to_string(2 + i % addresses), *target.tcp_port(), renewal, stop),
                   asio::detached);
  co_await pause(2s);  // the stallers settle
  Outcome outcome = co_await newcomers(*target.tcp_port(), provider->local_peer_id(), count);
  outcome.refused_at_accept = provider->refused_inbound();
  *stop = true;
  provider->shutdown();
  co_return outcome;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int stallers = argc > 1 ? std::stoi(argv[1]) : 10;
  const int count = argc > 2 ? std::stoi(argv[2]) : 40;
  const std::chrono::milliseconds renewal(argc > 3 ? std::stoi(argv[3]) : 50);
  const int addresses = std::clamp(argc > 4 ? std::stoi(argv[4]) : 5, 1, 253);
  const libp2p::InboundLimits before{.max_connections = 300,
                                     .max_pending = 10,
                                     .max_per_address = 8,
                                     .max_pending_per_address = SIZE_MAX,
                                     .kept_pending = 0,
                                     .step_timeout = 10s,
                                     .evict_after = std::chrono::steady_clock::duration::max()};
  const libp2p::InboundLimits first_come{.evict_after = std::chrono::steady_clock::duration::max()};
  const std::vector<Run> runs = {
      {"10 in set-up, 10 s for the whole set-up", before},
      {"2 in set-up per address, 3 s a step, 3 kept places; first come, first served", first_come},
      {"the node's set-up limits (a stalled set-up gives way)", libp2p::InboundLimits{}}};
  std::cout << "swarm_stalls: " << stallers << " stallers from " << addresses
            << " addresses, 127.0.0.2 and up (each back " << renewal.count() << " ms after its end), "
            << count << " newcomers, each from an address of its own" << std::endl;
  std::vector<Outcome> outcomes;
  for (const Run& run : runs) {
    asio::io_context io;
    std::optional<Outcome> got;
    asio::co_spawn(io, measure(run, stallers, addresses, renewal, count),
                   [&](std::exception_ptr error, Outcome outcome) {
                     if (error) std::rethrow_exception(error);
                     got = std::move(outcome);
                   });
    io.run();
    outcomes.push_back(std::move(*got));
  }
  std::cout << "\n== figures ==\n";
  std::cout
      << "| limits | first dial admitted | connect time p50 / max (ms) | not connected in 20 s | refused at "
         "accept |\n|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Outcome& o = outcomes[i];
    char times[64];
    std::snprintf(times, sizeof times, "%.1f / %.1f", percentile(o.connect_ms, 0.5),
                  o.connect_ms.empty() ? 0.0 : *std::max_element(o.connect_ms.begin(), o.connect_ms.end()));
    std::cout << "| " << runs[i].name << " | " << o.first_dial_admitted << " of " << count << " | " << times
              << " | " << o.never << " | " << o.refused_at_accept << " |\n";
  }
  return 0;
}
