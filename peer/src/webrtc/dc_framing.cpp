/*
 * Sends a plaintext proxy request over a data channel as a start frame, numbered body chunks and
 * an end frame. The body is dumped to text and cut before the first frame goes out, and every
 * frame passes one size check on its way to the channel. Sends are awaited one after another, so
 * frames are handed over in sequence and a failure leaves the rest unsent.
 */
#include "webrtc/dc_framing.hpp"

#include <nlohmann/json.hpp>

#include "agent_compat/env_switch.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace {

// UTF-8 continuation bytes carry 10 in their top two bits: 0xA9 masks to 0x80 and matches, the
// lead byte 0xC3 masks to 0xC0 and does not.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string> split_utf8_chunks(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  const std::size_t n = text.size();
  std::size_t start = 0;
  while (start < n) {
    // The cut backs up while it would land inside a character. With max_bytes 2, the three bytes
    // of "aé" first cut at 2, a continuation byte, so the cut moves to 1 and the pieces are "a"
    // and "é".
    std::size_t end = std::min(start + max_bytes, n);
    while (end > start && end < n && is_continuation(text[end])) --end;
    // Backing up reached the start, so no whole character fits; taking one in full keeps the loop
    // advancing, even for max_bytes 0.
    if (end == start) {
      end = start + 1;
      while (end < n && is_continuation(text[end])) ++end;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

boost::asio::awaitable<Result<void>> serialize_dc_message_checked(platform::webrtc::DataChannel& channel,
                                                                  const DataChannelMessage& message) {
  std::string text = serialize_data_channel_message(message);
  if (text.size() > kDcFrameLimit) {
    co_return fail("internal error: serialized message is " + std::to_string(text.size()) + " bytes (limit " +
                   std::to_string(kDcFrameLimit) + ")");
  }
  co_return co_await channel.send(std::move(text));
}

boost::asio::awaitable<Result<void>> send_dc_proxy_request_chunked(platform::webrtc::DataChannel& channel,
                                                                   std::string req_id, std::string path,
                                                                   const nlohmann::json& body) {
  std::string body_text;
  try {
    // dump throws on strings that are not valid UTF-8; caught here, that becomes an error result
    // before any frame is sent.
    body_text = body.dump();
  } catch (const nlohmann::json::exception& error) {
    co_return fail(error.what());
  }
  // A full piece of 3072 bytes grows to at most 6144 when escaped, leaving 2048 of the 8192 for
  // the request id and the frame's own fields.
  const std::vector<std::string> pieces = split_utf8_chunks(body_text, kDcBodyPieceBytes);
  log_chunked_request_size(req_id, body_text.size(), pieces.size(), kDcBodyPieceBytes);
  DataChannelMessage start{ProxyRequestStart{req_id, std::move(path)}};
  auto started = co_await serialize_dc_message_checked(channel, start);
  if (!started) co_return started;
  for (std::size_t seq = 0; seq < pieces.size(); ++seq) {
    DataChannelMessage chunk{ProxyRequestChunk{req_id, static_cast<std::uint32_t>(seq), pieces[seq]}};
    auto sent = co_await serialize_dc_message_checked(channel, chunk);
    if (!sent) co_return sent;
  }
  // The id may be moved only now, since the start frame and every chunk needed a copy.
  DataChannelMessage end{ProxyRequestEnd{std::move(req_id)}};
  co_return co_await serialize_dc_message_checked(channel, end);
}

std::string chunked_request_size_line(std::string_view req_id, std::size_t total_bytes, std::size_t pieces,
                                      std::size_t max_piece_bytes, bool redacted) {
  const std::string id(req_id);
  if (redacted) {
    return "📦 Proxy request " + id + ": " + std::to_string(total_bytes) + " bytes in " +
           std::to_string(pieces) + " WebRTC chunks (payload redacted, max " +
           std::to_string(max_piece_bytes) + " bytes/chunk)";
  }
  return "📦 Proxy request " + id + " is " + std::to_string(total_bytes) + " bytes; sending in " +
         std::to_string(pieces) + " WebRTC chunks (max " + std::to_string(max_piece_bytes) + " bytes/chunk)";
}

void log_chunked_request_size(std::string_view req_id, std::size_t total_bytes, std::size_t pieces,
                              std::size_t max_piece_bytes) {
  const bool redacted = env_switch("ZURERA_REDACT_LOGS");
  platform::core::console::out(
      chunked_request_size_line(req_id, total_bytes, pieces, max_piece_bytes, redacted));
}

bool e2ee_enabled_dc() {
  return env_switch("ZURERA_E2EE_ENABLED", true);
}

}  // namespace zurera
