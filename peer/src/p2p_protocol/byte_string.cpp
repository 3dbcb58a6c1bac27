/*
 * Converts byte strings to and from JSON number arrays, reading through the plain byte vector
 * codec and writing straight into the writer's buffer with digits from a table built at compile
 * time.
 */
#include "p2p_protocol/byte_string.hpp"

#include <array>
#include <cstring>

#include "platform/json/json.hpp"

namespace zurera::platform::json {

namespace {

struct Decimal {
  char text[4];
  std::uint8_t size;
};

constexpr auto kDecimals = [] {
  std::array<Decimal, 256> table{};
  for (int v = 0; v < 256; ++v) {
    auto& d = table[static_cast<std::size_t>(v)];
    if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

}  // namespace

bool Codec<zurera::ByteString>::read(Reader& r, zurera::ByteString& out) {
  return Codec<std::vector<std::uint8_t>>::read(r, out);
}

void Codec<zurera::ByteString>::write(Writer& w, const zurera::ByteString& value) {
  w.begin_array();
  std::string& out = w.buffer();
  const std::size_t start = out.size();
  out.resize(start + value.size() * 4);  // at most three digits and a comma per byte
  char* p = out.data() + start;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i != 0) *p++ = ',';
    const Decimal& d = kDecimals[value[i]];
    // Copies a fixed four bytes, then advances by the real digit count, so the next element
    // overwrites the surplus. This stays in bounds because element i starts at offset 4 * i at
    // most.
    std::memcpy(p, d.text, 4);
    p += d.size;
  }
  // Drops the unused tail: bytes 7 and 205 reserve 8 characters and keep the 5 of 7,205.
  out.resize(static_cast<std::size_t>(p - out.data()));
  w.end_array();
}

}  // namespace zurera::platform::json
