/*
 * Carries one cluster's model requests over direct WebRTC sessions, with the lobby relaying the
 * offers and answers that set them up. An outgoing request uses an open link, waits in a link
 * still being offered, or makes a new link and offer; an incoming offer passes a row of checks
 * before it is answered. `links_` holds the offered links with their waiting requests, `table_`
 * the sessions by peer and direction, and `approved_models_` what a peer may ask of this one.
 * Other tasks can change these during a co_await, so code that resumes looks its link or session
 * up again and compares pointers before acting on it.
 */
#include "webrtc/peer_sessions.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lobby_session/advertisement.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/message_handler.hpp"
#include "lobby_session/session_loop.hpp"
#include "p2p_protocol/data_channel_message.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/spawn.hpp"
#include "tx_db/blocked_peers.hpp"
#include "webrtc/rtc_ice_servers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using nlohmann::json;
using platform::webrtc::DataChannel;
using platform::webrtc::SdpType;
using platform::webrtc::SessionDescription;

namespace {

// The timer runs on the awaiting coroutine's own executor, so the wait suspends that coroutine and
// blocks no thread. With `use_awaitable` a failed wait throws, unlike the `as_tuple` wait in
// `wait_for_channel`.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes the command by reference, so the caller must keep it alive until the co_await is done. The
// result of the send is dropped: a reply that cannot be delivered leaves nothing more to do here.
asio::awaitable<void> reply_error(const ProxyCommand& command, std::string text) {
  auto item = ProxyReplyItem::error(std::move(text));
  (void)co_await command.reply.send(std::move(item));
}

// Serialized once, on first use, and then shared: `attach_channel` gives this text to the
// heartbeat and `message_handler` compares incoming messages with it, so both sides of the
// comparison come from the same serializer.
const std::string& ping_text() {
  static const std::string text = serialize_data_channel_message(DataChannelMessage{Ping{}});
  return text;
}

const std::string& pong_text() {
  static const std::string text = serialize_data_channel_message(DataChannelMessage{Pong{}});
  return text;
}

// Holds the channel weakly until the task runs, so a pending answer does not keep a dropped
// channel alive; when it is gone there is nobody to answer.
asio::awaitable<void> answer_ping(std::weak_ptr<DataChannel> weak) {
  auto channel = weak.lock();
  if (!channel) co_return;
  // A copy, because the send is handed a string to consume and the shared text must stay intact.
  std::string pong = pong_text();
  (void)co_await channel->send(std::move(pong));
}

// The message handler has to return a task even for a message that needs no work.
asio::awaitable<void> nothing() {
  co_return;
}

// A missing key and a value that is not text both give an empty string, where a plain `get` would
// throw on the wrong type. The caller cannot tell the two cases from an empty text.
std::string text_member(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::string kEndedText = "the lobby session has ended";

// A free coroutine that owns `self` by value, so its frame keeps the sessions alive until the
// close is finished. The watch's hook can then be a plain lambda that just returns this task, with
// no capture read after the lambda has returned. A null `self` means the sessions are already
// gone, and the task ends at once.
asio::awaitable<void> end_offered_session_of(std::shared_ptr<ClusterPeerSessions> self, std::string peer_id,
                                             std::string error) {
  if (self) co_await self->end_offered_session(std::move(peer_id), std::move(error));
}

std::string channel_closed_text(const std::string& peer_id) {
  return "Failed to send: the data channel to " + peer_id + " closed";
}

// Owns the commands and the text, because it is spawned and outlives its caller. The replies go
// out one after another, in the order the requests were queued.
asio::awaitable<void> reply_errors(std::vector<ProxyCommand> commands, std::string text) {
  for (const auto& command : commands) co_await reply_error(command, text);
}

}  // namespace

// The context and the cluster id are copied out of the lobby session, since `lobby_` is locked
// anew at each use and may by then give nothing. `watch_` stays empty here: its hooks need a weak
// pointer to this object, which does not exist before the constructor has returned.
ClusterPeerSessions::ClusterPeerSessions(const std::shared_ptr<LobbySession>& lobby,
                                         asio::any_io_executor executor, DataChannelHooks hooks,
                                         PeerSessionSettings settings)
    : lobby_(lobby),
      context_(lobby->context),
      cluster_id_(lobby->cluster_id),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      settings_(settings),
      table_(lobby->cluster_id, lobby->context->connections, {}) {}

// Builds the sessions in two steps: first the object, then the callbacks that hold it weakly. An
// object made without this function has no `watch_`, which `open_provider_for`, `models_listed`
// and `send_proxy_request` use without a null check.
std::shared_ptr<ClusterPeerSessions> ClusterPeerSessions::create(
    const std::shared_ptr<LobbySession>& lobby, asio::any_io_executor executor, DataChannelHooks hooks,
    PeerSessionSettings settings, std::function<void(const std::string&)> forget_peer) {
  // A cluster's sessions come soon: what they share is made now, off the request's road.
  platform::webrtc::PeerConnection::prepare();
  auto sessions =
      std::make_shared<ClusterPeerSessions>(lobby, std::move(executor), std::move(hooks), settings);
  sessions->table_.forget_peer = std::move(forget_peer);
  // The table is a member of the sessions, so a strong pointer in its callback would make the
  // object own itself and it would not be freed.
  sessions->table_.set_connections_changed([weak = std::weak_ptr<ClusterPeerSessions>(sessions)] {
    if (auto self = weak.lock()) self->connections_changed();
  });
  FriendWatch::Hooks watch_hooks;
  // Needs both the link and the session's channel to be open. The two can differ for a while: when
  // a channel closes, the link stays in the map until the spawned close removes it, and in that
  // gap the watch gets no channel.
  watch_hooks.channel_of = [weak = std::weak_ptr<ClusterPeerSessions>(sessions)](const std::string& peer_id) {
    auto self = weak.lock();
    // Without a link the state is an empty optional, which compares unequal to `open`, so that
    // case needs no test of its own.
    const bool open = self && self->offered_link_state(peer_id) == OfferedLink::State::open;
    auto session = open ? self->table_.find(peer_id, kOfferingDirection) : nullptr;
    return session && session_data_channel_open(*session) ? session->data_channel : nullptr;
  };
  watch_hooks.end_session = [weak = std::weak_ptr<ClusterPeerSessions>(sessions)](std::string peer_id,
                                                                                  std::string error) {
    return end_offered_session_of(weak.lock(), std::move(peer_id), std::move(error));
  };
  sessions->watch_ = std::make_shared<FriendWatch>(sessions->executor_, std::move(watch_hooks));
  return sessions;
}

// Picks the friend that can take a request for the model without a new approval; an empty result
// sends the caller to the lobby. Say A's session opened before B's. If neither ranks behind, A is
// chosen; if A does, B is. If both do and no session is being offered for the model, the lobby's
// count decides: with 3 providers listed the result is empty, with 2 it is whichever of A and B
// has the older trouble.
std::optional<std::string> ClusterPeerSessions::open_provider_for(const std::string& model) const {
  if (closed_) return std::nullopt;
  std::vector<std::string> open;
  std::vector<std::string> offering;
  for (const auto& [peer_id, link] : links_) {
    // A friend in doubt is not taken at its word: the request asks the lobby.
    if (!link->models.contains(model) || watch_->in_doubt(peer_id)) continue;
    if (link->state == OfferedLink::State::open &&
        table_.has_open_peer_session(peer_id, kOfferingDirection)) {
      // A session silent past its heartbeat's answer is in doubt as well.
      const auto session = table_.find(peer_id, kOfferingDirection);
      // Left out of both lists, so a silent friend neither takes the request nor counts as an open
      // provider in the comparison with the lobby's list below.
      if (session && session->data_channel && silent_past_answer(*session->data_channel)) continue;
      open.push_back(peer_id);
    } else if (link->state == OfferedLink::State::offering) {
      offering.push_back(peer_id);
    }
  }
  // A link still being offered is not enough by itself: with no open session the lobby is asked,
  // even when `offering` holds friends.
  if (open.empty()) return std::nullopt;
  // The friend whose session opened first is the one the lobby gave this
  // peer first: it keeps the requests unless it ranks behind, and takes them
  // back once it no longer does (the others were passed its requests only
  // meanwhile), so the lobby's spread of consumers holds.
  const auto opened_at = [&](const std::string& peer_id) {
    const auto session = table_.find(peer_id, kOfferingDirection);
    // A session without an opening time gets the latest possible one, so it sorts behind those
    // whose time is known. The sort is stable, so equal times keep the order in which the links
    // were visited.
    return session && session->channel_opened_at ? *session->channel_opened_at
                                                 : std::chrono::steady_clock::time_point::max();
  };
  std::stable_sort(open.begin(), open.end(),
                   [&](const std::string& a, const std::string& b) { return opened_at(a) < opened_at(b); });
  // Friend to the time of its trouble. Without the hook the map stays empty, nobody ranks behind,
  // and the friend whose session opened first is taken.
  std::map<std::string, std::chrono::steady_clock::time_point> behind;
  if (hooks_.providers_behind) behind = hooks_.providers_behind(cluster_id_);
  const auto ahead = [&](const std::string& peer_id) { return !behind.contains(peer_id); };
  if (auto found = std::find_if(open.begin(), open.end(), ahead); found != open.end()) return *found;
  // Every friend with an open session for the model ranks behind: a friend
  // whose session for it is being offered takes the request (it waits for
  // the channel), else the lobby is asked while it lists another provider.
  if (auto found = std::find_if(offering.begin(), offering.end(), ahead); found != offering.end())
    return *found;
  // More providers listed than open sessions counted means the lobby may know one this peer is not
  // using: 3 listed with 2 open asks the lobby, 2 listed with 2 open goes on to choose among the
  // friends at hand.
  if (watch_->providers_listed(model) > open.size()) return std::nullopt;
  // Of the friends behind, the one whose trouble is oldest: one that has just
  // failed is never chosen before one whose failure is older.
  return *std::min_element(open.begin(), open.end(), [&](const std::string& a, const std::string& b) {
    // `at` cannot throw here: this point is reached when the search above found nobody in `open`
    // that is missing from `behind`.
    return behind.at(a) < behind.at(b);
  });
}

// The limit is one and a half heartbeat intervals, the exact value included. With an interval of
// 20 s a channel counts as silent from 30 s on: one ping was due by then, and its answer has had
// 10 s to arrive.
bool ClusterPeerSessions::silent_past_answer(const DataChannel& channel) const {
  return channel.silence() >= settings_.heartbeat_interval + settings_.heartbeat_interval / 2;
}

std::optional<OfferedLink::State> ClusterPeerSessions::offered_link_state(const std::string& peer_id) const {
  auto found = links_.find(peer_id);
  if (found == links_.end()) return std::nullopt;
  return found->second->state;
}

// Makes the set on first use and hands out the same object afterwards. The channels this peer
// serves hold that object too (see `attach_channel`), so a model added later reaches a channel
// already open, and clearing the set withdraws the approvals there. For that reason the set must
// be cleared in place, not replaced by a new one.
std::shared_ptr<ApprovedModels> ClusterPeerSessions::approvals_of(const std::string& peer_id) {
  auto& approvals = approved_models_[peer_id];
  if (!approvals) approvals = std::make_shared<ApprovedModels>();
  return approvals;
}

// Later routes and offers go through the new lobby session, while links, sessions and approvals
// stay as they are. The cluster id and the context are not taken over, so the new session has to
// belong to the same cluster.
void ClusterPeerSessions::adopt(const std::shared_ptr<LobbySession>& lobby) {
  lobby_ = lobby;
}

// The snapshot also holds friends whose link is still being offered; for these the watch's
// `channel_of` hook gives no channel.
void ClusterPeerSessions::models_listed(const std::vector<json>& models) {
  if (closed_) return;
  BorrowedModels borrowed;
  for (const auto& [peer_id, link] : links_) borrowed.emplace(peer_id, link->models);
  watch_->listed(models, borrowed);
}

// Ignored after the end, because `close_all` has cleared the approvals and a late one would grant
// a model again.
void ClusterPeerSessions::approve_model(const std::string& requester, const std::string& model) {
  if (!closed_) approvals_of(requester)->add(model);
}

// Looks the peer up without `approvals_of`, so asking about an unknown peer adds no entry for it.
bool ClusterPeerSessions::approved(const std::string& peer_id, const std::string& model) const {
  auto found = approved_models_.find(peer_id);
  return found != approved_models_.end() && found->second->contains(model);
}

// ---- channels -------------------------------------------------------------

DataChannel::MessageHandler ClusterPeerSessions::message_handler(const DataChannelPeer& peer) {
  DataChannel::MessageHandler service;
  if (hooks_.make_message_handler) service = hooks_.make_message_handler(peer);
  // The channel answers the heartbeat's pings as they arrive; one that came
  // before the handlers were in place is answered here. Neither reaches the service.
  std::weak_ptr<DataChannel> weak = peer.channel;
  // A plain lambda that picks a coroutine and returns its task. The tasks get what they need as
  // arguments, so they do not depend on this lambda's captures.
  return [service = std::move(service), weak](platform::webrtc::Message message) -> asio::awaitable<void> {
    // The whole text has to match: a ping serialized differently, or one sent as binary, goes on
    // to the service like other messages.
    if (!message.binary && message.data == ping_text()) return answer_ping(weak);
    if (!message.binary && message.data == pong_text()) return nothing();
    // Without a service the message is dropped, but the heartbeat above still works.
    if (!service) return nothing();
    return service(std::move(message));
  };
}

// Gives a channel its handlers and starts it. The role and the approved models must be set in
// `peer` before `message_handler` is called, because the service's handler is made from `peer` as
// it is at that moment. The open and close handlers are stored in the channel itself, so they
// refer to it weakly; a strong pointer would keep the channel alive through its own handlers.
void ClusterPeerSessions::attach_channel(const std::string& peer_id,
                                         const std::shared_ptr<DataChannel>& channel, DataChannelRole role) {
  DataChannelPeer peer{cluster_id_, peer_id, channel, role};
  // A provider serves only the models it approved the peer's connections for.
  if (role == DataChannelRole::provider) peer.approved_models = approvals_of(peer_id);
  DataChannel::Handlers handlers;
  std::weak_ptr<ClusterPeerSessions> weak_self = weak_from_this();
  std::weak_ptr<DataChannel> weak_channel = channel;
  handlers.on_open = [weak_self, peer_id, weak_channel, label = channel->label()] {
    console::out("");
    console::out("🚀 WebRTC Data Channel Open! (" + label + ")");
    auto self = weak_self.lock();
    auto opened = weak_channel.lock();
    if (self && opened) self->on_channel_open(peer_id, opened.get());
  };
  handlers.on_message = message_handler(peer);
  handlers.on_close = [weak_self, peer_id, weak_channel](const std::string& reason) {
    auto self = weak_self.lock();
    auto closed = weak_channel.lock();
    if (self && closed) self->on_channel_closed(peer_id, closed, reason);
  };
  handlers.heartbeat = platform::webrtc::Heartbeat{ping_text(), settings_.heartbeat_interval,
                                                   settings_.heartbeat_timeout, pong_text()};
  channel->start(std::move(handlers));
}

// Finds the session that holds this very channel. One that has been replaced, or whose session is
// no longer in the table, has no side and changes nothing, so a late event cannot mark another
// session as open.
void ClusterPeerSessions::on_channel_open(const std::string& peer_id, const DataChannel* channel) {
  auto side = table_.side_of(peer_id, channel);
  if (!side) return;
  auto session = table_.find(peer_id, *side);
  // Set before `link_opened` runs, which passes this time on to the waiting requests:
  // `hand_to_service` measures the pause from it.
  session->channel_opened_at = std::chrono::steady_clock::now();
  table_.set_data_channel_open(peer_id, *side, true);
  // Requests wait in a link, and only an offered session has one. On the answering side there is
  // nothing to release.
  if (*side == kOfferingDirection) link_opened(peer_id, *session);
}

// Moves the link from offering to open and releases its waiting requests. A link that has been
// taken away or is already open is left alone, so a repeated open event sends nothing twice.
void ClusterPeerSessions::link_opened(const std::string& peer_id, const WebRtcPeerSession& session) {
  auto found = links_.find(peer_id);
  if (found == links_.end() || found->second->state != OfferedLink::State::offering) return;
  OfferedLink& link = *found->second;
  link.state = OfferedLink::State::open;
  // Wakes `wait_for_channel`. The state was changed first, so it finds the link no longer offering
  // and ends without reporting a time-out.
  link.channel_wait->cancel();
  // Each waiting request on a task of its own: they go out together, after the channel's pause.
  for (auto& command : std::exchange(link.waiters, {})) {
    console::out("✅ Data channel to " + peer_id + " is now OPEN! Sending delayed proxy request...");
    platform::runtime::spawn(executor_, "delayed WebRTC proxy request",
                             send_waiter(shared_from_this(), peer_id, session.data_channel,
                                         session.channel_opened_at, std::move(command)));
  }
}

namespace {

// A member coroutine holds just the bare `this`. This wrapper owns a shared pointer in its frame,
// which keeps the sessions alive while the spawned refresh runs.
asio::awaitable<void> run_connection_list_refresh(std::shared_ptr<ClusterPeerSessions> self) {
  co_await self->refresh_connection_list();
}

}  // namespace

// Merges bursts of changes: the first one spawns a refresh, and those that arrive while it runs
// merely set a flag. Five changes during one rebuild lead to one more rebuild, not five.
void ClusterPeerSessions::connections_changed() {
  // The cluster's row counts its sessions; the live-connection list shows them.
  rebuild_cluster_statuses(*context_);
  if (!context_->refresh_connections) return;
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  // Set before the task is spawned, so a change that comes before the task has started does not
  // spawn a second one.
  refreshing_ = true;
  platform::runtime::spawn(executor_, "cluster connection list",
                           run_connection_list_refresh(shared_from_this()));
}

asio::awaitable<void> ClusterPeerSessions::refresh_connection_list() {
  // One rebuild at a time; changes made while it runs are taken by one more.
  do {
    // Cleared before the rebuild, not after it. A change made during the rebuild sets the flag
    // again and the loop goes round; clearing it afterwards would lose that change.
    refresh_again_ = false;
    // A copy, so the function stays alive during the co_await even if the context's own is
    // replaced meanwhile.
    auto refresh = context_->refresh_connections;
    co_await refresh();
  } while (refresh_again_);
  // Nothing suspends between the loop's last test and this line, so on the serial executor no
  // change can slip in between and be left without a refresh.
  refreshing_ = false;
}

namespace {

// Owns the sessions for the length of the spawned close, as `run_connection_list_refresh` does for
// the refresh.
asio::awaitable<void> close_session_of(std::shared_ptr<ClusterPeerSessions> self, std::string peer_id,
                                       std::uint8_t side) {
  co_await self->close_session(std::move(peer_id), side);
}

}  // namespace

// Tells the service first, before the table is asked, so requests in flight on a channel that was
// already replaced or removed hear of its end too. The session is closed only if it still holds
// this channel; otherwise an old channel's late close would take down its successor.
void ClusterPeerSessions::on_channel_closed(const std::string& peer_id,
                                            const std::shared_ptr<DataChannel>& channel,
                                            const std::string& reason) {
  if (hooks_.channel_closed)
    hooks_.channel_closed(DataChannelPeer{cluster_id_, peer_id, channel}, std::nullopt);
  const auto side = table_.side_of(peer_id, channel.get());
  if (!side) return;
  // A session whose channel is gone carries nothing more: it goes, so the
  // next request offers a new one.
  console::out("🔌 Data channel to " + peer_id + " closed (" + reason + ")");
  // Marked at once, because the session itself goes later in a spawned task: this handler is a
  // plain function and cannot await the close.
  table_.set_data_channel_open(peer_id, *side, false);
  platform::runtime::spawn(executor_, "close WebRTC session",
                           close_session_of(shared_from_this(), peer_id, *side));
}

// ---- routes -----------------------------------------------------------------

asio::awaitable<Result<void>> ClusterPeerSessions::send_route(const std::string& to, json payload) {
  // The strong pointer lives to the end of the coroutine, so the lobby session cannot vanish while
  // the message is being sent through it.
  auto lobby = lobby_.lock();
  if (!lobby) co_return fail(kEndedText);
  std::string from = lobby->own_name.with([](std::string& name) { return name; });
  const ProtocolMessage message{ProtocolMessage::Route{to, std::move(from), std::move(payload)}};
  co_return co_await send_lobby_message(*lobby, message);
}

// A payload that is not an object, or has no known `sdp_type`, is ignored and counts as success: a
// route meant for something else is no failure of the session layer.
asio::awaitable<Result<void>> ClusterPeerSessions::handle_route(ProtocolMessage::Route route) {
  if (!route.payload.is_object()) co_return Result<void>();
  auto type = route.payload.find("sdp_type");
  if (type == route.payload.end() || !type->is_string()) co_return Result<void>();
  if (*type == "offer") co_return co_await answer_offer(std::move(route.from), std::move(route.payload));
  if (*type == "answer") co_return co_await apply_answer(std::move(route.from), std::move(route.payload));
  co_return Result<void>();
}

// Runs the checks, then answers and keeps the session if the negotiation succeeds. A refused offer
// is logged and returns success, and no answer is sent, so the other side is not told of the
// refusal. A failed result comes from building or negotiating the connection.
asio::awaitable<Result<void>> ClusterPeerSessions::answer_offer(std::string from, json payload) {
  auto lobby = lobby_.lock();
  if (!lobby || closed_) co_return Result<void>();
  if (!payload_matches_room(payload, cluster_id_)) {
    console::out("⚠️ Rejected offer from '" + from + "' — room_id mismatch");
    co_return Result<void>();
  }
  // `from` is needed again after the lookup, so a copy is given away.
  std::string looked_up = from;
  auto blocked = co_await tx_db_is_peer_blocked(lobby->context->tx_db, std::move(looked_up));
  if (blocked && *blocked) {
    console::out("🚫 Rejected offer from '" + from + "' — peer is blocked");
    co_return Result<void>();
  }
  if (!cluster_accepting_jobs(*lobby)) {
    console::out("🛠️ Rejected offer from '" + from + "' — maintenance mode (room: " + cluster_id_ + ")");
    co_return Result<void>();
  }
  // A peer without an entry gets 0, that is no flag set. The test below then refuses it unless the
  // configuration allows unattested peers.
  const std::uint64_t flags = lobby->peer_attestation.with([&](auto& table) -> std::uint64_t {
    auto found = table.find(from);
    return found == table.end() ? 0 : found->second;
  });
  const bool unattested_ok =
      lobby->context->config->read([](const ClientConfig& c) { return c.allow_unattested_peers; });
  if (!unattested_ok && (flags & kAttestedBuild) == 0) {
    console::out("🛡️ Rejected offer from '" + from + "' — requester is not attested");
    co_return Result<void>();
  }
  auto req = payload.find("connect_req_id");
  if (req == payload.end() || !req->is_string()) {
    console::out("🚫 Rejected offer from '" + from + "' — missing connect_req_id");
    co_return Result<void>();
  }
  // Done after the other checks, so an offer refused for another reason leaves the allowance
  // unused. The model comes from this peer's own table, looked up by the request id together with
  // the sender; nothing in the payload can name a different one.
  auto model = lobby->connect_allowances.with(
      [&](ConnectAllowanceTable& table) { return table.consume(req->get<std::string>(), from); });
  if (!model) {
    console::out("🚫 Rejected offer from '" + from + "' — invalid or expired connect allowance");
    co_return Result<void>();
  }
  // Added before the channel exists, so the approval is in place when `attach_channel` passes the
  // set to the service.
  approvals_of(from)->add(*model);
  const std::string sdp = text_member(payload, "sdp");
  console::out("");
  console::out("📩 Received incoming WebRTC session offer from '" + from + "'!");

  auto servers = lobby->ice_servers.with([](std::vector<IceServerConfig>& list) { return list; });
  auto created = create_peer_connection(executor_, servers, "session from " + from);
  if (!created) co_return fail(created.error());
  auto connection = *created;
  // Entered in the table before the negotiation starts, so a close that comes during it finds the
  // session, and the failure path below can tell whether it is still the current one.
  auto session = std::make_shared<WebRtcPeerSession>();
  session->peer_connection = connection;
  // A session this peer answered before is replaced (and closed); one it
  // offered to the same peer, to borrow from it, stays.
  table_.insert(from, kAnsweringDirection, session);
  table_.register_peer_session(from, flags, kAnsweringDirection);

  std::weak_ptr<ClusterPeerSessions> weak_self = weak_from_this();
  // The session owns the connection and the connection stores the callback, so a strong pointer to
  // the session here would be a cycle.
  std::weak_ptr<WebRtcPeerSession> weak_session = session;
  connection->on_data_channel([weak_self, weak_session, from](std::shared_ptr<DataChannel> channel) {
    console::out("");
    console::out("🚀 Dynamic Data Channel successfully mapped: '" + channel->label() + "'");
    auto self = weak_self.lock();
    auto held = weak_session.lock();
    if (!self || !held) return;
    // A second channel replaces the first.
    held->data_channel = channel;
    // The session already holds the channel at this point. `on_channel_open` matches a channel to
    // its session, and one attached before it was stored would be ignored when it opens.
    self->attach_channel(from, channel, DataChannelRole::provider);
  });

  // A failure past this point takes the session down with it.
  auto negotiated = [&]() -> asio::awaitable<Result<void>> {
    SessionDescription offer{SdpType::offer, sdp};
    auto remote = co_await connection->set_remote_description(std::move(offer));
    if (!remote) co_return remote;
    auto answer = co_await connection->create_answer();
    if (!answer) co_return fail(answer.error());
    auto local = co_await connection->set_local_description(*answer);
    if (!local) co_return local;
    // Candidates are not sent separately: `handle_route` knows offers and answers only. The
    // description is therefore read once gathering is complete, so that it carries them; read
    // earlier, it could lack addresses the other side needs.
    co_await connection->gathering_complete();
    auto described = connection->local_description();
    if (!described) co_return fail("no local description after the answer");
    json reply = json::object();
    reply["cluster_id"] = cluster_id_;
    reply["sdp"] = described->sdp;
    reply["sdp_type"] = "answer";
    co_return co_await send_route(from, std::move(reply));
  };
  // The coroutine reads the lambda's captures for as long as it runs, so the lambda has to be a
  // named local that outlives the co_await.
  auto negotiation = negotiated();
  auto done = co_await std::move(negotiation);
  if (!done) {
    // A newer offer from the same peer may have replaced this session during the negotiation.
    // `close_session` goes by peer and side, so without the comparison it would close the newer
    // session.
    if (table_.find(from, kAnsweringDirection) == session) co_await close_session(from, kAnsweringDirection);
    co_return done;
  }
  platform::runtime::spawn(executor_, "answered WebRTC session watch",
                           drop_if_never_opened(shared_from_this(), from, session));
  co_return Result<void>();
}

// Closes an answered session whose channel did not open within the bound, which would otherwise
// stay in the table. `keep` is not read, but it holds the object that `this` points to while the
// task sleeps; `send_waiter` and `wait_for_channel` take one for the same reason.
asio::awaitable<void> ClusterPeerSessions::drop_if_never_opened(std::shared_ptr<ClusterPeerSessions> keep,
                                                                std::string peer_id,
                                                                std::shared_ptr<WebRtcPeerSession> session) {
  (void)keep;
  // Only a weak pointer is kept through the pause, so a session closed meanwhile can be freed at
  // once.
  std::weak_ptr<WebRtcPeerSession> weak = session;
  session.reset();
  co_await pause(settings_.answered_channel_bound);
  auto held = weak.lock();
  // Leaves things alone if the session is gone, was replaced by a newer one from the same peer, or
  // has its channel open.
  if (!held || closed_ || table_.find(peer_id, kAnsweringDirection) != held ||
      session_data_channel_open(*held)) {
    co_return;
  }
  console::out("⌛ WebRTC session with " + peer_id + " never opened its channel; closing it");
  co_await close_session(std::move(peer_id), kAnsweringDirection);
}

asio::awaitable<Result<void>> ClusterPeerSessions::apply_answer(std::string from, json payload) {
  if (!payload_matches_room(payload, cluster_id_)) {
    console::out("⚠️ Rejected answer from '" + from + "' — room_id mismatch");
    co_return Result<void>();
  }
  const std::string sdp = text_member(payload, "sdp");
  console::out("");
  console::out("📡 Handle answer response from: '" + from + "'");
  // An answer completes a session this peer offered.
  auto session = table_.find(from, kOfferingDirection);
  // An answer that matches no offered session, for instance one that arrives after the link timed
  // out, is ignored.
  if (!session) co_return Result<void>();
  // A shared pointer of its own keeps the connection alive during the co_await, even if the
  // session is removed meanwhile. If the answer cannot be applied the link stays as it is, and
  // `wait_for_channel` ends it at its bound.
  auto connection = session->peer_connection;
  SessionDescription answer{SdpType::answer, sdp};
  co_return co_await connection->set_remote_description(std::move(answer));
}

// ---- offering -------------------------------------------------------------

asio::awaitable<Result<void>> ClusterPeerSessions::open_direct_session(std::string peer_id,
                                                                       std::string connect_req_id,
                                                                       std::uint64_t attestation_flags,
                                                                       std::shared_ptr<OfferedLink> link) {
  // Makes the connection, sends the offer and enters the session in the table. `link` is the one
  // the caller put in `links_`; comparing it after the offer shows whether this session is still
  // wanted.
  auto lobby = lobby_.lock();
  if (!lobby || closed_) co_return fail(kEndedText);
  console::out("🔌 Creating direct WebRTC session link targeting: " + peer_id);
  auto servers = lobby->ice_servers.with([](std::vector<IceServerConfig>& list) { return list; });
  // Let go before the negotiation, so a slow one does not keep an ended lobby session alive.
  // `send_route` locks the pointer again, and so uses a lobby session adopted in the meantime.
  lobby.reset();
  auto created = create_peer_connection(executor_, servers, "session to " + peer_id);
  if (!created) co_return fail(created.error());
  auto connection = *created;
  std::shared_ptr<DataChannel> channel;
  auto offered = [&]() -> asio::awaitable<Result<void>> {
    // The channel has to exist before the offer is created, because an offer describes what the
    // connection holds at that time; without a channel it would have no data section to negotiate.
    auto made = connection->create_data_channel(kSecureChatLabel);
    if (!made) co_return fail(made.error());
    channel = *made;
    attach_channel(peer_id, channel, DataChannelRole::consumer);
    console::out("📝 Generating SDP offer for peer: " + peer_id);
    auto offer = co_await connection->create_offer();
    if (!offer) co_return fail(offer.error());
    auto local = co_await connection->set_local_description(*offer);
    if (!local) co_return local;
    co_await connection->gathering_complete();
    auto described = connection->local_description();
    if (!described) co_return fail("no local description after the offer");
    json payload = json::object();
    payload["cluster_id"] = cluster_id_;
    payload["connect_req_id"] = connect_req_id;
    payload["sdp"] = described->sdp;
    payload["sdp_type"] = "offer";
    console::out("📤 Sending SDP offer via WebSocket to: " + peer_id);
    co_return co_await send_route(peer_id, std::move(payload));
  };
  auto offering = offered();
  auto sent = co_await std::move(offering);
  auto current = links_.find(peer_id);
  // The link may have been ended during the offer, and another request may have made a new one for
  // the same friend. The peer id alone would match that one as well, so the pointers are compared.
  const bool wanted = current != links_.end() && current->second == link;
  if (!sent || closed_ || !wanted) {
    // Nothing of it was entered: the peer connection goes with its channel.
    co_await connection->close();
    // The offer's own error goes first, as it says more than the general text for an ended cluster
    // or link.
    if (!sent) co_return sent;
    co_return fail(closed_ ? kEndedText : "the session to " + peer_id + " was closed while it was offered");
  }
  // Nothing suspends between the check of the link and the insert below, so the session enters the
  // table while its link is still the current one.
  auto session = std::make_shared<WebRtcPeerSession>();
  session->peer_connection = connection;
  session->data_channel = channel;
  table_.insert(peer_id, kOfferingDirection, session);  // a session it replaces is closed
  table_.register_peer_session(peer_id, attestation_flags, kOfferingDirection);
  co_return Result<void>();
}

// ---- requests -------------------------------------------------------------

asio::awaitable<Result<void>> ClusterPeerSessions::send_proxy_request(
    ProxyCommand command, std::string peer_id, std::optional<std::string> connect_req_id,
    std::uint64_t attestation_flags) {
  // A friend being asked whether it is still there gets no request before its answer.
  co_await watch_->settled(peer_id);
  // Tested after the wait, because `close_all` may have run during it. The error goes to the
  // requester through the command's reply; the returned result stays a success, as the request has
  // been dealt with.
  if (closed_) {
    std::string text = kEndedText;
    co_await reply_error(command, std::move(text));
    co_return Result<void>();
  }
  // Only a session this peer offered carries its requests: at the answering
  // end of a session the other peer asks and this one serves, so a session
  // the peer opened to borrow from this one is never reused the other way.
  constexpr std::uint8_t kOwn = kOfferingDirection;
  // A link whose channel is gone (its close is on the way), or whose
  // connection went down before the channel opened, carries nothing more:
  // it goes, and its waiting requests wait for the next one.
  std::vector<ProxyCommand> carried;
  if (auto found = links_.find(peer_id); found != links_.end()) {
    auto session = table_.find(peer_id, kOwn);
    const bool open = session && session_data_channel_open(*session);
    // Matters while the link is still offering: an unopened channel is normal then, and only a
    // connection that went down shows that it will not open. An open link is judged by its channel
    // alone.
    const bool down = session && !open && peer_connection_is_down(*session->peer_connection);
    if (down || (found->second->state == OfferedLink::State::open && !open)) {
      console::out("♻️ Removing stale WebRTC session with " + peer_id);
      carried = take_link(peer_id);
      co_await table_.close_session(peer_id, kOwn);
    }
  }
  // Searched again, as the block above may have removed the link, and another request may have
  // made a new one while the close was awaited.
  if (auto found = links_.find(peer_id); found != links_.end()) {
    OfferedLink& link = *found->second;
    // The provider approved this session's requests for the model: the next
    // request for it goes there without asking the lobby.
    if (connect_req_id) link.models.insert(command.model);
    if (link.state == OfferedLink::State::open) {
      auto session = table_.find(peer_id, kOwn);
      // A channel that went silent past its heartbeat's answer may be dead:
      // the request waits until the friend is heard again rather than go
      // where nothing may read it. Once the channel closes for its silence,
      // the request offers the friend a new session, as any request that
      // finds its link's channel gone does.
      if (auto channel = session->data_channel; channel && silent_past_answer(*channel)) {
        console::out("⏳ Data channel to " + peer_id + " has been silent for " +
                     platform::core::seconds_text(channel->silence()) +
                     "; the request waits until the friend is heard again or the channel closes");
        const bool heard = co_await channel->probe(settings_.heartbeat_timeout);
        if (!heard) {
          // Closed for its silence meanwhile, or about to be.
          if (data_channel_is_open(*channel)) {
            // Read before the close, so the reason given to the close handler states how long the
            // channel had really been silent.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(channel->silence()).count();
            channel->close("no message from the remote peer for " + std::to_string(ms) + " ms");
          }
          // Starts over from the top. With the channel closed, that pass removes the link as
          // stale, then offers a new session if the request brought an approval; without one the
          // request gets the missing-approval error.
          auto sending = send_proxy_request(std::move(command), std::move(peer_id), std::move(connect_req_id),
                                            attestation_flags);
          co_return co_await std::move(sending);
        }
        console::out("✅ Data channel to " + peer_id + " was heard again");
      }
      console::out("⚡ Reusing existing WebRTC session with: " + peer_id);
      console::out("✅ Data channel active for " + peer_id + ". Preparing proxy request...");
      // `session` is a shared pointer and stays valid through the probe. `link` refers into an
      // object that may have been removed during it, so it is not used from here on.
      auto channel = session->data_channel;
      const auto opened_at = session->channel_opened_at;
      co_await hand_to_service(std::move(peer_id), std::move(channel), opened_at, std::move(command));
      co_return Result<void>();
    }
    console::out("⏳ WebRTC session to " + peer_id + " exists but data channel not open yet");
    console::out("⏳ Data channel not active yet for " + peer_id + ". Waiting for channel to open...");
    // From now on the link owes the request an answer: `link_opened` sends it, or whoever takes
    // the link fails it or carries it over.
    link.waiters.push_back(std::move(command));
    co_return Result<void>();
  }
  // Appended last, so older requests keep their place and `carried.back()` below is the request
  // that came with this call.
  carried.push_back(std::move(command));
  if (!connect_req_id) {
    fail_waiters(std::move(carried), "Missing connection approval for new WebRTC session");
    co_return Result<void>();
  }
  // The link exists from here on: requests that come while the offer is
  // made or answered wait in it.
  auto link = std::make_shared<OfferedLink>(executor_);
  // Just the newest request's model is entered, since the approval came with that request. It has
  // to be read before the next line moves the list away.
  link->models.insert(carried.back().model);
  link->waiters = std::move(carried);
  links_[peer_id] = link;
  auto opening = open_direct_session(peer_id, *connect_req_id, attestation_flags, link);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // A link that ended meanwhile has told its requests already.
    if (auto found = links_.find(peer_id); found != links_.end() && found->second == link)
      fail_waiters(take_link(peer_id), "Failed to open WebRTC session: " + opened.error());
    co_return opened;
  }
  if (link->state == OfferedLink::State::offering) {
    console::out("⏳ Data channel not active yet for " + peer_id + ". Waiting for channel to open...");
    platform::runtime::spawn(executor_, "WebRTC channel wait",
                             wait_for_channel(shared_from_this(), std::move(peer_id), std::move(link)));
  }
  co_return Result<void>();
}

