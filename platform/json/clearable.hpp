#pragma once
// A setting that an update may leave alone, clear, or set: an absent key gives
// unchanged, null gives clear, a value gives set.
#include <utility>

namespace zurera::platform::json {

template <class T>
struct Clearable {
  enum class State { unchanged, clear, set };

  State state = State::unchanged;
  T value{};

  static Clearable cleared() { return Clearable{State::clear, T{}}; }
  static Clearable of(T v) { return Clearable{State::set, std::move(v)}; }

  bool unchanged() const { return state == State::unchanged; }
  bool is_clear() const { return state == State::clear; }
  bool is_set() const { return state == State::set; }

  bool operator==(const Clearable&) const = default;
};

}  // namespace zurera::platform::json
