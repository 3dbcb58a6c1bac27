/*
 * Converts byte strings to base58 text and back by long multiplication in the target base. Leading
 * zero bytes carry no numeric value, so they are counted apart and map one to one onto leading '1'
 * characters.
 */
#include "platform/libp2p/base58.hpp"

#include <array>

namespace zurera::platform::libp2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverts the alphabet at compile time; -1 marks ASCII characters outside it.
constexpr std::array<int, 128> make_index() {
  std::array<int, 128> index{};
  for (auto& v : index) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return index;
}
constexpr auto kIndex = make_index();

// Peer ids and keys are short; longer texts are refused rather than costing quadratic time.
constexpr std::size_t kMaxText = 1024;

}  // namespace

std::string base58_encode(BytesView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Big-endian base-58 digits, built by repeated multiply-and-add.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Runs on through all used digits even with no carry, since each must be multiplied by 256.
    // Bytes 01 00 give digit 1, then 256 = 4 * 58 + 24, so "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  while (it != digits.end() && *it == 0) ++it;
  std::string text(zeros, '1');
  for (; it != digits.end(); ++it) text.push_back(kAlphabet[*it]);
  return text;
}

Result<Bytes> base58_decode(std::string_view text) {
  if (text.size() > kMaxText) return fail("base58 text too long");
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  // The factor 0.733 lies just above log 58 / log 256, about 0.7322, so the result fits the
  // buffer.
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The range test keeps bytes of 128 and up from indexing past the table.
    int digit = c < 128 ? kIndex[c] : -1;
    if (digit < 0) return fail("invalid base58 character");
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  // For text made only of '1's used is 0, so nothing follows the zero bytes.
  auto it = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - used);
  while (it != bytes.end() && *it == 0) ++it;
  Bytes out(ones, 0);
  out.insert(out.end(), it, bytes.end());
  return out;
}

}  // namespace zurera::platform::libp2p
