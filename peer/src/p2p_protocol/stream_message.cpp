#include "p2p_protocol/stream_message.hpp"

#include <type_traits>

#include "p2p_protocol/detail/catalog_record_json.hpp"
#include "p2p_protocol/gpu_wire.hpp"
#include "p2p_protocol/peer_info.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<CatalogSync>& json_record(json::For<CatalogSync>) {
  static const auto record = detail::catalog_body_record<CatalogSync>("CatalogSync");
  return record;
}

const json::Record<ProxyAuth>& json_record(json::For<ProxyAuth>) {
  static const auto record = json::Record<ProxyAuth>("ProxyAuth").required("proof", &ProxyAuth::proof);
  return record;
}

const json::Family<StreamMessage::Value>& json_family(json::For<StreamMessage::Value>) {
  static const auto family =
      json::Family<StreamMessage::Value>("StreamMessage")
          .variant<ProxyRequest>("proxyrequest", "ProxyRequest")
          .variant<ProxyResponse>("proxyresponse", "ProxyResponse")
          .variant<ProxyRequestStart>("proxyrequeststart", "ProxyRequestStart")
          .variant<ProxyRequestChunk>("proxyrequestchunk", "ProxyRequestChunk")
          .variant<ProxyRequestEnd>("proxyrequestend", "ProxyRequestEnd")
          .variant<ProxyResponseChunk>("proxyresponsechunk", "ProxyResponseChunk")
          .variant<ProxyResponseDone>("proxyresponsedone", "ProxyResponseDone")
          .variant<ProxyResponseError>("proxyresponseerror", "ProxyResponseError")
          .variant<Ping>("ping", "Ping")
          .variant<Pong>("pong", "Pong")
          .variant<CatalogSync>("catalogsync", "CatalogSync")
          .variant<EncryptedProxyRequest>("encryptedproxyrequest", "EncryptedProxyRequest")
          .variant<EncryptedProxyRequestStart>("encryptedproxyrequeststart", "EncryptedProxyRequestStart")
          .variant<EncryptedProxyRequestChunk>("encryptedproxyrequestchunk", "EncryptedProxyRequestChunk")
          .variant<EncryptedProxyRequestEnd>("encryptedproxyrequestend", "EncryptedProxyRequestEnd")
          .variant<EncryptedProxyResponse>("encryptedproxyresponse", "EncryptedProxyResponse")
          .variant<EncryptedProxyStreamChunk>("encryptedproxystreamchunk", "EncryptedProxyStreamChunk")
          .variant<ProxyAuth>("proxyauth", "ProxyAuth");
  return family;
}

void serialize_stream_message(const StreamMessage& message, std::string& out) {
  json::write(out, message.value);
}

std::string stream_message_to_json(const StreamMessage& message) {
  return json::write(message.value);
}

Result<StreamMessage> deserialize_stream_message(std::string_view text) {
  auto value = json::read<StreamMessage::Value>(text);
  if (!value) return fail(std::move(value.error()));
  return StreamMessage{std::move(*value)};
}

StreamMessage encrypted_error_reply(std::string req_id, std::uint8_t aad_version, std::string error) {
  return StreamMessage{EncryptedProxyResponse{.req_id = std::move(req_id),
                                              .nonce = {},
                                              .ciphertext = {},
                                              .aad_version = aad_version,
                                              .error = std::move(error),
                                              .stream = std::nullopt}};
}

StreamMessage encrypted_stream_header(std::string req_id, std::uint8_t aad_version) {
  return StreamMessage{EncryptedProxyResponse{.req_id = std::move(req_id),
                                              .nonce = {},
                                              .ciphertext = {},
                                              .aad_version = aad_version,
                                              .error = std::nullopt,
                                              .stream = true}};
}

namespace {

constexpr const char* kVariantNames[] = {"ProxyRequest",
                                         "ProxyResponse",
                                         "ProxyRequestStart",
                                         "ProxyRequestChunk",
                                         "ProxyRequestEnd",
                                         "ProxyResponseChunk",
                                         "ProxyResponseDone",
                                         "ProxyResponseError",
                                         "Ping",
                                         "Pong",
                                         "CatalogSync",
                                         "EncryptedProxyRequest",
                                         "EncryptedProxyRequestStart",
                                         "EncryptedProxyRequestChunk",
                                         "EncryptedProxyRequestEnd",
                                         "EncryptedProxyResponse",
                                         "EncryptedProxyStreamChunk",
                                         "ProxyAuth"};
static_assert(std::size(kVariantNames) == std::variant_size_v<StreamMessage::Value>);

// A proof's mac stays valid for a while after it was made: it never reaches a log.
constexpr const char* kRedacted = "<redacted>";

}  // namespace

std::string stream_message_debug_text(const StreamMessage& message) {
  std::string out = kVariantNames[message.value.index()];
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (!std::is_same_v<T, Ping> && !std::is_same_v<T, Pong>) {
          T shown = variant;
          if constexpr (requires { shown.proof.mac; }) shown.proof.mac = kRedacted;
          if constexpr (requires { shown.auth; }) {
            if (shown.auth) shown.auth->mac = kRedacted;
          }
          out += ' ';
          json::write(out, shown);
        }
      },
      message.value);
  return out;
}

}  // namespace zurera
