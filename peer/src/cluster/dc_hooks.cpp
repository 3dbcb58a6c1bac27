/*
 * Connects the data channels to the shared books: it sends proxy requests and builds the hooks
 * through which channels report messages and closing. A request is entered in the books before
 * anything is sent, so that a reply, a client leaving or a closing channel can find it by cluster
 * and request id. Sealing can suspend, so the entry is looked up again before its frames go out.
 * The hooks share ownership of one DataChannelBooks.
 */
#include "cluster/dc_hooks.hpp"

#include <boost/asio/this_coro.hpp>

#include "cluster/dc_limits.hpp"
#include "cluster/dc_relay.hpp"
#include "cluster/dc_send.hpp"
#include "cluster/dc_service.hpp"
#include "platform/json/uuid.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// Made outside the coroutine (g++ 12 and lambdas made inside one).
ProofMaker proof_maker(ClientConfig config, std::string own_peer_id, std::string room_id) {
  return [config = std::move(config), own_peer_id = std::move(own_peer_id), room_id = std::move(room_id)] {
    // The time is taken when the maker is called, not when it is built, so each proof carries the
    // moment it was made.
    return build_proxy_auth_proof(config, own_peer_id, room_id, proxy_auth_now());
  };
}

// Seals the request for the cluster's room; the frames and the reply's state.
asio::awaitable<Result<SealedDcRequest>> seal_for_room(std::shared_ptr<DataChannelBooks> books,
                                                       std::string room_id, std::string req_id,
                                                       std::string path, const nlohmann::json& body) {
  const ClientConfig config = books->config();
  // Checked before the keys are fetched, so a room this peer has no secret for costs no key
  // lookup.
  if (!room_secret_for(config, room_id)) co_return fail("missing room secret");
  auto keys = co_await road_room_keys(books->road(), room_id);
  if (!keys) co_return fail(keys.error());
  const ProofMaker make_proof = proof_maker(config, books->own_peer_id(), room_id);
  co_return seal_dc_request(keys->pair.public_key, make_proof, req_id, path, room_id, body);
}

