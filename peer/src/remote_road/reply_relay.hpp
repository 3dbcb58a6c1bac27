#pragma once
// The consumer's road of one request it sent to a provider, whatever carries
// it (a swarm's request-response streams, a cluster's data channel): the
// reply's frames become items for the waiting local request, the reply's
// usage is watched as it comes, and at its end the request is counted and its
// transaction (and a cluster's usage report) handed off.
//
// What reaches the local request: whole lines, in order, blank ones dropped;
// a sealed reply's pieces opened strictly in seq order (one that comes before
// its turn waits, a repeat is dropped); a whole reply's lines; an error ends
// it. A transport applies a frame to the request's record with the relay_*
// steps (under its own lock, if any) and then, with nothing locked, carries
// the step out: the items go to the request's pump, the figures to the
// tracker, and once the reply is whole its record is handed off.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/reply_pump.hpp"
#include "p2p_proxy/reply_pieces.hpp"
#include "remote_road/road_context.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

// What opens the reply of a sealed request.
struct ReplyOpening {
  SecretKey32 key;
  std::string room_id;
};

struct RelayedReply {
  std::string req_id;
  std::string provider;  // the provider's label
  std::string model;
  std::string path;
  RoadNetwork network = RoadNetwork::swarm;
  std::string network_id;
  std::string own_peer_id;
  std::uint64_t request_bytes = 0;
  std::shared_ptr<ReplyPump> pump;
  // A sealed request's (none: a plaintext one).
  std::optional<ReplyOpening> sealed;
  // What opened the replies of the request's earlier sendings (it was sent
  // again after a failed delivery, sealed anew): a piece one of those opens
  // is a late piece of an earlier answer, and is dropped.
  std::vector<ReplyOpening> earlier;
  // Pieces count only after the header that announces them (a data channel
  // keeps frames in order); a swarm's pieces may come before it.
  bool header_first = false;
  bool streaming = false;

  PieceOrder pieces;
  ReplyLines lines;
  StreamUsageBuffer usage;
  std::optional<TokenUsage> last_usage;
  std::uint64_t received_bytes = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Whether the request asked for its reply in a stream: a whole reply's
  // first byte is its end, and takes longer to come.
  bool asked_stream = false;

  // The request's progress, which every rule that judges its provider reads
  // (provider_standing.hpp keeps it as it takes each step): when the request
  // last went out to its provider (its reply's first byte is awaited from
  // then), when its reply's first and latest bytes came, and the gaps
  // between the pieces of its reply (their sum and number).
  std::chrono::steady_clock::time_point sent_at = started;
  std::optional<std::chrono::steady_clock::time_point> first_byte_at;
  std::chrono::steady_clock::time_point last_byte_at = started;
  std::chrono::steady_clock::duration gaps{0};
  std::uint32_t gap_count = 0;
};

// What one frame did.
struct RelayStep {
  std::string req_id;
  std::shared_ptr<ReplyPump> pump;
  std::vector<ProxyReplyItem> items;
  bool end = false;     // the reply ends after the items
  bool failed = false;  // ... with an error
  bool whole = false;   // ... whole: its record follows
  bool began = false;   // the reply's first byte came with it (or it came whole and empty)
  // ... because its local client left (client_gone): when some of the reply
  // had come, it is recorded with what came up to the cut (cut), else it
  // failed.
  bool client_gone = false;
  bool cut = false;
  std::uint64_t progress_bytes = 0;
  std::uint32_t tokens_so_far = 0;
  // Its request is recorded with this step (and counted as finished).
  bool recorded() const { return whole || cut; }
};

// A plaintext piece of the reply.
void relay_text(RelayedReply& reply, std::string_view text, RelayStep& step);
// A plaintext reply that came whole: its lines, then the end.
void relay_whole_text(RelayedReply& reply, std::string_view text, RelayStep& step);
// The end of a plaintext reply in pieces.
void relay_done(RelayedReply& reply, RelayStep& step);
void relay_error(RelayedReply& reply, std::string text, RelayStep& step);
// The local client left before the reply's end: the request ends, nothing more
// is handed on, and what came up to the cut is recorded.
void relay_client_gone(RelayedReply& reply, RelayStep& step);
// A sealed reply's answer: an error, the header of a reply in pieces, or the whole reply.
void relay_sealed_answer(RelayedReply& reply, const EncryptedProxyResponse& answer, RelayStep& step);
void relay_sealed_piece(RelayedReply& reply, const EncryptedProxyStreamChunk& piece, RelayStep& step);

// The text of a reply piece (its seq) or of a whole reply (no seq), UTF-8 checked.
Result<std::string> open_reply_text(const ReplyOpening& opening, const std::string& req_id,
                                    const std::string& path, std::optional<std::uint32_t> seq,
                                    const ByteString& nonce, const ByteString& ciphertext);

// Whether no byte of the reply has arrived yet: only then may the request be
// sent again (a resend must never double what the local request was given).
bool relay_untouched(const RelayedReply& reply);
// Forgets what a reply that never delivered anything held of its last send
// (its header, pieces held out of order), so that the answer to a resend
// starts afresh; the key that opened them is kept among the earlier ones.
void restart_relay(RelayedReply& reply);

// Whether a request to `path` asks for its reply in a stream: its "stream"
// flag, else Ollama's native routes stream and the others do not.
bool asks_stream(std::string_view path, const nlohmann::json& body);

// The request's start for the tracker, when it is sent.
void start_relay(const RoadContext& ctx, const RelayedReply& reply);
// Carries a step out (nothing locked): the items to the pump (then its end)
// and the figures; `whole` is the request's record when the step made its
// reply whole or cut it for a client that left (RelayStep::recorded): its
// transaction (and a cluster's report) follows.
void carry_out_relay(const RoadContext& ctx, RelayStep step, const RelayedReply* whole,
                     const boost::asio::any_io_executor& executor);

// Hands items to a pump on its own executor (at once when already there);
// `close` ends the reply after them.
void deliver_to_pump(const std::shared_ptr<ReplyPump>& pump, std::vector<ProxyReplyItem> items, bool close);

inline constexpr std::string_view kTooManyPiecesText = "too many reply pieces out of order";
inline constexpr std::string_view kMissingStreamText = "missing encrypted stream state";

}  // namespace zurera
