// A newcomer's connection to a swarm provider while strangers stall their
// set-ups on its port, under the limits of set-up the node had first (10
// places in set-up for everyone, the whole set-up bounded by its 10 s
// time-out), then with 2 places per address, 3 s per step and places kept for
// addresses that completed a handshake before, but first come, first served,
// then with a stalled set-up giving way to a new connection but set-ups
// broken off within a second marking nothing, and under its limits now (a
// set-up from an address whose set-ups keep ending without a connection gives
// way too).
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
// Beside them (or instead: stallers=0), `flood` strangers a second may stall
// a set-up each from an address never seen before (127.1.0.1 and up), none of
// them back; and each newcomer may reach the provider over a slow link, a
// relay that passes every piece on `delay_ms` after it came, each way, as a
// far link, a phone or a busy machine would (the handshake such a newcomer
// takes with nobody else on the port is printed first). The node's log lines
// (info and above) are counted in each run.
//
// The stallers may dribble instead (dribble_ms > 0): each writes the same
// bytes one every `dribble_ms`, never silent that long, until the provider
// closes it. Or they may break their set-ups off (break_off_ms > 0): each
// closes its connection itself that long after it opened, before anything
// else ends it, and comes back `renewal` later; with silent=1 they send
// nothing at all. The newcomers start `settle_ms` after the stallers. The
// provider runs on a thread of its own, whose CPU time each run reports
// beside the connections it refused at accept.
//
// With known=1, a stranger completes a handshake from each of the stallers'
// addresses (an identity made for it, which the provider does not admit)
// before they start; with members=1, each newcomer is a member coming back:
// the provider admitted it at a first visit from its address, before the
// stallers started.
//
// Usage: swarm_stalls [stallers=10] [newcomers=40] [renewal_ms=50] [addresses=5] [flood=0] [delay_ms=0]
//                     [dribble_ms=0] [settle_ms=2000] [break_off_ms=0] [silent=0] [known=0] [members=0]
// The figures follow the line "== figures ==" at the end of the output.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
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
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

struct Load {
  int stallers = 10;
  int newcomers = 40;
  std::chrono::milliseconds renewal{50};
  int addresses = 5;
  int flood = 0;                           // fresh stallers a second
  std::chrono::milliseconds delay{0};      // each way, on a newcomer's link
  std::chrono::milliseconds dribble{0};    // between a staller's bytes; 0: all at once
  std::chrono::milliseconds settle{2000};  // from the stallers' start to the first newcomer's
  std::chrono::milliseconds break_off{0};  // a staller closes its connection after this; 0: never
  bool silent = false;                     // stallers send nothing
  bool known = false;                      // a stranger completed a handshake from each staller's address
  bool members = false;                    // the newcomers are members coming back
};

struct Outcome {
  int first_dial_admitted = 0;
  int never = 0;  // not connected within the bound
  std::vector<double> connect_ms;
  int most_dials = 0;  // by one newcomer
  std::size_t refused_at_accept = 0;
  std::size_t log_lines = 0;
  double seconds = 0;
  double provider_cpu_seconds = 0;
};

// Counts the lines the node logs (and shows them on stderr).
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::size_t> lines{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    ++lines;
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  void flush_() override { std::cerr.flush(); }
};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kUseTuple);
}

// Writes `out` on `socket`, a byte every `dribble` (all at once when zero),
// then waits; ends when a write fails.
asio::awaitable<void> send_stall(tcp::socket& socket, const libp2p::Bytes& out,
                                 std::chrono::milliseconds dribble, std::shared_ptr<bool> stop) {
  if (dribble.count() == 0) {
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple);
    if (written) co_return;
  } else {
    for (std::size_t i = 0; i < out.size() && !*stop; ++i) {
      auto [written, n] = co_await asio::async_write(socket, asio::buffer(&out[i], 1), kUseTuple);
      if (written) co_return;
      co_await pause(dribble);
    }
  }
  while (!*stop) co_await pause(1s);
}

