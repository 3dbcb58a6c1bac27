// The fake lobby's front door and WebSocket side.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "peer/tests/fakes/fake_lobby_state.hpp"
#include "platform/http/query.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using namespace std::chrono_literals;

// With this token an awaited operation returns its error code as the first tuple element instead
// of throwing, so the coroutines below test it and end quietly when a connection goes away.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
// Applied twice to a TLS client, once to the handshake and once to the request header, so such a
// client may take up to 20 s in all before it is dropped.
constexpr auto kHeadWait = 10s;
constexpr auto kHangFor = 60s;

// Parsing runs with exceptions off, so bad JSON gives a discarded value for which is_object() is
// false. Bad JSON, a non-object and a missing or non-string "type" therefore all give an empty
// string.
std::string FakeLobby::Frame::type() const {
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string()) return {};
  return parsed["type"].get<std::string>();
}

// Walks the id-ordered map, so the result is in order of socket id, and a peer with two open
// sockets in the cluster appears twice. The returned pointers keep the sockets alive for the
// caller.
std::vector<std::shared_ptr<FakeSocket>> FakeLobby::State::sockets_of(const std::string& cluster_id,
                                                                      const std::string& peer_id) const {
  std::vector<std::shared_ptr<FakeSocket>> out;
  for (const auto& [id, socket] : sockets) {
    if (socket->cluster_id == cluster_id && (peer_id.empty() || socket->peer_id == peer_id))
      out.push_back(socket);
  }
  return out;
}

// The log takes a copy before the move hands the text to the channel. try_send does not wait,
// which matters because the callers hold the mutex; the writer coroutine in serve_socket puts the
// frame on the wire later. The `false` marks a frame from the lobby, where act_on_frame logs a
// peer's with `true`.
void FakeLobby::State::push(const std::shared_ptr<FakeSocket>& socket, std::string text) {
  frames.push_back(FakeLobby::Frame{socket->peer_id, socket->cluster_id, false, text});
  socket->outbound->try_send(error_code{}, std::move(text));
}

void FakeLobby::State::send_available_models(const std::string& cluster_id) {
  std::map<std::string, json> merged;
  for (const auto& [peer, models] : advertised[cluster_id]) {
    for (const auto& model : models) {
      if (!model.is_object() || !model.contains("name") || !model["name"].is_string()) continue;
      // A name not met before yields a null entry, which the next line turns into a count of 0. If
      // peers a and b each list "m" once, the result is {"name": "m", "_peer_count": 2}; other
      // advertised fields are not carried over.
      json& entry = merged[model["name"].get<std::string>()];
      if (entry.is_null()) entry = {{"name", model["name"]}, {"_peer_count", 0}};
      entry["_peer_count"] = entry["_peer_count"].get<int>() + 1;
    }
  }
  // A held list is not queued for later. The advertised models stay in the state, so the next call
  // after the hold is lifted sends the full current list.
  if (hold_model_lists) return;
  json list = json::array();
  for (auto& [name, entry] : merged) list.push_back(entry);
  const std::string text = json{{"type", "availablemodels"}, {"models", list}}.dump();
  for (auto& socket : sockets_of(cluster_id)) push(socket, text);
}

void FakeLobby::State::socket_closed(const FakeSocket& socket) {
  const std::string& cluster = socket.cluster_id;
  const std::string& peer = socket.peer_id;
  // The closed socket must already be out of `sockets`, or this search would find it and the peer
  // would never count as gone. Another open socket of the same peer in the cluster leaves its
  // models and requests in place.
  if (!sockets_of(cluster, peer).empty()) return;
  // erase returns how many entries it removed, so the list is sent again only when the peer had
  // advertised something.
  if (auto models = advertised.find(cluster); models != advertised.end() && models->second.erase(peer)) {
    send_available_models(cluster);
  }
  for (auto it = connect_requests.begin(); it != connect_requests.end();) {
    const auto& [requester, req_id] = it->first;
    const ConnectRequest& request = it->second;
    if (request.cluster_id != cluster || (request.provider != peer && requester != peer)) {
      ++it;
      continue;
    }
    // Only the loss of a provider is reported. When the requester is the one that left, nobody
    // waits for the answer and the entry is just removed.
    if (request.provider == peer) {
      const std::string text = json{{"type", "connectupdate"},
                                    {"req_id", req_id},
                                    {"model", request.model},
                                    {"status", "failed"},
                                    {"message", "Provider " + peer + " is gone"}}
                                   .dump();
      for (auto& asker : sockets_of(cluster, requester)) push(asker, text);
    }
    // Erased only after the pushes, because `requester`, `req_id` and `request` refer into this
    // entry. The returned iterator replaces the increment.
    it = connect_requests.erase(it);
  }
}

