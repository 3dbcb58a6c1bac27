#pragma once
// Key material that is overwritten with zeros when it is dropped: a wipe the
// compiler may not optimise away, and a fixed-size holder that wipes itself.
#include <algorithm>
#include <span>

#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

void secure_wipe(std::span<std::uint8_t> bytes);

// N secret bytes, zeroed on destruction and when moved from.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(const FixedBytes<N>& bytes) : bytes_(bytes) {}
  // Takes the bytes and wipes the source.
  static SecretBytes take(FixedBytes<N>& source) {
    SecretBytes out(source);
    secure_wipe(source);
    return out;
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { secure_wipe(other.bytes_); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_wipe(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { secure_wipe(bytes_); }

  const FixedBytes<N>& bytes() const { return bytes_; }
  FixedBytes<N>& bytes() { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }

 private:
  FixedBytes<N> bytes_{};
};

}  // namespace zurera::platform::crypto
