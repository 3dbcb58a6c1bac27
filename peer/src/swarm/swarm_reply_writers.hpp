#pragma once
// How a provider's reply to one swarm request leaves: the writers the
// provider road serves a request with (remote_road/reply_writer.hpp) in the
// swarm's framing, and the run they make of the request.
//
// A plaintext request's whole reply is one "proxyresponse"; a sealed one's
// reply is a stream header at once, then sealed pieces of at most 3,000 bytes
// sent as requests of our own behind a window of acknowledgements, the last
// marked done; with the inference sidecar on, the vault's one sealed reply.
//
// Each writer is the request's run (ServedRun) while it lives, in the node's
// books under (consumer, req_id) with a digest of the request's body. A
// consumer whose connection dropped before any of the reply reached it sends
// the request again, sealed anew under the same req_id: the run answers that
// exchange, from the reply's start, under the new key, instead of the server
// being asked again (a POST is not repeated for a retry its client did not
// ask for). A run whose reply could not be delivered (its exchange gone, a
// piece not acknowledged) waits up to kRedeliveryWait for the request to come
// again before it gives up; a reply counts as served once delivered. A sealed
// stream whose consumer had taken its first piece waits for nothing: that
// consumer never sends the request again, so once a piece is lost (its
// connection closed, say) the stream stops at once and the road lets the
// server's connection go (ReplyWriter::consumer_gone).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "remote_road/reply_seal.hpp"
#include "remote_road/reply_writer.hpp"
#include "remote_road/whole_sealed_reply.hpp"
#include "swarm/swarm_node.hpp"
#include "swarm/swarm_proxy_state.hpp"

namespace zurera {

// How long a run whose reply could not be delivered waits for its request to
// come again.
inline constexpr std::chrono::seconds kRedeliveryWait{30};
// How long reply text short of a line end waits for the rest of its line
// before it leaves as it is (with the next text that comes).
inline constexpr std::chrono::seconds kHeldTextLimit{1};

// What a serving task keeps of its node: the stack lives as long as the task,
// the node itself may not.
struct ServingContext {
  std::shared_ptr<platform::libp2p::Node> stack;
  // The node's books, gone with the node: a serving task then stops.
  std::weak_ptr<SwarmProxyState> books;
  SharedRoadContext road;
  SwarmId swarm_id;
  std::string own_peer_id;
  platform::libp2p::PeerId requester_peer;
  // The requester's client peer id; a peer that never proved one is named by
  // its libp2p id as text.
  ClientPeerId requester_id;
};

// The digest a request's body is known by among the runs of its consumer.
std::string served_body_digest(const nlohmann::json& body);

// Hands a request that came again to its run (the same consumer, req_id and
// body): true when there was one.
bool redeliver_to_run(const ServingContext& ctx, const std::string& req_id, const std::string& digest,
                      platform::libp2p::ResponseChannel& channel, std::optional<ReplySeal> seal);

// The consumer's last connection closed: every run serving it has lost what
// was on its way.
void deliveries_lost(SwarmProxyState& books, const platform::libp2p::PeerId& consumer);

// Sends one answer on an exchange; false when it did not go out.
bool answer_exchange(const ServingContext& ctx, platform::libp2p::ResponseChannel& channel,
                     const StreamMessage& message);

// A run's place in its node's books, from its start to its end. A run that
// takes the place of another (a different request under the same req_id)
// makes the other stop.
class RunEntry {
 public:
  RunEntry(const ServingContext& ctx, const std::string& req_id, std::string digest, ServedRun& run);
  ~RunEntry();
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;

  // Whether the run is still the one its request is served by.
  bool current() const;

 private:
  const ServingContext& ctx_;
  std::pair<platform::libp2p::PeerId, RequestId> key_;
  std::uint64_t generation_ = 0;
};

// A run's wait for its request to come again.
class Redeliveries {
 public:
  explicit Redeliveries(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}
  void arrived();
  void abandon();
  // True once the request has come again since the call; false after
  // kRedeliveryWait, or once the run is abandoned.
  boost::asio::awaitable<bool> wait();

 private:
  std::uint64_t count_ = 0;
  bool abandoned_ = false;
  boost::asio::steady_timer signal_;
};

// Watches an exchange for its consumer giving it up (resetting its stream):
// that consumer waits for none of the reply and never sends the request
// again, so `gone` is set.
void watch_exchange(platform::libp2p::ResponseChannel& channel, const std::shared_ptr<ConsumerGone>& gone);

// A run answered with one message: on its request's exchange, or on that of
// the request sent again.
class OneAnswerRun : public ServedRun {
 public:
  OneAnswerRun(const ServingContext& ctx, platform::libp2p::ResponseChannel channel,
               const std::string& req_id, std::string digest);
  void redeliver(platform::libp2p::ResponseChannel channel, std::optional<ReplySeal> seal) override;
  void abandon() override { redeliveries_.abandon(); }
  // Its consumer gave the exchange up.
  std::optional<boost::asio::awaitable<void>> consumer_gone_wait() { return gone_->wait(); }

