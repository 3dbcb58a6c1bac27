#include "platform/json/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/json/detail/utf8.hpp"

namespace zurera::platform::json {

namespace {

// Random bytes drawn from the secure generator a few kilobytes at a time: a
// draw costs OpenSSL a system call (its fork check), and request ids are made
// on every request. A fork discards every thread's unused bytes, so parent
// and child never hand out the same ones.
std::atomic<unsigned> fork_generation{0};

class RandomBytes {
 public:
  void take(std::uint8_t* out, std::size_t n) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || used_ + n > pool_.size()) refill(generation);
    std::memcpy(out, pool_.data() + used_, n);
    // Bytes handed out are not kept in memory.
    std::memset(pool_.data() + used_, 0, n);
    used_ += n;
  }

 private:
  void refill(unsigned generation) {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
      throw std::runtime_error("the secure random generator failed");
    }
    generation_ = generation;
    used_ = 0;
  }

  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = sizeof pool_;
  unsigned generation_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits at the given offsets of `text` (hyphens skipped by the caller's layout).
bool read_digits(std::string_view text, bool hyphenated, Uuid& out) {
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

std::string number(std::size_t n) {
  return std::to_string(n);
}

// Why `text` is not a UUID, in the wording of the widely used Rust uuid crate.
std::string explain(std::string_view input) {
  // Character positions are counted in characters, from 1.
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {};
  std::size_t index = 0;  // character index within body
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  while (p < end) {
    if (*p >= 0x80) {
      const int n = detail::utf8_sequence(p, end);
      if (n < 0) return "non-UTF8 input";
      return "invalid character: found `" + std::string(reinterpret_cast<const char*>(p), n) + "` at " +
             number(index + offset + 1);
    }
    if (*p == '-') {
      if (hyphens < 4)
        bounds[hyphens] = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(body.data()));
      ++hyphens;
    } else if (hex_value(static_cast<char>(*p)) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(*p)) + "` at " +
             number(index + offset + 1);
    }
    ++p;
    ++index;
  }
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + number(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + number(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (int i = 0; i < 4; ++i) {
    if (bounds[i] != kStarts[i + 1] - 1) {
      return "invalid group length in group " + number(i) + ": expected " + number(kLengths[i]) + ", found " +
             number(bounds[i] - kStarts[i]);
    }
  }
  return "invalid group length in group 4: expected 12, found " + number(body.size() - kStarts[4]);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid out;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = read_digits(text, false, out);
      break;
    case 36:
      ok = read_digits(text, true, out);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, out);
      break;
    case 45:
      ok = text.starts_with("urn:uuid:") && read_digits(text.substr(9), true, out);
      break;
    default:
      break;
  }
  if (ok) return out;
  return fail(explain(text));
}

namespace {

// 16 random bytes with the RFC 4122 variant bits set; the version is the caller's.
Uuid random_with_variant() {
  thread_local RandomBytes random;
  Uuid out;
  random.take(out.bytes.data(), out.bytes.size());
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid out = random_with_variant();
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);
  return out;
}

Uuid Uuid::time_ordered_v7() {
  thread_local std::uint64_t last_ms = 0;
  thread_local std::uint16_t counter = 0;  // 12 bits
  Uuid out = random_with_variant();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  if (ms > last_ms) {
    // A fresh millisecond starts the counter low in its range, at a random
    // point, so that many ids fit in it before it runs over.
    counter = static_cast<std::uint16_t>(out.bytes[7] & 0x7F);
  } else {
    // The same millisecond, or a clock set back: stay after the last id.
    ms = last_ms;
    if (++counter > 0x0FFF) {
      ++ms;
      counter = 0;
    }
  }
  last_ms = ms;
  for (int i = 0; i < 6; ++i) out.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  out.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  out.bytes[7] = static_cast<std::uint8_t>(counter & 0xFF);
  return out;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (const auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace zurera::platform::json
