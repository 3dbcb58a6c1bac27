/*
 * Sorts a channel payload into one of three frame families by trying the parsers in turn. No
 * payload is refused: what neither parser takes is kept as raw text.
 */
#include "cluster/dc_frame.hpp"

#include "platform/core/text.hpp"

namespace zurera {

namespace {

template <typename T>
bool take(StreamMessage& message, EncryptedDcFrame& out) {
  if (auto* value = std::get_if<T>(&message.value)) {
    out = std::move(*value);
    return true;
  }
  return false;
}

}  // namespace

DcFrame parse_dc_frame(std::string_view payload) {
  if (auto message = deserialize_stream_message(payload)) {
    EncryptedDcFrame frame;
    // Stops at the first kind that fits. A stream message of another kind falls through to the
    // plaintext parser.
    if (take<EncryptedProxyRequest>(*message, frame) || take<EncryptedProxyRequestStart>(*message, frame) ||
        take<EncryptedProxyRequestChunk>(*message, frame) ||
        take<EncryptedProxyRequestEnd>(*message, frame) || take<EncryptedProxyResponse>(*message, frame) ||
        take<EncryptedProxyStreamChunk>(*message, frame)) {
      return frame;
    }
  }
  if (auto plain = deserialize_data_channel_message(payload)) return std::move(*plain);
  return RawDcPayload{platform::core::lossy_utf8(payload)};
}

bool is_encrypted_request(const EncryptedDcFrame& frame) {
  // The response and the stream chunk, which belong to replies, give false.
  return std::holds_alternative<EncryptedProxyRequest>(frame) ||
         std::holds_alternative<EncryptedProxyRequestStart>(frame) ||
         std::holds_alternative<EncryptedProxyRequestChunk>(frame) ||
         std::holds_alternative<EncryptedProxyRequestEnd>(frame);
}

std::string raw_payload_line(std::string_view text) {
  return "\n📬 Raw Payload Received: " + std::string(text) + "\n";
}

}  // namespace zurera
