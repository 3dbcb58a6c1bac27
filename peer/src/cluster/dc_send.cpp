#include "cluster/dc_send.hpp"

#include "cluster/dc_limits.hpp"
#include "cluster/dc_seal.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

boost::asio::awaitable<Result<void>> send_dc_e2ee_message(platform::webrtc::DataChannel& channel,
                                                          const StreamMessage& message) {
  std::string text;
  text.reserve(128);
  serialize_stream_message(message, text);
  if (text.size() > kDcMessageLimit) {
    co_return fail("WebRTC E2EE message is " + std::to_string(text.size()) + " bytes (limit " +
                   std::to_string(kDcMessageLimit) + ")");
  }
  co_return co_await channel.send(std::move(text));
}

boost::asio::awaitable<void> send_dc_e2ee_error(platform::webrtc::DataChannel& channel, std::string req_id,
                                                std::uint8_t aad_version, std::string error) {
  const StreamMessage message = encrypted_error_reply(req_id, aad_version, std::move(error));
  (void)co_await send_dc_e2ee_message(channel, message);
}

namespace {

// One piece; halved (on character boundaries) while its frame is too long.
boost::asio::awaitable<Result<void>> send_plain_piece(platform::webrtc::DataChannel& channel,
                                                      const std::string& req_id, std::string_view piece) {
  const DataChannelMessage frame{ProxyResponseChunk{req_id, std::string(piece)}};
  std::string text = serialize_data_channel_message(frame);
  if (text.size() <= kDcFrameLimit) co_return co_await channel.send(std::move(text));
  const std::vector<std::string> halves = split_utf8_chunks(piece, (piece.size() + 1) / 2);
  if (halves.size() < 2) {
    co_return fail("internal error: serialized message is " + std::to_string(text.size()) + " bytes (limit " +
                   std::to_string(kDcFrameLimit) + ")");
  }
  for (const auto& half : halves) {
    auto sent = co_await send_plain_piece(channel, req_id, half);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> send_plain_reply_text(platform::webrtc::DataChannel& channel,
                                                           const std::string& req_id, std::string_view text) {
  for (const auto& piece : split_utf8_chunks(text, kDcPlainReplyPieceBytes)) {
    auto sent = co_await send_plain_piece(channel, req_id, piece);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

}  // namespace zurera
