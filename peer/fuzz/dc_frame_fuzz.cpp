// Feeds arbitrary bytes to the reader of data-channel messages. Whatever it
// takes as a frame must write a text that reads back as the same frame; what
// it does not take becomes valid UTF-8 text for the console line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/dc_frame.hpp"
#include "platform/core/text.hpp"

namespace {

std::string written(const zurera::DcFrame& frame) {
  if (const auto* sealed = std::get_if<zurera::EncryptedDcFrame>(&frame)) {
    return std::visit(
        [](const auto& value) { return zurera::stream_message_to_json(zurera::StreamMessage{value}); },
        *sealed);
  }
  return zurera::serialize_data_channel_message(std::get<zurera::DataChannelMessage>(frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const zurera::DcFrame frame = zurera::parse_dc_frame(payload);
  if (const auto* raw = std::get_if<zurera::RawDcPayload>(&frame)) {
    if (!zurera::platform::core::is_valid_utf8(raw->text)) std::abort();
    return 0;
  }
  const std::string text = written(frame);
  const zurera::DcFrame again = zurera::parse_dc_frame(text);
  if (again.index() != frame.index()) std::abort();
  if (written(again) != text) std::abort();
  return 0;
}
