/*
 * Cuts a reply's text into numbered pieces and seals pieces or whole replies into the messages
 * that carry them. Text enters ReplyPieces through append, and next hands it out until a piece
 * marked done. Sealing a piece binds its path and seq, a whole reply its path alone, and
 * open_reply_text must rebuild the same context to open them.
 */
#include "remote_road/reply_seal.hpp"

#include "p2p_proxy/reply_pieces.hpp"

namespace zurera {

namespace {

ByteString to_byte_string(const Bytes& bytes) {
  return ByteString(bytes.begin(), bytes.end());
}

}  // namespace

bool room_unchanged(const RoadContext& ctx, const ReplySeal& seal) {
  if (!ctx.config) return true;
  // Keys no longer in the cache count as a change, just as a different root does; without a config
  // there is nothing to compare.
  const auto keys = road_room_cached_keys(ctx, seal.room_id);
  return keys && keys->root.bytes() == seal.room_root.bytes();
}

StreamMessage seal_reply_piece(const ReplySeal& seal, const std::string& req_id, const std::string& path,
                               std::uint32_t seq, std::string_view text, bool done) {
  const std::string context = format_chunk_request_id(path, seq);
  EncryptedPayload sealed = encrypt_payload(seal.key, req_id, context, seal.room_id, as_bytes(text));
  return StreamMessage{EncryptedProxyStreamChunk{.req_id = req_id,
                                                 .seq = seq,
                                                 .nonce = to_byte_string(sealed.nonce),
                                                 .ciphertext = to_byte_string(sealed.ciphertext),
                                                 .aad_version = seal.aad_version,
                                                 .done = done}};
}

StreamMessage seal_whole_reply(const ReplySeal& seal, const std::string& req_id, const std::string& path,
                               std::string_view text) {
  EncryptedPayload sealed = encrypt_payload(seal.key, req_id, path, seal.room_id, as_bytes(text));
  // With error and stream both unset, relay_sealed_answer takes this as the whole reply.
  return StreamMessage{EncryptedProxyResponse{.req_id = req_id,
                                              .nonce = to_byte_string(sealed.nonce),
                                              .ciphertext = to_byte_string(sealed.ciphertext),
                                              .aad_version = seal.aad_version,
                                              .error = std::nullopt,
                                              .stream = std::nullopt}};
}

void ReplyPieces::append(std::string_view text) {
  // What was handed out is dropped once it is at least half of what is held:
  // each byte is moved a bounded number of times.
  if (start_ > 0 && start_ >= pending_.size() - start_) {
    // With 600 of 1000 bytes handed out, 600 >= 400 and they are dropped; with 300 they stay and
    // start_ skips them.
    pending_.erase(0, start_);
    start_ = 0;
  }
  pending_.append(text);
}

std::optional<ReplyPiece> ReplyPieces::next(Flush flush) {
  if (ended_) return std::nullopt;
  const std::string_view rest = pending();
  std::size_t length = 0;
  // A full piece goes out whatever the flush. Less than that waits under Flush::due, unless
  // line_ends_ lets whole lines go.
  if (rest.size() >= limit_ || (flush != Flush::due && !rest.empty())) {
    length = reply_piece_length(rest, limit_);
  } else if (flush == Flush::due && line_ends_) {
    const auto line_end = rest.rfind('\n');
    // For "a\nb\nc" the last newline is at 3, so 4 bytes go and "c" waits.
    length = line_end == std::string_view::npos ? 0 : line_end + 1;
  }
  // The end of a reply in pieces is always marked, by an empty piece when nothing is left.
  if (length == 0 && flush != Flush::all_done) return std::nullopt;
  // The number is taken only once a piece is certain, so seq has no gaps for the receiver to wait
  // on. The text is copied here because rest points into pending_, which may be cleared below.
  ReplyPiece piece{std::string(rest.substr(0, length)), seq_++, false};
  start_ += length;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
  // Long text needs repeated calls with Flush::all_done; only the piece that empties the buffer is
  // marked.
  piece.done = flush == Flush::all_done && pending_.empty();
  ended_ = piece.done;
  return piece;
}

}  // namespace zurera