namespace {

// The lobby's answer to one frame of a peer, under the state's lock.
void act_on_frame(FakeLobby::State& state, const std::shared_ptr<FakeSocket>& from, const std::string& text) {
  // Logged before parsing, so malformed frames and unknown types appear in the log as well.
  state.frames.push_back(FakeLobby::Frame{from->peer_id, from->cluster_id, true, text});
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
  const std::string type = message["type"];
  const std::string& cluster = from->cluster_id;
  auto flags_of = [&](const std::string& peer) {
    auto it = state.attestation_flags.find(peer);
    return it == state.attestation_flags.end() ? std::uint64_t{1} : it->second;
  };
  // Searches the sender's cluster only, so a reply to a peer connected solely to another cluster
  // reaches no socket.
  auto to_peer = [&](const std::string& peer, const json& reply) {
    for (auto& socket : state.sockets_of(cluster, peer)) state.push(socket, reply.dump());
  };

  if (type == "updatemodels") {
    // Replaces the peer's whole earlier list: a model left out is withdrawn, and a frame without
    // "models" clears the list.
    state.advertised[cluster][from->peer_id] =
        message.value("models", json::array()).get<std::vector<json>>();
    state.send_available_models(cluster);
  } else if (type == "requestpeerconnect") {
    const std::string req_id = message.value("req_id", "");
    const std::string model = message.value("model", "");
    // A provider is offered the request only while it is connected; the
    // requests for a model go to its connected providers in turn, as a
    // broker spreads its connections.
    std::optional<std::string> gone;
    std::vector<std::string> providers;
    // Goes through the peers in order of peer id, which fixes the order in which providers take
    // turns. The asker is skipped, so it is not offered its own model.
    for (const auto& [peer, models] : state.advertised[cluster]) {
      if (peer == from->peer_id) continue;
      const bool lends = std::any_of(models.begin(), models.end(),
                                     [&](const json& entry) { return entry.value("name", json()) == model; });
      if (!lends) continue;
      if (state.sockets_of(cluster, peer).empty()) {
        // Keeps the first disconnected provider only; its name is used in the failure message when
        // no connected one is found.
        if (!gone) gone = peer;
      } else {
        providers.push_back(peer);
      }
    }
    if (!providers.empty()) {
      // The counter belongs to the cluster and model, and is reduced by the number of providers
      // connected now. With providers a and b, counts 0, 1 and 2 pick a, b and a again.
      const std::string peer = providers[state.offers_of_model[{cluster, model}]++ % providers.size()];
      // Recorded even if the offer is then held, so a provider that leaves before the release
      // still makes socket_closed fail the request.
      state.connect_requests[{from->peer_id, req_id}] =
          FakeLobby::State::ConnectRequest{cluster, model, peer, state.next_connect_order++};
      const json offer = {{"type", "connectoffer"},
                          {"req_id", req_id},
                          {"model", model},
                          {"requested_by", from->peer_id},
                          {"requested_by_attestation_flags", flags_of(from->peer_id)}};
      if (state.hold_connect_offers) {
        state.held_connect_offers.push_back({cluster, peer, offer.dump()});
      } else {
        to_peer(peer, offer);
      }
      return;
    }
    to_peer(from->peer_id,
            {{"type", "connectupdate"},
             {"req_id", req_id},
             {"model", model},
             {"status", "failed"},
             {"message", gone ? "Provider " + *gone + " is gone" : "No provider for model " + model}});
  } else if (type == "respondconnectoffer") {
    const std::string req_id = message.value("req_id", "");
    // end() stands for "none found yet". If a and b both sent req_id "1" to this provider with
    // orders 4 and 7, its first answer settles a's request and its second settles b's.
    auto it = state.connect_requests.end();
    for (auto at = state.connect_requests.begin(); at != state.connect_requests.end(); ++at) {
      const bool answered = at->first.second == req_id && at->second.provider == from->peer_id &&
                            at->second.cluster_id == cluster;
      if (answered && (it == state.connect_requests.end() || at->second.order < it->second.order)) it = at;
    }
    if (it == state.connect_requests.end()) return;
    // An answer without "accept" counts as a rejection.
    const bool accept = message.value("accept", false);
    json update = {{"type", "connectupdate"},
                   {"req_id", req_id},
                   {"model", it->second.model + state.approved_model_tag},
                   {"status", accept ? "approved" : "rejected"}};
    if (accept) {
      update["provider_peer"] = from->peer_id;
      update["provider_attestation_flags"] = flags_of(from->peer_id);
    }
    // Sent before the erase, since the requester's name is read from the entry being removed.
    to_peer(it->first.first, update);
    state.connect_requests.erase(it);
  } else if (type == "route") {
    // Passed on unchanged.
    for (auto& socket : state.sockets_of(cluster, message.value("to", ""))) state.push(socket, text);
  } else if (type == "requestmodelstart") {
    const std::string req_id = message.value("req_id", "");
    // Kept after an answer, so that the later progress reports with this id can still find the
    // requester.
    state.model_start_requests[req_id] = from->peer_id;
    for (auto& socket : state.sockets_of(cluster)) {
      if (socket->peer_id == from->peer_id) continue;
      state.push(socket, json{{"type", "modelstartoffer"},
                              {"req_id", req_id},
                              {"model", message.value("model", "")},
                              {"requested_by", from->peer_id},
                              {"estimated_vram_mb", 4096}}
                             .dump());
    }
  } else if (type == "respondmodelstart" || type == "reportmodelstartprogress") {
    // An unknown id is ignored. The entry is not consumed here, so answers from several providers,
    // and repeated progress reports, all reach the requester.
    auto it = state.model_start_requests.find(message.value("req_id", ""));
    if (it == state.model_start_requests.end()) return;
    json update = {
        {"type", "modelstartupdate"}, {"req_id", it->first}, {"model", ""}, {"provider_peer", from->peer_id}};
    if (type == "respondmodelstart") {
      update["status"] = message.value("accept", false) ? "accepted" : "rejected";
    } else {
      update["status"] = message.value("status", "");
      // Optional fields are copied only when the provider sent them, so the requester can tell a
      // missing value from an empty one.
      if (message.contains("progress_pct")) update["progress_pct"] = message["progress_pct"];
      if (message.contains("message")) update["message"] = message["message"];
    }
    to_peer(it->second, update);
  } else if (type == "reportpeer") {
    const std::string target = message.value("target_peer_id", "");
    // A target not reported before starts at 0. With a threshold of 3, the first two reports are
    // acknowledged with "banned" false, the third and later ones with true.
    const std::uint32_t count = ++state.reports[target];
    const bool banned = count >= state.ban_threshold;
    to_peer(
        from->peer_id,
        {{"type", "peerreportack"}, {"target_peer_id", target}, {"report_count", count}, {"banned", banned}});
    // Announced to the sockets of the reporter's cluster except the target's own, and again on
    // each report past the threshold.
    if (banned) {
      for (auto& socket : state.sockets_of(cluster)) {
        if (socket->peer_id == target) continue;
        state.push(socket, json{{"type", "peerbanned"}, {"peer_id", target}, {"report_count", count}}.dump());
      }
    }
  }
  // updatepeerinfo, reporttokenusage and anything else: logged only.
}

// The registered message, or the reason the upgrade is refused (status, text).
std::variant<json, std::pair<unsigned, std::string>> admit(FakeLobby::State& state, std::string_view target) {
  const auto question = target.find('?');
  const auto query = platform::http::QueryParams::parse(
      question == std::string_view::npos ? "" : target.substr(question + 1));
  const std::string name(query.get("name").value_or(""));
  const std::string cluster_id(query.get("cluster_id").value_or(""));
  const std::string timestamp(query.get("timestamp").value_or(""));
  const std::string signature(query.get("signature").value_or(""));
  // The peer and its proof are checked before the cluster, so a caller who fails the proof gets
  // 401 whether or not the cluster exists; 404 is left for proven peers.
  auto peer = state.peers.find(name);
  if (peer == state.peers.end()) return std::pair(401u, std::string("unknown peer"));
  if (auto error = check_peer_proof(state, name, timestamp, signature, peer->second.public_key_hex)) {
    return std::pair(401u, *error);
  }
  for (const auto& cluster : state.clusters) {
    if (cluster.id != cluster_id) continue;
    json registered = {
        {"type", "registered"}, {"name", name}, {"cluster_id", cluster.id}, {"cluster_name", cluster.name}};
    // Zero flags and an empty ICE list are left out of the message rather than sent as empty
    // values.
    if (cluster.required_attestation_flags != 0)
      registered["required_attestation_flags"] = cluster.required_attestation_flags;
    if (!state.ice_servers.empty()) registered["ice_servers"] = state.ice_servers;
    return registered;
  }
  return std::pair(404u, std::string("cluster not found"));
}

template <typename Stream>
asio::awaitable<void> serve_socket(websocket::stream<Stream> ws, std::shared_ptr<FakeLobby::State> state,
                                   std::shared_ptr<FakeSocket> socket, std::string registered,
                                   std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  // Shared because the `drop` closure holds the stream too, and a FakeSocket pointer handed out by
  // sockets_of can outlive this coroutine.
  auto shared_ws = std::make_shared<websocket::stream<Stream>>(std::move(ws));
  socket->drop = [shared_ws] {
    // Posted to the stream's executor, since the caller may be on another thread while a read or
    // write is pending there. The pending operation then fails, which ends the session.
    asio::post(shared_ws->get_executor(), [shared_ws] {
      error_code ignored;
      beast::get_lowest_layer(*shared_ws).socket().close(ignored);
    });
  };
  // The close request travels through the same channel as the frames, so frames queued earlier are
  // written first. The leading \x01 byte tells the writer it is a command and not text to send.
  socket->close = [outbound = socket->outbound](std::uint16_t code, std::string reason) {
    outbound->try_send(error_code{}, "\x01" + std::to_string(code) + " " + reason);
  };
  // During this wait the socket is not in `sockets` yet, so the peer gets no frames and does not
  // count as connected.
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kUseTuple);
  }
  {
    // Adding the socket and queueing "registered" under one lock makes that message the first
    // frame the peer receives.
    std::lock_guard lock(state->mutex);
    state->sockets[socket->id] = socket;
    state->push(socket, std::move(registered));
  }
  auto reader = [](std::shared_ptr<websocket::stream<Stream>> ws, std::shared_ptr<FakeLobby::State> state,
                   std::shared_ptr<FakeSocket> socket) -> asio::awaitable<void> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kUseTuple);
      if (ec) co_return;
      // Taken after the read and released at the end of the loop body, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(state->mutex);
      act_on_frame(*state, socket, beast::buffers_to_string(buffer.data()));
    }
  };
  auto writer = [](std::shared_ptr<websocket::stream<Stream>> ws,
                   std::shared_ptr<FakeSocket> socket) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, text] = co_await socket->outbound->async_receive(kUseTuple);
      if (ec) co_return;
      // Undoes the encoding made by `close`. For \x01 followed by "1000 bye" the blank is at index
      // 5, so substr(1, 4) gives "1000" and the rest gives "bye".
      if (text.starts_with('\x01')) {
        const auto blank = text.find(' ');
        const auto code = static_cast<std::uint16_t>(std::stoi(text.substr(1, blank - 1)));
        websocket::close_reason reason(static_cast<websocket::close_code>(code), text.substr(blank + 1));
        co_await ws->async_close(reason, kUseTuple);
        co_return;
      }
      ws->text(true);
      auto [write_error, n] = co_await ws->async_write(asio::buffer(text), kUseTuple);
      if (write_error) co_return;
    }
  };
  // Ends when either side returns, after cancelling the other. A failed read, a failed write and a
  // sent close frame thus all lead to the cleanup below.
  co_await (reader(shared_ws, state, socket) || writer(shared_ws, socket));
  {
    std::lock_guard lock(state->mutex);
    // Must come before socket_closed, which looks in `sockets` to see whether the peer has another
    // connection.
    state->sockets.erase(socket->id);
    state->socket_closed(*socket);
  }
  error_code ignored;
  beast::get_lowest_layer(*shared_ws).socket().close(ignored);
}

