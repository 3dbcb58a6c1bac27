#pragma once
// Bytes that travel as a JSON array of decimal numbers 0 to 255 (never hex or base64).
#include <cstdint>
#include <utility>
#include <vector>

namespace zurera {

struct ByteString : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  ByteString() = default;
  ByteString(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
};

}  // namespace zurera

namespace zurera::platform::json {

class Reader;
class Writer;
template <class T>
struct Codec;

// Read as any list of u8; written in one pass from a table of the 256 numbers (sealed
// request and reply pieces are the bulk of proxied traffic).
template <>
struct Codec<zurera::ByteString> {
  static bool read(Reader& r, zurera::ByteString& out);
  static void write(Writer& w, const zurera::ByteString& value);
};

}  // namespace zurera::platform::json
