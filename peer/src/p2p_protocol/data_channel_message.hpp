#pragma once
// The plaintext frames of the cluster data channel "secure-chat". Same variants and
// text as the like-named stream messages; only the tag set and error names differ.
#include <string>
#include <string_view>
#include <variant>

#include "p2p_protocol/proxy_messages.hpp"
#include "platform/core/result.hpp"

namespace zurera {

struct DataChannelMessage {
  using Value = std::variant<ProxyRequest, ProxyRequestStart, ProxyRequestChunk, ProxyRequestEnd,
                             ProxyResponseChunk, ProxyResponseDone, ProxyResponseError, Ping, Pong>;
  Value value;
  bool operator==(const DataChannelMessage&) const = default;
};

std::string serialize_data_channel_message(const DataChannelMessage& message);
Result<DataChannelMessage> deserialize_data_channel_message(std::string_view text);

}  // namespace zurera
