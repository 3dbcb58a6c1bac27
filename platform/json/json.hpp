#pragma once
// The JSON record layer in one include: read a whole text into a value of a
// declared type, write a value as compact (or indented) JSON.
//
//   Result<ClusterResponse> reply = json::read<ClusterResponse>(body);
//   std::string text = json::write(message);
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/family.hpp"
#include "platform/json/record.hpp"
#include "platform/json/words.hpp"

namespace zurera::platform::json {

// Reads one whole value (white space around it allowed) with the error's
// kind, position and key path.
template <Coded T>
std::expected<T, ReadError> read_detailed(std::string_view text) {
  Reader reader(text);
  T value{};
  if (Codec<T>::read(reader, value) && reader.finish()) return value;
  return std::unexpected(reader.take_error());
}

// Reads one whole value; the error is the reader's text, e.g.
// "missing field `peer_id` at line 1 column 2".
template <Coded T>
Result<T> read(std::string_view text) {
  auto result = read_detailed<T>(text);
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

// Appends the value's JSON text to `out`.
template <Coded T>
void write(std::string& out, const T& value, Layout layout = Layout::compact) {
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
}

template <Coded T>
std::string write(const T& value, Layout layout = Layout::compact) {
  std::string out;
  write(out, value, layout);
  return out;
}

}  // namespace zurera::platform::json
