#pragma once
// URL query strings (application/x-www-form-urlencoded) and percent-decoding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zurera::platform::http {

// Decodes %XY escapes; a "%" not followed by two hex digits is kept as it is.
// With plus_as_space, "+" becomes a blank (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Escapes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// The key=value pairs of a query, decoded, in order; repeated keys are kept.
class QueryParams {
 public:
  using Pair = std::pair<std::string, std::string>;

  QueryParams() = default;
  // Reads the text after "?" (without the "?"). Empty pieces ("a=1&&b=2") are
  // skipped; a piece without "=" is a key with an empty value.
  static QueryParams parse(std::string_view query);

  // The first value of key.
  std::optional<std::string_view> get(std::string_view key) const;
  std::size_t count(std::string_view key) const;

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace zurera::platform::http
