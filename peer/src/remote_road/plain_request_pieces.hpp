#pragma once
// A plaintext request that arrives in pieces (start, chunks, end), made whole
// for the provider road: the chunks are joined in seq order (chunks of equal
// seq in the order they came; gaps and repeats are taken as they are). What
// one sender may make the provider hold is bounded: a number of requests open
// at once and the bytes of each.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p_protocol/proxy_messages.hpp"
#include "platform/core/result.hpp"

namespace zurera {

struct JoinedPlainRequest {
  std::string path;
  std::string text;  // the body's JSON text, not yet read
};

class PlainRequestPieces {
 public:
  PlainRequestPieces(std::size_t max_open, std::size_t max_bytes)
      : max_open_(max_open), max_bytes_(max_bytes) {}

  // Opens a request (a start under a req_id already open begins it afresh).
  // False when as many are open as allowed.
  bool start(const std::string& req_id, std::string path);
  // Adds a chunk to its open request; a chunk of no open request is dropped.
  // A request that grows past the byte bound holds nothing more and ends refused.
  void add(ProxyRequestChunk chunk);
  // Ends a request. None: no request was open under the req_id. An error: it
  // grew past the byte bound (kPlainRequestTooLargeText).
  std::optional<Result<JoinedPlainRequest>> finish(const std::string& req_id);
  std::size_t open() const { return open_.size(); }

 private:
  struct Pending {
    std::string path;
    std::vector<ProxyRequestChunk> chunks;  // arrival order
    std::size_t bytes = 0;
    bool too_large = false;
  };
  std::size_t max_open_;
  std::size_t max_bytes_;
  std::map<std::string, Pending> open_;
};

inline constexpr std::string_view kPlainRequestTooLargeText = "Request too large";
inline constexpr std::string_view kPlainRequestUnknownText = "Unknown proxy request";
// Followed by the JSON reader's words.
inline constexpr std::string_view kPlainRequestInvalidJsonText = "Invalid JSON body: ";

}  // namespace zurera