// Last step before the service, for reused channels and released waiters alike. With a pause of
// 500 ms, a request on a channel opened 200 ms ago waits 300 ms, and one on a channel opened 2 s
// ago goes at once. If the opening time is unknown, the full pause is waited out.
asio::awaitable<void> ClusterPeerSessions::hand_to_service(
    std::string peer_id, std::shared_ptr<DataChannel> channel,
    std::optional<std::chrono::steady_clock::time_point> opened_at, ProxyCommand command) {
  // A peer may still be wiring its handler right after the channel opened:
  // the first requests wait out the rest of the pause. A channel in use
  // sends at once, and nothing else waits behind the pause.
  const auto now = std::chrono::steady_clock::now();
  const auto settled = opened_at ? *opened_at + settings_.send_pause : now + settings_.send_pause;
  if (settled > now) co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(settled - now));
  // Tested after the pause, during which the channel may have closed. The requester then gets an
  // error instead of a request handed to a dead channel.
  if (!data_channel_is_open(*channel)) {
    std::string text = "Failed to send: the data channel to " + peer_id + " closed";
    co_await reply_error(command, std::move(text));
    co_return;
  }
  if (!hooks_.send_proxy_request) {
    std::string text = "Failed to send: no data-channel service on this peer";
    co_await reply_error(command, std::move(text));
    co_return;
  }
  DataChannelPeer peer{cluster_id_, std::move(peer_id), std::move(channel)};
  auto sending = hooks_.send_proxy_request(std::move(peer), std::move(command));
  co_await std::move(sending);
}

