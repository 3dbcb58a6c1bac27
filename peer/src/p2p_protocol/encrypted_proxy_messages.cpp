/*
 * Declares how each encrypted proxy message maps to JSON, as one table of keys and member pointers
 * per type. A request goes either whole or as a start, numbered chunks and an end, tied together
 * by req_id; replies have a whole form and a chunk form. Field order matters, because the array
 * form goes by position.
 */
#include "p2p_protocol/encrypted_proxy_messages.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// The table is built once, on the first call, and later calls return the same object. With auth
// last and optional, the array form has 7 or 8 elements; a new field placed before it would shift
// the positions that other peers expect.
const json::Record<EncryptedProxyRequest>& json_record(json::For<EncryptedProxyRequest>) {
  using M = EncryptedProxyRequest;
  static const auto record = json::Record<M>("EncryptedProxyRequest")
                                 .required("req_id", &M::req_id)
                                 .required("path", &M::path)
                                 .required("room_id", &M::room_id)
                                 .required("consumer_ephemeral_pk", &M::consumer_ephemeral_pk)
                                 .required("nonce", &M::nonce)
                                 .required("ciphertext", &M::ciphertext)
                                 .required("aad_version", &M::aad_version)
                                 .defaulted("auth", &M::auth);
  return record;
}

// Carries the room and the consumer's key but no nonce or ciphertext; those come with the chunks.
const json::Record<EncryptedProxyRequestStart>& json_record(json::For<EncryptedProxyRequestStart>) {
  using M = EncryptedProxyRequestStart;
  static const auto record = json::Record<M>("EncryptedProxyRequestStart")
                                 .required("req_id", &M::req_id)
                                 .required("path", &M::path)
                                 .required("room_id", &M::room_id)
                                 .required("consumer_ephemeral_pk", &M::consumer_ephemeral_pk)
                                 .required("aad_version", &M::aad_version)
                                 .defaulted("auth", &M::auth);
  return record;
}

// Each chunk brings its own nonce and aad_version, but path, room and key are given only in the
// start, so they have to be found again by req_id.
const json::Record<EncryptedProxyRequestChunk>& json_record(json::For<EncryptedProxyRequestChunk>) {
  using M = EncryptedProxyRequestChunk;
  static const auto record = json::Record<M>("EncryptedProxyRequestChunk")
                                 .required("req_id", &M::req_id)
                                 .required("seq", &M::seq)
                                 .required("nonce", &M::nonce)
                                 .required("ciphertext", &M::ciphertext)
                                 .required("aad_version", &M::aad_version);
  return record;
}

const json::Record<EncryptedProxyRequestEnd>& json_record(json::For<EncryptedProxyRequestEnd>) {
  static const auto record = json::Record<EncryptedProxyRequestEnd>("EncryptedProxyRequestEnd")
                                 .required("req_id", &EncryptedProxyRequestEnd::req_id);
  return record;
}

// Nonce and ciphertext are required even in an error reply or a stream announcement, where they go
// as empty arrays instead of being left out.
const json::Record<EncryptedProxyResponse>& json_record(json::For<EncryptedProxyResponse>) {
  using M = EncryptedProxyResponse;
  static const auto record = json::Record<M>("EncryptedProxyResponse")
                                 .required("req_id", &M::req_id)
                                 .required("nonce", &M::nonce)
                                 .required("ciphertext", &M::ciphertext)
                                 .required("aad_version", &M::aad_version)
                                 .defaulted("error", &M::error)
                                 .defaulted("stream", &M::stream);
  return record;
}

// Unlike the optional fields of the whole reply, done has to be present in each chunk: a missing
// flag fails the read instead of passing for false.
const json::Record<EncryptedProxyStreamChunk>& json_record(json::For<EncryptedProxyStreamChunk>) {
  using M = EncryptedProxyStreamChunk;
  static const auto record = json::Record<M>("EncryptedProxyStreamChunk")
                                 .required("req_id", &M::req_id)
                                 .required("seq", &M::seq)
                                 .required("nonce", &M::nonce)
                                 .required("ciphertext", &M::ciphertext)
                                 .required("aad_version", &M::aad_version)
                                 .required("done", &M::done);
  return record;
}

}  // namespace zurera
