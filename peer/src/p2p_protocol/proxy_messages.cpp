/*
 * Holds the JSON tables of the proxy messages, one static table per type, built on first use. A
 * request goes either whole, as ProxyRequest, or as a start, numbered chunks and an end; a reply
 * goes whole or as chunks closed by done or error. req_id is the first member throughout and ties
 * the pieces together. The tables hold no tags, so types of equal shape are told apart by the
 * family that carries them.
 */
#include "p2p_protocol/proxy_messages.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<ProxyRequest>& json_record(json::For<ProxyRequest>) {
  // body is a JSON value here but a string in ProxyResponse, so a reply that is itself JSON
  // travels as quoted text and has to be parsed separately.
  static const auto record = json::Record<ProxyRequest>("ProxyRequest")
                                 .required("req_id", &ProxyRequest::req_id)
                                 .required("path", &ProxyRequest::path)
                                 .required("body", &ProxyRequest::body);
  return record;
}

const json::Record<ProxyResponse>& json_record(json::For<ProxyResponse>) {
  static const auto record = json::Record<ProxyResponse>("ProxyResponse")
                                 .required("req_id", &ProxyResponse::req_id)
                                 .required("body", &ProxyResponse::body)
                                 .defaulted("error", &ProxyResponse::error);
  return record;
}

const json::Record<ProxyRequestStart>& json_record(json::For<ProxyRequestStart>) {
  static const auto record = json::Record<ProxyRequestStart>("ProxyRequestStart")
                                 .required("req_id", &ProxyRequestStart::req_id)
                                 .required("path", &ProxyRequestStart::path);
  return record;
}

const json::Record<ProxyRequestChunk>& json_record(json::For<ProxyRequestChunk>) {
  // seq is the second value, between req_id and chunk, and gives the chunk's place in the request.
  static const auto record = json::Record<ProxyRequestChunk>("ProxyRequestChunk")
                                 .required("req_id", &ProxyRequestChunk::req_id)
                                 .required("seq", &ProxyRequestChunk::seq)
                                 .required("chunk", &ProxyRequestChunk::chunk);
  return record;
}

const json::Record<ProxyRequestEnd>& json_record(json::For<ProxyRequestEnd>) {
  static const auto record =
      json::Record<ProxyRequestEnd>("ProxyRequestEnd").required("req_id", &ProxyRequestEnd::req_id);
  return record;
}

const json::Record<ProxyResponseChunk>& json_record(json::For<ProxyResponseChunk>) {
  // Has no seq, unlike ProxyRequestChunk, so the message itself does not tell its place in the
  // reply.
  static const auto record = json::Record<ProxyResponseChunk>("ProxyResponseChunk")
                                 .required("req_id", &ProxyResponseChunk::req_id)
                                 .required("chunk", &ProxyResponseChunk::chunk);
  return record;
}

const json::Record<ProxyResponseDone>& json_record(json::For<ProxyResponseDone>) {
  static const auto record =
      json::Record<ProxyResponseDone>("ProxyResponseDone").required("req_id", &ProxyResponseDone::req_id);
  return record;
}

const json::Record<ProxyResponseError>& json_record(json::For<ProxyResponseError>) {
  // error is required here, while in ProxyResponse its presence is what marks the failure.
  static const auto record = json::Record<ProxyResponseError>("ProxyResponseError")
                                 .required("req_id", &ProxyResponseError::req_id)
                                 .required("error", &ProxyResponseError::error);
  return record;
}

}  // namespace zurera
