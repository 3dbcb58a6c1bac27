#pragma once
// What one message of a "secure-chat" data channel is: one of the encrypted
// proxy frames, a plaintext frame, or neither (printed, never answered).
// Text and binary messages are read alike.
#include <string>
#include <string_view>
#include <variant>

#include "p2p_protocol/data_channel_message.hpp"
#include "p2p_protocol/stream_message.hpp"

namespace zurera {

using EncryptedDcFrame =
    std::variant<EncryptedProxyRequest, EncryptedProxyRequestStart, EncryptedProxyRequestChunk,
                 EncryptedProxyRequestEnd, EncryptedProxyResponse, EncryptedProxyStreamChunk>;

struct RawDcPayload {
  std::string text;  // the payload as UTF-8, invalid sequences replaced
};

using DcFrame = std::variant<EncryptedDcFrame, DataChannelMessage, RawDcPayload>;

// Encrypted kinds first (as stream messages), then the plaintext family.
DcFrame parse_dc_frame(std::string_view payload);

bool is_encrypted_request(const EncryptedDcFrame& frame);

// "\n📬 Raw Payload Received: {}\n"
std::string raw_payload_line(std::string_view text);

}  // namespace zurera
