#include "swarm/proxy_line.hpp"

#include <array>
#include <string_view>

namespace zurera {

namespace {

// In the order of StreamMessage's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<StreamMessage::Value>> kKinds = {
    "proxyrequest",
    "proxyresponse",
    "proxyrequeststart",
    "proxyrequestchunk",
    "proxyrequestend",
    "proxyresponsechunk",
    "proxyresponsedone",
    "proxyresponseerror",
    "ping",
    "pong",
    "catalogsync",
    "encryptedproxyrequest",
    "encryptedproxyrequeststart",
    "encryptedproxyrequestchunk",
    "encryptedproxyrequestend",
    "encryptedproxyresponse",
    "encryptedproxystreamchunk",
    "proxyauth"};

}  // namespace

Bytes encode_proxy_line(const StreamMessage& message) {
  std::string text;
  text.reserve(128);
  serialize_stream_message(message, text);
  return Bytes(text.begin(), text.end());
}

Result<StreamMessage> decode_proxy_line(ByteView line) {
  return deserialize_stream_message(
      std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

std::string proxy_line_kind(const StreamMessage& message) {
  return std::string(kKinds[message.value.index()]);
}

}  // namespace zurera
