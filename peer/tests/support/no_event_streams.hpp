#pragma once
// Replies that call themselves an event stream (text/event-stream) and carry
// no chat event at all: what a server sends when it answers with something
// else, or with data lines that hold no chat chunk. Each is the pieces the
// fake server sends.
#include <cstddef>
#include <string>
#include <vector>

namespace zurera::test {

struct NoEventStream {
  const char* name;
  std::vector<std::string> pieces;
};

// `line` and a line feed, repeated to at least `bytes`, in pieces of about 64 KiB.
inline std::vector<std::string> repeated_lines(const std::string& line, std::size_t bytes) {
  std::string piece;
  while (piece.size() < 64 * 1024) piece += line + "\n";
  std::vector<std::string> pieces;
  for (std::size_t sent = 0; sent < bytes; sent += piece.size()) pieces.push_back(piece);
  return pieces;
}

// The large streams' size: 10 MB, or 1 MB in a sanitizer build, whose
// unoptimised relay would take minutes over ten.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kLargeStreamBytes = 1'000'000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kLargeStreamBytes = 1'000'000;
#else
inline constexpr std::size_t kLargeStreamBytes = 10'000'000;
#endif
#else
inline constexpr std::size_t kLargeStreamBytes = 10'000'000;
#endif

inline std::vector<NoEventStream> no_event_streams() {
  return {
      {"five bytes", {"hello"}},
      {"10 MB without a line end",
       {std::string(kLargeStreamBytes / 2, 'x'), std::string(kLargeStreamBytes / 2, 'y')}},
      {"a JSON error", {"{\"error\":{\"message\":\"overloaded\"}}\n"}},
      {"comments and blank lines", {": ping\n\n: ping\n\n"}},
      {"a data line that is no JSON, 9 bytes", {"data: zzz"}},
      {"10 MB of data lines that are no JSON", repeated_lines("data: zzz", kLargeStreamBytes)},
      {"data lines of JSON that is no chat event",
       {"data: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: 42\n\ndata: [1]\n\n"}},
      {"junk, then the end marker", {"data: zzz\n\n", "data: [DONE]\n\n"}},
  };
}

}  // namespace zurera::test
