// Feeds arbitrary bytes to the reader of every message family. Whatever reads must
// write a text that reads back to the same message and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "p2p_protocol/data_channel_message.hpp"
#include "p2p_protocol/gossip_message.hpp"
#include "p2p_protocol/protocol_message.hpp"
#include "p2p_protocol/stream_message.hpp"

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  if (!second) std::abort();                    // what we write must read,
  if (!(*second == *first)) std::abort();       // as the same message,
  if (write(*second) != written) std::abort();  // and write the same text
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(
      text, [](std::string_view t) { return zurera::deserialize_stream_message(t); },
      [](const zurera::StreamMessage& m) { return zurera::stream_message_to_json(m); });
  round_trip(
      text, [](std::string_view t) { return zurera::deserialize_data_channel_message(t); },
      [](const zurera::DataChannelMessage& m) { return zurera::serialize_data_channel_message(m); });
  round_trip(
      text, [](std::string_view t) { return zurera::protocol_message_from_json(t); },
      [](const zurera::ProtocolMessage& m) { return zurera::protocol_message_to_json(m); });
  round_trip(
      text,
      [](std::string_view t) {
        return zurera::decode_gossip_message(
            std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      },
      [](const zurera::GossipMessage& m) {
        auto bytes = zurera::serialize_gossip_message(m);
        if (!bytes) std::abort();
        return std::string(bytes->begin(), bytes->end());
      });
  return 0;
}
