#pragma once
// A text id of one kind (a peer's, a swarm's, a request's ...) as a type of
// its own, so that handing one kind where another is wanted does not compile.
// It holds the text as it is: construction is explicit, `str()` and `view()`
// give it back at the edges (messages, wire frames, the store), and in JSON it
// is the plain string, so no wire or stored form changes.
#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zurera::platform::core {

template <typename Tag>
class StrongId {
 public:
  StrongId() = default;
  explicit StrongId(std::string value) : value_(std::move(value)) {}
  explicit StrongId(std::string_view value) : value_(value) {}
  explicit StrongId(const char* value) : value_(value) {}

  const std::string& str() const& { return value_; }
  std::string str() && { return std::move(value_); }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const StrongId&, const StrongId&) = default;
  friend std::strong_ordering operator<=>(const StrongId&, const StrongId&) = default;

  friend std::ostream& operator<<(std::ostream& out, const StrongId& id) { return out << id.value_; }

  // nlohmann/json finds these by argument-dependent lookup; templates keep
  // this header free of the JSON library.
  template <typename Json>
  friend void to_json(Json& json, const StrongId& id) {
    json = id.value_;
  }
  template <typename Json>
  friend void from_json(const Json& json, StrongId& id) {
    id.value_ = json.template get<std::string>();
  }

 private:
  std::string value_;
};

}  // namespace zurera::platform::core

template <typename Tag>
struct std::hash<zurera::platform::core::StrongId<Tag>> {
  std::size_t operator()(const zurera::platform::core::StrongId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};