// Reads what the provider sends until it closes the connection.
asio::awaitable<void> until_closed(tcp::socket& socket, std::shared_ptr<bool> stop) {
  std::array<std::uint8_t, 512> in{};
  while (!*stop) {
    auto [read_error, read] = co_await socket.async_read_some(asio::buffer(in), kUseTuple);
    if (read_error) break;
  }
}

// How a staller goes about each set-up.
struct Stall {
  std::chrono::milliseconds dribble{0};    // between its bytes; 0: all at once
  std::chrono::milliseconds break_off{0};  // closes its connection itself after this; 0: never
  bool silent = false;                     // sends nothing
};

// One stalled set-up from `from`: agrees on Noise, sends the first Noise
// message (a byte every `dribble`, or at once; or nothing when silent) and
// waits until the provider closes the connection, or until it breaks the
// set-up off itself.
asio::awaitable<void> stall_once(std::string from, std::uint16_t port, Stall how,
                                 std::shared_ptr<bool> stop) {
  libp2p::Bytes out;
  if (!how.silent) {
    out = libp2p::encode_multistream_message(libp2p::kMultistreamProtocol);
    const libp2p::Bytes noise = libp2p::encode_multistream_message(libp2p::kNoiseProtocolId);
    out.insert(out.end(), noise.begin(), noise.end());
    out.push_back(0x00);
    out.push_back(0x20);
    out.insert(out.end(), 32, 0x42);
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return;
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
  if (connect_error) co_return;
  if (how.break_off.count() > 0) {
    co_await (send_stall(socket, out, how.dribble, stop) || until_closed(socket, stop) ||
              pause(how.break_off));
  } else {
    co_await (send_stall(socket, out, how.dribble, stop) || until_closed(socket, stop));
  }
}

// One staller, again and again until `stop`, `renewal` after its last connection closed.
asio::awaitable<void> stall(std::string from, std::uint16_t port, std::chrono::milliseconds renewal,
                            Stall how, std::shared_ptr<bool> stop) {
  while (!*stop) {
    co_await stall_once(from, port, how, stop);
    co_await pause(renewal);
  }
}

// `per_second` stallers a second until `stop`, each from an address of its own
// (127.1.0.1 and up), none back.
asio::awaitable<void> flood(std::uint16_t port, int per_second, std::shared_ptr<bool> stop) {
  const auto executor = co_await asio::this_coro::executor;
  const auto interval = std::chrono::microseconds(1'000'000 / per_second);
  auto next = Clock::now();
  for (int i = 0; !*stop; ++i) {
    const std::string from = "127.1." + std::to_string(i / 254 % 256) + "." + std::to_string(i % 254 + 1);
    asio::co_spawn(executor, stall_once(from, port, Stall{}, stop), asio::detached);
    next += interval;
    asio::steady_timer timer(executor, next);
    co_await timer.async_wait(kUseTuple);
  }
}

// Passes what `from` sends on to `to`, each piece `delay` after it came.
asio::awaitable<void> pass_on(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                              std::chrono::milliseconds delay) {
  std::array<std::uint8_t, 4096> piece{};
  for (;;) {
    auto [read_error, n] = co_await from->async_read_some(asio::buffer(piece), kUseTuple);
    if (read_error) break;
    co_await pause(delay);
    auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(piece.data(), n), kUseTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// A slow link: every connection to `acceptor` goes on to the provider from
// the dialler's own address, `delay` each way.
asio::awaitable<void> slow_links(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port,
                                 std::chrono::milliseconds delay) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto near = std::make_shared<tcp::socket>(executor);
    auto [accept_error] = co_await acceptor->async_accept(*near, kUseTuple);
    if (accept_error) co_return;
    auto far = std::make_shared<tcp::socket>(executor);
    boost::system::error_code ec;
    const auto from = near->remote_endpoint(ec).address();
    if (!ec) far->open(tcp::v4(), ec);
    if (!ec) far->bind(tcp::endpoint(from, 0), ec);
    if (ec) continue;
    auto [connect_error] =
        co_await far->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
    if (connect_error) continue;
    asio::co_spawn(executor, pass_on(near, far, delay), asio::detached);
    asio::co_spawn(executor, pass_on(far, near, delay), asio::detached);
  }
}

// Whether one dial from `from` to `port` came through the provider's handshake;
// the connection is closed once `admitted` says the provider has let it in.
asio::awaitable<bool> dial_once(const std::string& from, std::uint16_t port, const libp2p::PeerId& provider,
                                const libp2p::Keypair& identity, const crypto::X25519KeyPair& noise,
                                std::function<bool()> admitted = nullptr) {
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
  for (int i = 0; admitted && !admitted() && i < 100; ++i) co_await pause(10ms);
  upgraded->session->close();
  upgraded->session->start(nullptr, nullptr);
  co_return true;
}

// One newcomer from `from` through `port` (the provider's, or a slow link's):
// dials, and again every 100 ms while refused (20 s at most).
asio::awaitable<void> newcomer(std::string from, std::uint16_t port, libp2p::PeerId provider,
                               libp2p::Keypair identity, std::shared_ptr<Outcome> outcome,
                               std::shared_ptr<int> left) {
  const crypto::X25519KeyPair noise = crypto::x25519_generate();
  const auto start = Clock::now();
  int dials = 1;
  bool up = co_await dial_once(from, port, provider, identity, noise);
  outcome->first_dial_admitted += up;
  while (!up && Clock::now() - start < 20s) {
    co_await pause(100ms);
    ++dials;
    up = co_await dial_once(from, port, provider, identity, noise);
  }
  if (up) {
    outcome->connect_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  } else {
    ++outcome->never;
  }
  outcome->most_dials = std::max(outcome->most_dials, dials);
  --*left;
}

// The address the `i`th newcomer dials from.
std::string newcomer_address(std::size_t i) {
  return "127.0.1." + std::to_string(i % 254 + 1);
}

// The newcomers, one every 200 ms, each on its own.
asio::awaitable<Outcome> newcomers(std::uint16_t port, libp2p::PeerId provider,
                                   std::vector<libp2p::Keypair> identities) {
  const auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<Outcome>();
  auto left = std::make_shared<int>(static_cast<int>(identities.size()));
  for (std::size_t i = 0; i < identities.size(); ++i) {
    asio::co_spawn(executor, newcomer(newcomer_address(i), port, provider, identities[i], outcome, left),
                   asio::detached);
    co_await pause(200ms);
  }
  while (*left > 0) co_await pause(100ms);
  co_return *outcome;
}

// The swarm provider's libp2p node, on a thread of its own (so that the CPU
// time the strangers cost it can be read apart from theirs). Every call goes
// to that thread and waits for it.
class Provider {
 public:
  explicit Provider(const libp2p::InboundLimits& limits) : thread_([this] { io_.run(); }) {
    on_thread([&] {
      zurera::SwarmNodeSettings settings;
      settings.inbound = limits;
      node_ = libp2p::Node::create(io_.get_executor(), identity_, zurera::swarm_node_config(settings));
      (void)node_->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      while (auto event = node_->poll_event()) {
        if (auto* listening = std::get_if<libp2p::NewListenAddr>(&*event))
          port_ = *listening->address.tcp_port();
      }
    });
  }
  ~Provider() {
    on_thread([&] {
      node_->shutdown();
      node_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const libp2p::PeerId& peer() const { return peer_; }
  // The application vouches for the peer, as the swarm does for a member.
  void admit(const libp2p::PeerId& peer) {
    on_thread([&] { node_->admit_peer(peer); });
  }
  // Whether the peer has a connection to the provider.
  bool connected(const libp2p::PeerId& peer) {
    bool up = false;
    on_thread([&] { up = node_->is_connected(peer); });
    return up;
  }
  std::size_t refused_inbound() {
    std::size_t refused = 0;
    on_thread([&] { refused = node_->refused_inbound(); });
    return refused;
  }
  // The CPU time of the provider's thread so far.
  double cpu_seconds() {
    double seconds = 0;
    on_thread([&] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    });
    return seconds;
  }

 private:
  template <typename F>
  void on_thread(F job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    done.get();
  }

  const libp2p::Keypair identity_ = libp2p::Keypair::generate();
  const libp2p::PeerId peer_ = identity_.peer_id();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<libp2p::Node> node_;
  std::uint16_t port_ = 0;
};

asio::awaitable<Outcome> measure(Run run, Load load, std::shared_ptr<CountingSink> log) {
  const auto executor = co_await asio::this_coro::executor;
  Provider provider(run.limits);
  const std::uint16_t port = provider.port();
  std::uint16_t dial_port = port;
  auto relay =
      std::make_shared<tcp::acceptor>(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (load.delay.count() > 0) {
    dial_port = relay->local_endpoint().port();
    asio::co_spawn(executor, slow_links(relay, port, load.delay), asio::detached);
  }
  std::vector<libp2p::Keypair> identities;
  for (int i = 0; i < load.newcomers; ++i) identities.push_back(libp2p::Keypair::generate());
  const crypto::X25519KeyPair noise = crypto::x25519_generate();
  if (load.members) {
    for (std::size_t i = 0; i < identities.size(); ++i) {
      const libp2p::PeerId peer = identities[i].peer_id();
      provider.admit(peer);
      std::function<bool()> in = [&] { return provider.connected(peer); };
      (void)co_await dial_once(newcomer_address(i), port, provider.peer(), identities[i], noise, in);
    }
  }
  if (load.known) {
    for (int i = 0; i < load.addresses; ++i) {
      const libp2p::Keypair stranger = libp2p::Keypair::generate();
      (void)co_await dial_once("127.0.0." + std::to_string(2 + i), port, provider.peer(), stranger, noise);
    }
  }
  const auto start = Clock::now();
  const double cpu_before = provider.cpu_seconds();
  const std::size_t lines_before = log->lines;
  auto stop = std::make_shared<bool>(false);
  const Stall how{.dribble = load.dribble, .break_off = load.break_off, .silent = load.silent};
  for (int i = 0; i < load.stallers; ++i)
    asio::co_spawn(executor,
                   stall("127.0.0." + std::to_string(2 + i % load.addresses), port, load.renewal, how, stop),
                   asio::detached);
  if (load.flood > 0) asio::co_spawn(executor, flood(port, load.flood, stop), asio::detached);
  if (load.stallers > 0 || load.flood > 0) co_await pause(load.settle);
  Outcome outcome = co_await newcomers(dial_port, provider.peer(), std::move(identities));
  outcome.refused_at_accept = provider.refused_inbound();
  outcome.provider_cpu_seconds = provider.cpu_seconds() - cpu_before;
  outcome.log_lines = log->lines - lines_before;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *stop = true;
  relay->close();
  co_return outcome;
}

Outcome run_once(const Run& run, const Load& load, const std::shared_ptr<CountingSink>& log) {
  asio::io_context io;
  std::optional<Outcome> got;
  asio::co_spawn(io, measure(run, load, log), [&](std::exception_ptr error, Outcome outcome) {
    if (error) std::rethrow_exception(error);
    got = std::move(outcome);
  });
  io.run();
  return std::move(*got);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  if (argc > 1) load.stallers = std::stoi(argv[1]);
  if (argc > 2) load.newcomers = std::stoi(argv[2]);
  if (argc > 3) load.renewal = std::chrono::milliseconds(std::stoi(argv[3]));
  load.addresses = std::clamp(argc > 4 ? std::stoi(argv[4]) : 5, 1, 253);
  if (argc > 5) load.flood = std::max(0, std::stoi(argv[5]));
  if (argc > 6) load.delay = std::chrono::milliseconds(std::max(0, std::stoi(argv[6])));
  if (argc > 7) load.dribble = std::chrono::milliseconds(std::max(0, std::stoi(argv[7])));
  if (argc > 8) load.settle = std::chrono::milliseconds(std::max(0, std::stoi(argv[8])));
  if (argc > 9) load.break_off = std::chrono::milliseconds(std::max(0, std::stoi(argv[9])));
  if (argc > 10) load.silent = std::stoi(argv[10]) != 0;
  if (argc > 11) load.known = std::stoi(argv[11]) != 0;
  if (argc > 12) load.members = std::stoi(argv[12]) != 0;
  auto log = std::make_shared<CountingSink>();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", log));
  const libp2p::InboundLimits before{.max_connections = 300,
                                     .max_pending = 10,
                                     .max_per_address = 8,
                                     .max_pending_per_address = SIZE_MAX,
                                     .kept_pending = 0,
                                     .step_timeout = 10s,
                                     .evict_after = std::chrono::steady_clock::duration::max(),
                                     .break_offs_to_mark = SIZE_MAX};
  const libp2p::InboundLimits first_come{.evict_after = std::chrono::steady_clock::duration::max(),
                                         .break_offs_to_mark = SIZE_MAX};
  const std::vector<Run> runs = {
      {"10 in set-up, 10 s for the whole set-up", before},
      {"2 in set-up per address, 3 s a step, 3 kept places; first come, first served", first_come},
      {"a stalled set-up gives way; set-ups broken off within 1 s mark nothing",
       libp2p::InboundLimits{.break_offs_to_mark = SIZE_MAX}},
      {"the node's set-up limits (a stalled set-up gives way, and so does one from an address whose set-ups "
       "keep ending without a connection)",
       libp2p::InboundLimits{}}};
  std::cout << "swarm_stalls: " << load.stallers << " stallers from " << load.addresses
            << " addresses, 127.0.0.2 and up (each back " << load.renewal.count() << " ms after its end";
  if (load.dribble.count() > 0) std::cout << ", a byte every " << load.dribble.count() << " ms";
  if (load.break_off.count() > 0) std::cout << ", breaking off at " << load.break_off.count() << " ms";
  if (load.silent) std::cout << ", sending nothing";
  if (load.known) std::cout << ", each address known from a stranger's handshake";
  std::cout << "), " << load.flood << " fresh stallers a second, " << load.newcomers
            << (load.members ? " members coming back" : " newcomers") << " from " << load.settle.count()
            << " ms after the stallers' start, each from an address of its own";
  if (load.delay.count() > 0) {
    const Outcome alone =
        run_once(runs.back(), Load{.stallers = 0, .newcomers = 1, .delay = load.delay}, log);
    std::printf(" over a link %lld ms each way (a handshake with nobody else on the port: %.0f ms)",
                static_cast<long long>(load.delay.count()), percentile(alone.connect_ms, 0.5));
  }
  std::cout << std::endl;
  std::vector<Outcome> outcomes;
  for (const Run& run : runs) outcomes.push_back(run_once(run, load, log));
  std::cout << "\n== figures ==\n";
  std::cout
      << "| limits | first dial admitted | connect time p50 / max (ms) | not connected in 20 s | most dials "
         "of one newcomer | refused at accept (per second) | provider CPU (s, % of the run) | node log lines "
         "(per minute) |\n|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Outcome& o = outcomes[i];
    char times[64];
    std::snprintf(times, sizeof times, "%.1f / %.1f", percentile(o.connect_ms, 0.5),
                  o.connect_ms.empty() ? 0.0 : *std::max_element(o.connect_ms.begin(), o.connect_ms.end()));
    char lines[64];
    std::snprintf(lines, sizeof lines, "%zu (%.1f)", o.log_lines,
                  o.seconds > 0 ? static_cast<double>(o.log_lines) * 60 / o.seconds : 0.0);
    char refused[64];
    std::snprintf(refused, sizeof refused, "%zu (%.0f)", o.refused_at_accept,
                  o.seconds > 0 ? static_cast<double>(o.refused_at_accept) / o.seconds : 0.0);
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "%.2f (%.0f%%)", o.provider_cpu_seconds,
                  o.seconds > 0 ? 100 * o.provider_cpu_seconds / o.seconds : 0.0);
    std::cout << "| " << runs[i].name << " | " << o.first_dial_admitted << " of " << load.newcomers << " | "
              << times << " | " << o.never << " | " << o.most_dials << " | " << refused << " | " << cpu
              << " | " << lines << " |\n";
  }
  return 0;
}