 protected:
  // A sealed run made its answer under the key of the request's first
  // sending: it makes it again under the new one.
  virtual void resealed(const ReplySeal&) {}
  // Sends the answer `make` gives (asked again for each exchange); false when
  // it reached none.
  boost::asio::awaitable<bool> deliver(const std::function<StreamMessage()>& make);

  const ServingContext& ctx_;
  platform::libp2p::ResponseChannel channel_;
  std::shared_ptr<ConsumerGone> gone_;
  Redeliveries redeliveries_;
  RunEntry entry_;
};

// A plaintext request: its whole reply in one "proxyresponse".
class PlainAnswer final : public ReplyWriter, public OneAnswerRun {
 public:
  PlainAnswer(const ServingContext& ctx, platform::libp2p::ResponseChannel channel, std::string req_id,
              std::string digest);

  std::string server_failure(std::string_view error) const override;
  std::string vault_failure(std::string_view error) const override;
  boost::asio::awaitable<void> refuse(const RoadRefusal& refusal) override;
  boost::asio::awaitable<bool> start() override { co_return true; }
  boost::asio::awaitable<bool> write(std::string_view text) override;
  boost::asio::awaitable<bool> finish() override;
  // A reply cut short is a failure, not a shorter success.
  boost::asio::awaitable<void> fail(std::string text, RoadFailure) override;
  std::optional<boost::asio::awaitable<void>> consumer_gone() override { return consumer_gone_wait(); }

 private:
  std::string req_id_;
  std::string text_;
};

// A sealed request the inference vault served: its one sealed reply, under
// the key of the request's latest sending.
class VaultAnswer final : public OneAnswerRun {
 public:
  VaultAnswer(const ServingContext& ctx, platform::libp2p::ResponseChannel channel, const std::string& req_id,
              std::string digest, WholeSealedReply& reply);
  // After the road has ended: the reply's answer, if it made one.
  boost::asio::awaitable<void> deliver_answer();

 private:
  void resealed(const ReplySeal& seal) override { reply_.reseal(seal); }
  WholeSealedReply& reply_;
};

// A sealed request: the header, then sealed pieces behind a window.
class SealedStream final : public ReplyWriter, public ServedRun {
 public:
  SealedStream(const ServingContext& ctx, platform::libp2p::ResponseChannel channel, std::string req_id,
               std::string path, ReplySeal seal, std::string digest);

  std::string server_failure(std::string_view error) const override;
  std::string vault_failure(std::string_view error) const override;
  boost::asio::awaitable<void> refuse(const RoadRefusal& refusal) override;
  boost::asio::awaitable<bool> start() override;
  boost::asio::awaitable<bool> write(std::string_view text) override;
  boost::asio::awaitable<bool> finish() override;
  boost::asio::awaitable<void> fail(std::string text, RoadFailure where) override;

  void redeliver(platform::libp2p::ResponseChannel channel, std::optional<ReplySeal> seal) override;
  void delivery_lost() override;
  void abandon() override { redeliveries_.abandon(); }
  // Any thread: the signal is set on the node's loop.
  std::optional<boost::asio::awaitable<void>> consumer_gone() override { return gone_->wait(); }
  // A consumer that refused a piece after it had taken the first cut its
  // reply itself and records what it had taken: so does the provider.
  bool records_cut_reply() const override { return window_->refused_by_consumer && window_->first_taken; }

 private:
  // Sends what `mode` makes ready; `wait`: for room in the window (else the
  // text stays pending for a later flush). A delivery whose piece failed
  // waits for the request to come again. False when the stream is to stop.
  boost::asio::awaitable<bool> send_pieces(ReplyPieces::Flush mode, bool wait);
  // Until every piece sent is acknowledged; false when one failed or the
  // delivery was made again meanwhile.
  boost::asio::awaitable<bool> drain();
  boost::asio::awaitable<void> wait_for_acknowledgement();
  platform::libp2p::OutboundRequestId send_request(const StreamMessage& message);

  const ServingContext& ctx_;
  platform::libp2p::ResponseChannel channel_;
  std::string req_id_;
  std::string path_;
  ReplySeal seal_;
  std::shared_ptr<ConsumerGone> gone_;
  std::shared_ptr<PieceWindow> window_;
  // What the road wrote so far: a delivery made again starts from it.
  std::string text_;
  ReplyPieces pieces_;
  // Since when text has waited in pieces_ (none: nothing waits).
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  bool started_ = false;
  std::uint64_t delivery_ = 0;  // counts the deliveries made again
  Redeliveries redeliveries_;
  RunEntry entry_;
};

}  // namespace zurera
