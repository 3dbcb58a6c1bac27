#pragma once
// Joins text that arrives in chunks so that a multi-byte UTF-8 character split
// across two chunks is passed on whole, never dropped or cut.
#include <string>
#include <string_view>

namespace zurera {

class Utf8ChunkJoiner {
 public:
  // The chunk's text up to its last complete character; an unfinished
  // character at its end is held back for the next chunk.
  std::string push(std::string_view chunk);
  // Whatever is still held back (the stream ended inside a character).
  std::string finish();

 private:
  std::string pending_;
};

// The first `count` characters of UTF-8 text (bytes that are not UTF-8 count
// as one character each).
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace zurera
