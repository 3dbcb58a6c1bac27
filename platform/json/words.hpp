#pragma once
// Enumerations written as fixed words ("cluster", "swarm", "both"):
//
//   enum class NetworkScope { cluster, swarm, both };
//   const json::Words<NetworkScope>& json_words(json::For<NetworkScope>) {
//     static const json::Words<NetworkScope> words{
//         {NetworkScope::cluster, "cluster"}, {NetworkScope::swarm, "swarm"}, {NetworkScope::both, "both"}};
//     return words;
//   }
//
// A word is compared byte for byte; another one is refused with "unknown variant
// `x`, expected one of `cluster`, `swarm`, `both`". The object form {"swarm": null}
// is read too, as serde reads unit variants.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/codec.hpp"

namespace zurera::platform::json {

namespace detail {

// serde's list of what was expected: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& names);
// Reads a word; the index into `words`, or -1 after an error.
int read_word(Reader& r, const std::vector<std::string>& words, std::string_view expected);

}  // namespace detail

template <class E>
class Words {
 public:
  Words(std::initializer_list<std::pair<E, std::string_view>> words) {
    for (const auto& [value, word] : words) {
      values_.push_back(value);
      words_.emplace_back(word);
    }
    expected_ = detail::one_of(words_);
  }

  // The word of a value; empty for a value that has none.
  std::string_view word(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return words_[i];
    }
    return {};
  }

  bool read(Reader& r, E& out) const {
    const int index = detail::read_word(r, words_, expected_);
    if (index < 0) return false;
    out = values_[static_cast<std::size_t>(index)];
    return true;
  }

 private:
  std::vector<E> values_;
  std::vector<std::string> words_;
  std::string expected_;
};

template <class E>
concept HasWords = requires {
  { json_words(For<E>{}) } -> std::same_as<const Words<E>&>;
};

template <class E>
requires HasWords<E>
struct Codec<E> {
  static bool read(Reader& r, E& out) { return json_words(For<E>{}).read(r, out); }
  static void write(Writer& w, E value) { w.string(json_words(For<E>{}).word(value)); }
};

}  // namespace zurera::platform::json
