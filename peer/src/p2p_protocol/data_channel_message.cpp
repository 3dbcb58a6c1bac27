/*
 * Maps the data channel's message variant to JSON text and back. Both directions go through one
 * family table, which pairs each alternative with its tag, so reading and writing cannot drift
 * apart.
 */
#include "p2p_protocol/data_channel_message.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// Built on the first call and shared from then on. The lower-case tags are part of the text that
// the other end reads, so renaming one breaks the exchange with peers that use the old tag.
const json::Family<DataChannelMessage::Value>& json_family(json::For<DataChannelMessage::Value>) {
  static const auto family = json::Family<DataChannelMessage::Value>("DataChannelMessage")
                                 .variant<ProxyRequest>("proxyrequest", "ProxyRequest")
                                 .variant<ProxyRequestStart>("proxyrequeststart", "ProxyRequestStart")
                                 .variant<ProxyRequestChunk>("proxyrequestchunk", "ProxyRequestChunk")
                                 .variant<ProxyRequestEnd>("proxyrequestend", "ProxyRequestEnd")
                                 .variant<ProxyResponseChunk>("proxyresponsechunk", "ProxyResponseChunk")
                                 .variant<ProxyResponseDone>("proxyresponsedone", "ProxyResponseDone")
                                 .variant<ProxyResponseError>("proxyresponseerror", "ProxyResponseError")
                                 .variant<Ping>("ping", "Ping")
                                 .variant<Pong>("pong", "Pong");
  return family;
}

std::string serialize_data_channel_message(const DataChannelMessage& message) {
  // Writes the inner variant alone; the wrapper struct adds no layer to the text.
  return json::write(message.value);
}

Result<DataChannelMessage> deserialize_data_channel_message(std::string_view text) {
  auto value = json::read<DataChannelMessage::Value>(text);
  if (!value) return fail(std::move(value.error()));
  return DataChannelMessage{std::move(*value)};
}

}  // namespace zurera