asio::awaitable<void> ClusterPeerSessions::send_waiter(
    std::shared_ptr<ClusterPeerSessions> keep, std::string peer_id, std::shared_ptr<DataChannel> channel,
    std::optional<std::chrono::steady_clock::time_point> opened_at, ProxyCommand command) {
  (void)keep;
  co_await hand_to_service(std::move(peer_id), std::move(channel), opened_at, std::move(command));
}

// Bounds how long requests wait for an offered channel, and ends the link when the time is up. A
// link that opened, ended or was replaced is left alone.
asio::awaitable<void> ClusterPeerSessions::wait_for_channel(std::shared_ptr<ClusterPeerSessions> keep,
                                                            std::string peer_id,
                                                            std::shared_ptr<OfferedLink> link) {
  (void)keep;
  auto is_current = [&] {
    auto found = links_.find(peer_id);
    return !closed_ && found != links_.end() && found->second == link &&
           link->state == OfferedLink::State::offering;
  };
  // The link may have changed before this spawned task first ran. A cancel that came then found no
  // wait to stop, so arming the timer now would sleep out the full bound for nothing.
  if (!is_current()) co_return;
  // Cancelled when the channel opens or the link ends.
  link->channel_wait->expires_after(settings_.channel_poll * settings_.channel_checks);
  // `as_tuple` returns the cancellation as a value instead of throwing it. The value is not looked
  // at: the state test that follows decides, which also covers a channel that opens just as the
  // timer expires.
  co_await link->channel_wait->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!is_current()) co_return;
  console::out("❌ Timeout waiting for data channel to open to " + peer_id);
  // Gathers the states for the console only; the link is ended below whether or not a session is
  // found.
  if (auto current = table_.find(peer_id, kOfferingDirection)) {
    const auto& connection = *current->peer_connection;
    const std::string dc =
        current->data_channel
            ? "Some(" + std::string(platform::webrtc::state_word(current->data_channel->ready_state())) + ")"
            : "None";
    console::out("   peer_state=" + std::string(platform::webrtc::state_word(connection.connection_state())) +
                 " ice_state=" +
                 std::string(platform::webrtc::state_word(connection.ice_connection_state())) + " dc=" + dc);
  }
  // No error is given for requests in flight: the channel did not open, so there are just the
  // waiting ones to fail.
  co_await end_link(std::move(peer_id), "Timeout waiting for WebRTC connection", std::nullopt);
}

