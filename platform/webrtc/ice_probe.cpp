#include "platform/webrtc/ice_probe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <memory>
#include <random>

#include "platform/asio/use_tuple.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/webrtc/detail/event_flag.hpp"
#include "platform/webrtc/detail/name_lookup.hpp"

namespace zurera::platform::webrtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors that say this address will not answer, as opposed to a slow one.
bool refused(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::address_family_not_supported ||
         ec == asio::error::connection_reset;
}

std::array<unsigned char, 20> binding_request() {
  // Binding request, no attributes, the fixed magic cookie, a random transaction id.
  std::array<unsigned char, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::random_device random;
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<unsigned char>(random());
  return request;
}

// Connected sockets hear the ICMP errors that an unconnected one (libnice's) never sees.
asio::awaitable<ServerReach> probe_udp(const udp::endpoint& endpoint, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  auto [open_ec] = co_await socket.async_connect(endpoint, kUseTuple);
  if (open_ec) co_return refused(open_ec) ? ServerReach::unreachable : ServerReach::silent;
  const auto request = binding_request();
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(request), kUseTuple);
  if (send_ec) co_return refused(send_ec) ? ServerReach::unreachable : ServerReach::silent;
  std::array<unsigned char, 1500> reply{};
  asio::steady_timer timer(executor, deadline);
  auto outcome =
      co_await (socket.async_receive(asio::buffer(reply), kUseTuple) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) co_return ServerReach::silent;
  auto [receive_ec, received] = std::get<0>(outcome);
  if (!receive_ec) co_return ServerReach::answered;
  co_return refused(receive_ec) ? ServerReach::unreachable : ServerReach::silent;
}

asio::awaitable<ServerReach> probe_tcp(const tcp::endpoint& endpoint, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (socket.async_connect(endpoint, kUseTuple) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) co_return ServerReach::silent;
  auto [ec] = std::get<0>(outcome);
  if (!ec) co_return ServerReach::answered;
  co_return refused(ec) ? ServerReach::unreachable : ServerReach::silent;
}

// Every address of the name in turn: one that answers is enough, and the
// server is unreachable only when each of them refused.
template <typename Protocol, typename ProbeOne>
asio::awaitable<ServerReach> probe_addresses(ProbeTarget target, ProbeBounds bounds,
                                             Clock::time_point started, ProbeOne probe_one) {
  std::uint16_t port = 0;
  const char* port_end = target.port.data() + target.port.size();
  if (auto [end, error] = std::from_chars(target.port.data(), port_end, port);
      error != std::errc() || end != port_end) {
    co_return ServerReach::silent;  // webrtcbin's to refuse
  }
  auto executor = co_await asio::this_coro::executor;
  auto& lookups = detail::NameLookups::process();
  auto found = co_await lookups.look_up(executor, target.host, started + bounds.resolve);
  if (!found) co_return ServerReach::silent;
  if (found->addresses.empty()) co_return ServerReach::unreachable;
  const auto deadline = std::min(started + bounds.resolve, Clock::now()) + bounds.answer;
  bool any_silent = false;
  for (const auto& address : found->addresses) {
    if (Clock::now() >= deadline) co_return ServerReach::silent;
    const ServerReach reach = co_await probe_one(typename Protocol::endpoint(address, port), deadline);
    if (reach == ServerReach::answered) co_return reach;
    if (reach == ServerReach::silent) any_silent = true;
  }
  co_return any_silent ? ServerReach::silent : ServerReach::unreachable;
}

struct ProbeBatch {
  detail::EventFlag done;
  std::vector<ServerReach> reach;
  std::size_t pending = 0;
};

asio::awaitable<void> run_probe(std::shared_ptr<ProbeBatch> batch, std::size_t index, ProbeTarget target,
                                ProbeBounds bounds, Clock::time_point started) {
  ServerReach reach = ServerReach::silent;
  if (target.udp) {
    reach = co_await probe_addresses<udp>(std::move(target), bounds, started, probe_udp);
  } else {
    reach = co_await probe_addresses<tcp>(std::move(target), bounds, started, probe_tcp);
  }
  batch->reach[index] = reach;
  if (--batch->pending == 0) batch->done.set();
}

}  // namespace

std::optional<ProbeTarget> probe_target(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = uri.substr(0, scheme_end);
  std::string_view rest = uri.substr(scheme_end + 3);
  const auto query_at = rest.find('?');
  const std::string_view query =
      query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);
  rest = rest.substr(0, query_at);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return std::nullopt;
  ProbeTarget target;
  target.host = std::string(rest.substr(0, colon));
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = std::string(rest.substr(colon + 1));
  if (target.host.empty() || target.port.empty()) return std::nullopt;
  // A transport other than these is webrtcbin's to refuse, not this probe's to guess.
  const bool tcp = query.find("transport=tcp") != std::string_view::npos;
  if (!tcp && query.find("transport=") != std::string_view::npos &&
      query.find("transport=udp") == std::string_view::npos) {
    return std::nullopt;
  }
  target.udp = scheme == "stun" || (scheme == "turn" && !tcp);
  return target;
}

asio::awaitable<std::vector<ServerReach>> probe_ice_servers(asio::any_io_executor executor,
                                                            std::vector<std::string> uris,
                                                            ProbeBounds bounds) {
  const auto started = Clock::now();
  const auto deadline = started + bounds.resolve + bounds.answer;
  auto batch = std::make_shared<ProbeBatch>();
  batch->reach.assign(uris.size(), ServerReach::silent);
  for (std::size_t i = 0; i < uris.size(); ++i) {
    auto target = probe_target(uris[i]);
    if (!target) continue;
    ++batch->pending;
    std::string name = "probe " + target->host;
    runtime::spawn(executor, std::move(name), run_probe(batch, i, std::move(*target), bounds, started));
  }
  if (batch->pending > 0) co_await batch->done.wait_until(executor, deadline);
  co_return batch->reach;
}

}  // namespace zurera::platform::webrtc
