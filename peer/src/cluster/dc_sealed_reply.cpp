#include "cluster/dc_sealed_reply.hpp"

#include "cluster/dc_limits.hpp"
#include "cluster/dc_send.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace asio = boost::asio;

bool SealedReply::room_unchanged() const {
  const DcReplySeal& seal = *request.seal;
  if (!books->context().config) return true;
  return books->context().config->read([&](const ClientConfig& config) {
    const auto secret = room_secret_for(config, seal.room_id);
    return secret && derive_room_root(*secret, seal.room_id).bytes() == seal.room_root.bytes();
  });
}

asio::awaitable<bool> SealedReply::send_piece(std::string_view text, bool done) {
  if (!room_unchanged()) co_return false;
  const DcReplySeal& seal = *request.seal;
  const StreamMessage piece = seal_reply_piece(seal.key, request.req_id, request.path, seal.room_id, seq,
                                               text, seal.aad_version, done);
  auto sent = co_await send_dc_e2ee_message(*request.channel, piece);
  if (!sent) co_return false;
  ++seq;
  co_return true;
}

asio::awaitable<bool> SealedReply::flush(bool final) {
  while (!pending.empty() && (final || pending.size() >= kDcSealedPieceBytes)) {
    const std::string_view head = std::string_view(pending).substr(0, kDcSealedPieceBytes + 3);
    const std::string piece = split_utf8_chunks(head, kDcSealedPieceBytes).front();
    pending.erase(0, piece.size());
    const bool done = final && pending.empty();
    const bool sent = co_await send_piece(piece, done);
    if (!sent) co_return false;
    if (done) co_return true;
  }
  if (!final) co_return true;
  co_return co_await send_piece(std::string_view(), true);
}

}  // namespace zurera