// ---- closing ----------------------------------------------------------------

std::vector<ProxyCommand> ClusterPeerSessions::take_link(const std::string& peer_id) {
  auto found = links_.find(peer_id);
  if (found == links_.end()) return {};
  auto link = std::move(found->second);
  links_.erase(found);
  link->channel_wait->cancel();
  return std::exchange(link->waiters, {});
}

// Spawned so that plain functions can call it and a slow reply does not hold up a close. An empty
// list starts no task.
void ClusterPeerSessions::fail_waiters(std::vector<ProxyCommand> waiters, std::string error) {
  if (waiters.empty()) return;
  platform::runtime::spawn(executor_, "failed WebRTC requests",
                           reply_errors(std::move(waiters), std::move(error)));
}

// Ends the offered session with separate errors for the requests still waiting and those already
// sent.
asio::awaitable<void> ClusterPeerSessions::end_link(std::string peer_id, std::string waiting_error,
                                                    std::optional<std::string> in_flight_error) {
  // Taken before anything is awaited, so a new request does not join a link that is ending, and a
  // close event that arrives later finds no waiters left.
  auto waiters = take_link(peer_id);
  // Without an error of its own, the requests in flight learn of the end
  // from the channel's close, as for any other close.
  if (auto session = table_.find(peer_id, kOfferingDirection);
      in_flight_error && session && session->data_channel && hooks_.channel_closed) {
    // Done before the session is closed, so the requests in flight get this text rather than the
    // plain close that follows.
    hooks_.channel_closed(DataChannelPeer{cluster_id_, peer_id, session->data_channel}, in_flight_error);
  }
  fail_waiters(std::move(waiters), std::move(waiting_error));
  co_await table_.close_session(std::move(peer_id), kOfferingDirection);
}

