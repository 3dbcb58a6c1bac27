#pragma once
// The plaintext proxy messages, shared by the stream family and the data-channel family:
// for equal values both families write the same text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/json/fwd.hpp"

namespace zurera {

// A whole request: body is the request's JSON value, nested in the message.
struct ProxyRequest {
  std::string req_id;
  std::string path;
  nlohmann::json body;
  bool operator==(const ProxyRequest&) const = default;
};

// A whole reply text; a present error (even empty) marks a failed reply.
struct ProxyResponse {
  std::string req_id;
  std::string body;
  std::optional<std::string> error;
  bool operator==(const ProxyResponse&) const = default;
};

struct ProxyRequestStart {
  std::string req_id;
  std::string path;
  bool operator==(const ProxyRequestStart&) const = default;
};

struct ProxyRequestChunk {
  std::string req_id;
  std::uint32_t seq = 0;
  std::string chunk;
  bool operator==(const ProxyRequestChunk&) const = default;
};

struct ProxyRequestEnd {
  std::string req_id;
  bool operator==(const ProxyRequestEnd&) const = default;
};

struct ProxyResponseChunk {
  std::string req_id;
  std::string chunk;
  bool operator==(const ProxyResponseChunk&) const = default;
};

struct ProxyResponseDone {
  std::string req_id;
  bool operator==(const ProxyResponseDone&) const = default;
};

struct ProxyResponseError {
  std::string req_id;
  std::string error;
  bool operator==(const ProxyResponseError&) const = default;
};

struct Ping {
  bool operator==(const Ping&) const = default;
};

struct Pong {
  bool operator==(const Pong&) const = default;
};

// Their JSON forms (fields in declaration order; every field required but the error
// of ProxyResponse, which the array form may also leave off). Ping and Pong are the
// bare tag.
const platform::json::Record<ProxyRequest>& json_record(platform::json::For<ProxyRequest>);
const platform::json::Record<ProxyResponse>& json_record(platform::json::For<ProxyResponse>);
const platform::json::Record<ProxyRequestStart>& json_record(platform::json::For<ProxyRequestStart>);
const platform::json::Record<ProxyRequestChunk>& json_record(platform::json::For<ProxyRequestChunk>);
const platform::json::Record<ProxyRequestEnd>& json_record(platform::json::For<ProxyRequestEnd>);
const platform::json::Record<ProxyResponseChunk>& json_record(platform::json::For<ProxyResponseChunk>);
const platform::json::Record<ProxyResponseDone>& json_record(platform::json::For<ProxyResponseDone>);
const platform::json::Record<ProxyResponseError>& json_record(platform::json::For<ProxyResponseError>);

}  // namespace zurera