// The parameters taken by reference must live until the coroutine ends, which holds because the
// caller awaits it directly; do not spawn it detached.
asio::awaitable<Result<void>> send_sealed(std::shared_ptr<DataChannelBooks> books,
                                          const DataChannelPeer& peer, const std::string& req_id,
                                          const std::string& path, const nlohmann::json& body) {
  auto sealed = co_await seal_for_room(books, peer.cluster_id, req_id, path, body);
  if (!sealed) co_return fail(sealed.error());
  // The request may have ended while it was being sealed, for example because its client left.
  // Then its entry is gone and there is nothing to attach the key to.
  const bool known = books->with_requests(ClusterId(peer.cluster_id), [&](SentDcRequests& table) {
    auto found = table.find(RequestId(req_id));
    if (found == table.end()) return false;
    // Stored before the first frame goes out, because the reply can arrive as soon as the request
    // is sent and needs this key to be opened.
    found->second.reply.sealed = ReplyOpening{sealed->state.session_key, sealed->state.room_id};
    return true;
  });
  // Success, not an error: the request has already ended, and the caller would otherwise report a
  // send failure for it.
  if (!known) co_return Result<void>{};
  const bool whole = sealed->frames.size() == 1;
  if (whole) log_chunked_request_size(req_id, sealed->body_bytes, 1, kDcMessageLimit);
  for (const auto& frame : sealed->frames) {
    auto sent = co_await send_dc_e2ee_message(*peer.channel, frame);
    // The first frame that fails ends the loop, and the frames after it are not sent.
    if (!sent) co_return sent;
  }
  if (!whole) log_chunked_request_size(req_id, sealed->body_bytes, sealed->pieces, sealed->piece_limit);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> send_dc_proxy_request(std::shared_ptr<DataChannelBooks> books, DataChannelPeer peer,
                                            ProxyCommand command) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The own peer id leads the request id and a time-ordered UUID follows the colon.
  const std::string req_id = books->own_peer_id() + ":" + platform::json::Uuid::time_ordered_v7().to_string();
  SentDcRequest request;
  request.channel = peer.channel;
  // Refers into the local request, which is moved into the table below. Do not use it after that
  // move.
  RelayedReply& reply = request.reply;
  reply.req_id = req_id;
  reply.provider = peer.remote_peer_id;
  reply.model = command.model;
  reply.path = command.path;
  reply.network = RoadNetwork::cluster;
  reply.network_id = peer.cluster_id;
  reply.own_peer_id = books->own_peer_id();
  reply.request_bytes = road_body_bytes(command.body);
  reply.asked_stream = asks_stream(reply.path, command.body);
  // Takes the reply out of the command; path and body stay in place because the send below still
  // needs them.
  reply.pump = start_reply_pump(executor, std::move(command.reply), "data-channel reply pump");
  // A separate share of the pump, since the one in the reply moves into the table with the
  // request.
  const std::shared_ptr<ReplyPump> pump = reply.pump;
  // A data channel keeps its frames in order: a reply's pieces come after its header.
  reply.header_first = true;
  start_relay(*books->road(), reply);
  books->with_requests(ClusterId(peer.cluster_id), [&](SentDcRequests& table) {
    table.insert_or_assign(RequestId(req_id), std::move(request));
  });
  // A client that left ends the request (at once when it left while the
  // request waited for its channel: it is not sent then).
  pump->when_client_gone(
      [weak_books = std::weak_ptr<DataChannelBooks>(books), cluster_id = peer.cluster_id, req_id] {
        if (auto held = weak_books.lock()) end_for_gone_client(held, cluster_id, req_id);
      });
  // Asks the table whether the callback has already ended the request; if so, nothing is sent.
  const bool waited_for = books->with_requests(
      ClusterId(peer.cluster_id), [&](SentDcRequests& table) { return table.contains(RequestId(req_id)); });
  if (!waited_for) co_return;

  // This error stands when the peer has no channel, so that case ends through the same failure
  // path as a failed send.
  Result<void> sent = fail("data channel is not open");
  if (peer.channel) {
    if (e2ee_enabled_dc()) {
      sent = co_await send_sealed(books, peer, req_id, command.path, command.body);
    } else {
      sent = co_await send_dc_proxy_request_chunked(*peer.channel, req_id, command.path, command.body);
    }
  }
  // Ends the entry in the books with the reason. For a missing channel the text is "Failed to
  // send: data channel is not open".
  if (!sent) fail_sent_request(books, peer.cluster_id, req_id, "Failed to send: " + sent.error());
}

DataChannelHooks make_data_channel_hooks(std::shared_ptr<DataChannelBooks> books) {
  DataChannelHooks hooks;
  hooks.make_message_handler = [books](const DataChannelPeer& peer) {
    // One service is made for each handler and shared by all messages that handler receives; the
    // closure keeps it alive.
    auto service = std::make_shared<DataChannelService>();
    service->books = books;
    service->cluster_id = peer.cluster_id;
    service->remote_peer_id = peer.remote_peer_id;
    service->role = peer.role;
    service->approved_models = peer.approved_models;
    service->channel = peer.channel;
    return platform::webrtc::DataChannel::MessageHandler([service](platform::webrtc::Message message) {
      return run_data_channel_service(service, std::move(message.data));
    });
  };
  hooks.send_proxy_request = [books](DataChannelPeer peer, ProxyCommand command) {
    return send_dc_proxy_request(books, std::move(peer), std::move(command));
  };
  hooks.channel_closed = [books](const DataChannelPeer& peer, const std::optional<std::string>& error) {
    // Requests are matched by their channel, so without one there is nothing to fail. A close that
    // brings no error uses the standard closing text.
    if (peer.channel)
      fail_channel_requests(books, peer.cluster_id, peer.channel,
                            error.value_or(std::string(kDcChannelClosedText)));
  };
  hooks.providers_behind = [books](const std::string& cluster_id) {
    return books->providers_behind(ClusterId(cluster_id));
  };
  return hooks;
}

// Makes fresh books for the context. Callers that need to reach the same books elsewhere use the
// overload above.
DataChannelHooks make_data_channel_hooks(DataChannelServiceContext context) {
  return make_data_channel_hooks(std::make_shared<DataChannelBooks>(std::move(context)));
}

}  // namespace zurera