asio::awaitable<void> ClusterPeerSessions::end_offered_session(std::string peer_id, std::string error) {
  // A copy, because the same text goes to the waiting requests and to those in flight.
  std::optional<std::string> in_flight = error;
  co_await end_link(std::move(peer_id), std::move(error), std::move(in_flight));
}

asio::awaitable<void> ClusterPeerSessions::close_peer_session(std::string peer_id) {
  // Moderation and bans: what this peer approved the peer for goes too.
  if (auto found = approved_models_.find(peer_id); found != approved_models_.end()) found->second->clear();
  fail_waiters(take_link(peer_id), channel_closed_text(peer_id));
  co_await table_.close_peer_session(std::move(peer_id));
}

// The offering side has a link with possible waiters and goes through `end_link`; an answered
// session has none, so closing it in the table is enough.
asio::awaitable<void> ClusterPeerSessions::close_session(std::string peer_id, std::uint8_t side) {
  if (side == kOfferingDirection) {
    // Built before the next line moves `peer_id` away.
    std::string text = channel_closed_text(peer_id);
    co_await end_link(std::move(peer_id), std::move(text), std::nullopt);
    co_return;
  }
  co_await table_.close_session(std::move(peer_id), side);
}

// Ends the cluster's sessions for good; nothing here sets `closed_` back. The flag comes first, so
// tasks that resume during the closes below see it and start no new session.
asio::awaitable<void> ClusterPeerSessions::close_all() {
  closed_ = true;
  for (auto& [peer_id, approvals] : approved_models_) approvals->clear();
  // The ids are collected first because `take_link` erases from `links_`, which would invalidate
  // an iteration over that same map.
  std::vector<std::string> friends;
  for (const auto& [peer_id, link] : links_) friends.push_back(peer_id);
  for (const auto& peer_id : friends) fail_waiters(take_link(peer_id), kEndedText);
  co_await table_.close_all();
}

std::function<std::shared_ptr<DirectSessions>(const std::shared_ptr<LobbySession>&,
                                              const asio::any_io_executor&)>
direct_sessions_factory(DataChannelHooks hooks, PeerSessionSettings settings,
                        std::function<void(const std::string&)> forget_peer) {
  // The returned function can be called again for further clusters. The sessions therefore get
  // copies of the hooks, the settings and `forget_peer`, and the captured ones stay whole for the
  // next call.
  return [hooks = std::move(hooks), settings, forget_peer = std::move(forget_peer)](
             const std::shared_ptr<LobbySession>& lobby,
             const asio::any_io_executor& executor) -> std::shared_ptr<DirectSessions> {
    return ClusterPeerSessions::create(lobby, executor, hooks, settings, forget_peer);
  };
}

}  // namespace zurera