template <typename Stream>
asio::awaitable<void> relay(Stream front, std::string head, std::uint16_t backend_port) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket back(co_await asio::this_coro::executor);
  const tcp::endpoint backend(asio::ip::address_v4::loopback(), backend_port);
  auto [connect_error] = co_await back.async_connect(backend, kUseTuple);
  if (connect_error) co_return;
  // The read up to the blank line may have taken in bytes beyond it, such as the start of a body,
  // so the whole buffer is forwarded before the pumps copy the rest.
  auto [write_error, written] = co_await asio::async_write(back, asio::buffer(head), kUseTuple);
  if (write_error) co_return;
  auto pump = [](auto& from, auto& to) -> asio::awaitable<void> {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      if (wec) co_return;
    }
  };
  // The end of either direction stops both. Bytes are copied unparsed, so later requests on a
  // kept-alive connection also go to the backend, even one for /ws.
  co_await (pump(front, back) || pump(back, front));
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <typename Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<FakeLobby::State> state,
                                       std::uint16_t backend_port) {
  std::string head;
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, kHeadWait);
    // On expiry the socket is closed, which makes the pending read fail. Cancelling the timer
    // calls this handler with an error, and the stream is then left alone.
    limit.async_wait([&stream](error_code ec) {
      if (!ec) beast::get_lowest_layer(stream).close();
    });
    // A header that does not end within kHeadLimit bytes is an error here, and the connection is
    // dropped without a reply.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head, kHeadLimit), "\r\n\r\n",
                                                   kUseTuple);
    limit.cancel();
    if (ec) co_return;
  }
  // Header names are case-insensitive, so the test runs on a lowercase copy; `head` itself stays
  // as received for the relay and the parser.
  const std::string lowered = lower(head.substr(0, head.find("\r\n\r\n")));
  const bool upgrade =
      lowered.starts_with("get /ws") && lowered.find("upgrade: websocket") != std::string::npos;
  if (!upgrade) {
    co_await relay(std::move(stream), std::move(head), backend_port);
    co_return;
  }
  bhttp::request_parser<bhttp::empty_body> parser;
  error_code parse_error;
  parser.put(asio::buffer(head), parse_error);
  if (parse_error || !parser.is_header_done()) co_return;
  auto request = parser.release();

  FakeLobby::SocketMode mode;
  std::variant<json, std::pair<unsigned, std::string>> admitted;
  std::shared_ptr<FakeSocket> socket;
  std::chrono::milliseconds delay{0};
  {
    // One lock covers the log entry, the mode and the admission, so all three reflect the same
    // moment. The attempt is logged even if it is then refused or left hanging.
    std::lock_guard lock(state->mutex);
    state->log.push_back({"GET", "/ws", std::string(request.target()), "", ""});
    mode = state->socket_mode;
    admitted = admit(*state, request.target());
    delay = state->registered_delay;
    if (mode == FakeLobby::SocketMode::normal && admitted.index() == 0) {
      socket = std::make_shared<FakeSocket>();
      // The id and the count are taken at admission, before the WebSocket handshake, so a
      // handshake that fails has still used them up.
      socket->id = state->next_socket_id++;
      ++state->accepted_sockets;
      const auto query =
          platform::http::QueryParams::parse(request.target().substr(request.target().find('?') + 1));
      socket->peer_id = std::string(query.get("name").value_or(""));
      socket->cluster_id = std::string(query.get("cluster_id").value_or(""));
    }
  }
  // Leaves the client without any answer for kHangFor, then drops the connection.
  if (mode == FakeLobby::SocketMode::hang) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kHangFor);
    co_await timer.async_wait(kUseTuple);
    co_return;
  }
  // In normal mode a null socket means admission failed, so `admitted` holds the status and text
  // that std::get<1> reads.
  if (!socket) {
    auto [status, text] = mode == FakeLobby::SocketMode::refuse
                              ? std::pair(503u, std::string("lobby unavailable"))
                              : std::get<1>(admitted);
    bhttp::response<bhttp::string_body> refusal{static_cast<bhttp::status>(status), request.version()};
    refusal.body() = text;
    refusal.prepare_payload();
    co_await bhttp::async_write(stream, refusal, kUseTuple);
    co_return;
  }
  // Created before serve_socket puts the socket in the shared map, because push uses `outbound`
  // unchecked. It buffers up to 1024 messages; beyond that try_send fails instead of waiting.
  socket->outbound = std::make_shared<asio::experimental::concurrent_channel<void(error_code, std::string)>>(
      stream.get_executor(), 1024);
  websocket::stream<Stream> ws(std::move(stream));
  auto [accept_error] = co_await ws.async_accept(request, kUseTuple);
  if (accept_error) co_return;
  std::string registered = std::get<0>(admitted).dump();
  co_await serve_socket(std::move(ws), state, socket, std::move(registered), delay);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<FakeLobby::State> state,
                                  std::shared_ptr<asio::ssl::context> tls, std::uint16_t backend_port) {
  for (;;) {
    // A strand per connection keeps its coroutines and timers from running at the same time, even
    // when several threads run the executor.
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()), kUseTuple);
    if (ec) co_return;
    const auto executor = socket.get_executor();
    if (tls) {
      // The lambda captures nothing and takes its values as parameters, which are stored in the
      // coroutine frame; captures would die with the temporary lambda.
      platform::runtime::spawn(
          executor, "fake lobby tls connection",
          [](beast::ssl_stream<beast::tcp_stream> stream, std::shared_ptr<FakeLobby::State> state,
             std::uint16_t port) -> asio::awaitable<void> {
            // Limits the handshake only. The deadline is lifted afterwards because
            // serve_connection sets its own timer for the header and a session may then stay idle.
            beast::get_lowest_layer(stream).expires_after(kHeadWait);
            auto [shake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
            beast::get_lowest_layer(stream).expires_never();
            if (shake_error) co_return;
            co_await serve_connection(std::move(stream), std::move(state), port);
          }(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), state,
                                 backend_port));
    } else {
      platform::runtime::spawn(executor, "fake lobby connection",
                               serve_connection(beast::tcp_stream(std::move(socket)), state, backend_port));
    }
  }
}

}  // namespace

void spawn_front_door(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<FakeLobby::State> state,
                      std::shared_ptr<asio::ssl::context> tls, std::uint16_t backend_port) {
  // Fetched first, because the call below moves `acceptor` away and the order in which arguments
  // are evaluated is not fixed.
  const auto executor = acceptor->get_executor();
  platform::runtime::spawn(executor, "fake lobby accept",
                           accept_loop(std::move(acceptor), std::move(state), std::move(tls), backend_port));
}

}  // namespace zurera::test
