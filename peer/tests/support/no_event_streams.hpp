#pragma once
// Replies that call themselves an event stream (text/event-stream) and carry
// no event at all: what a server sends when it answers with something else.
// Each is the pieces the fake server sends.
#include <string>
#include <vector>

namespace zurera::test {

struct NoEventStream {
  const char* name;
  std::vector<std::string> pieces;
};

inline std::vector<NoEventStream> no_event_streams() {
  return {
      {"five bytes", {"hello"}},
      {"10 MB without a line end", {std::string(5'000'000, 'x'), std::string(5'000'000, 'y')}},
      {"a JSON error", {"{\"error\":{\"message\":\"overloaded\"}}\n"}},
      {"comments and blank lines", {": ping\n\n: ping\n\n"}},
  };
}

}  // namespace zurera::test
