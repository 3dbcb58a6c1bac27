/*
 * Turns integers and doubles into text appended to a caller's string, using std::to_chars on small
 * stack buffers. Integers go straight through; doubles are split into digits and a decimal
 * exponent, then laid out again in plain or exponent form.
 */
#include "platform/json/number_text.hpp"

#include <charconv>
#include <cmath>

namespace zurera::platform::json {

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char sci[40];
  auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int length = 0;
  while (p < result.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  // The exponent: "e+05" -> 5, "e-07" -> -7.
  int exponent = 0;
  const char* e = p + 1;
  // std::from_chars takes a minus sign but no plus sign, so the '+' must be skipped first.
  if (*e == '+') ++e;
  std::from_chars(e, result.ptr, exponent);
  // value = 0.d1d2..dn * 10^kk  (digits as an integer times 10^(kk - length))
  const int kk = exponent + 1;
  const int k = kk - length;
  if (0 <= k && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    append_signed(out, kk - 1);
  }
}

}  // namespace zurera::platform::json
