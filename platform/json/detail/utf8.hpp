#pragma once
// UTF-8 checks shared by the reader (refuse) and the writer (replace).
#include <cstddef>

namespace zurera::platform::json::detail {

// At a byte >= 0x80: the length of the well-formed sequence that starts there
// (2 to 4), or minus the length of its maximal ill-formed subpart (-1 to -3),
// which a lossy decoder replaces by one U+FFFD.
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  int need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (p + i >= end) return -i;
    const unsigned char c = p[i];
    const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -i;
  }
  return need + 1;
}

}  // namespace zurera::platform::json::detail
