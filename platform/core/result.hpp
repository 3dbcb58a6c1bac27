#pragma once
// Results for expected failures: a value or an error text.
#include <expected>
#include <string>

namespace zurera {

template <typename T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("Lobby unreachable");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace zurera
