#pragma once
// A tagged message family: a std::variant of records, written as one object
// whose member "type" names the variant, first, then the variant's fields.
//
//   using Message = std::variant<Ping, ProxyRequestEnd>;
//   const json::Family<Message>& json_family(json::For<Message>) {
//     static const auto family = json::Family<Message>("StreamMessage")
//         .variant<Ping>("ping", "Ping")
//         .variant<ProxyRequestEnd>("proxyrequestend", "ProxyRequestEnd");
//     return family;
//   }
//
// Reading checks the whole text first (syntax, nesting, the tag: "type" may
// stand anywhere, or the tag first in an array), with positions in its errors;
// then it builds the variant from the other members or elements, without
// positions (as serde does with internally tagged enums).
#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"

namespace zurera::platform::json {

namespace detail {

struct Envelope {
  int tag = -1;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Reads the envelope of a tagged message and finds its tag among `tags`.
bool read_envelope(Reader& r, const std::vector<std::string>& tags, std::string_view tag_key,
                   std::string_view envelope_text, std::string_view expected_tags, Envelope& out);
std::string one_of(const std::vector<std::string>& names);

template <class Alt, class V>
struct IndexOf;
template <class Alt, class... Ts>
struct IndexOf<Alt, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<Alt, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
  static_assert(value < sizeof...(Ts), "not an alternative of this family's variant");
};

}  // namespace detail

template <class V>
class Family {
 public:
  // `name` appears in errors: "internally tagged enum {name}", "struct variant {name}::{variant}".
  explicit Family(std::string name, std::string tag_key = "type")
      : name_(std::move(name)),
        tag_key_(std::move(tag_key)),
        envelope_text_("internally tagged enum " + name_),
        by_index_(std::variant_size_v<V>, -1) {}

  // The next variant in declaration order (the order of the unknown-variant
  // error's list). Alt is an alternative of V with a json_record, or an empty
  // struct for a variant without fields; `variant_name` is its name in errors.
  template <class Alt>
  Family& variant(std::string tag, std::string variant_name) {
    static_assert(HasRecord<Alt> || std::is_empty_v<Alt>, "a variant with fields needs a json_record");
    by_index_[detail::IndexOf<Alt, V>::value] = static_cast<int>(entries_.size());
    entries_.push_back(
        Entry{tag, "struct variant " + name_ + "::" + variant_name, &read_variant<Alt>, &write_variant<Alt>});
    tags_.push_back(std::move(tag));
    expected_ = detail::one_of(tags_);
    return *this;
  }

  bool read(Reader& r, V& out) const {
    detail::Envelope envelope;
    if (!detail::read_envelope(r, tags_, tag_key_, envelope_text_, expected_, envelope)) return false;
    Reader held(r.text().substr(envelope.begin, envelope.end - envelope.begin), Mode::held);
    const Entry& entry = entries_[static_cast<std::size_t>(envelope.tag)];
    return entry.read(entry, held, out, tag_key_) || r.adopt_error(held);
  }

  void write(Writer& w, const V& value) const {
    const int index = by_index_[value.index()];
    assert(index >= 0 && "variant not declared in its family");
    w.begin_object();
    if (index >= 0) {
      const Entry& entry = entries_[static_cast<std::size_t>(index)];
      w.key(tag_key_);
      w.string(entry.tag);
      entry.write(w, value);
    }
    w.end_object();
  }

  // The tag of the variant a value holds.
  std::string_view tag(const V& value) const {
    const int index = by_index_[value.index()];
    return index < 0 ? std::string_view() : std::string_view(entries_[static_cast<std::size_t>(index)].tag);
  }

 private:
  struct Entry {
    std::string tag;
    std::string type_text;
    bool (*read)(const Entry&, Reader&, V&, std::string_view tag_key);
    void (*write)(Writer&, const V&);
  };

  template <class Alt>
  static const Record<Alt>& record_of() {
    if constexpr (HasRecord<Alt>) {
      return json_record(For<Alt>{});
    } else {
      static const Record<Alt> no_fields("");
      return no_fields;
    }
  }
  template <class Alt>
  static bool read_variant(const Entry& entry, Reader& r, V& out, std::string_view tag_key) {
    Alt& value = out.template emplace<Alt>();
    return record_of<Alt>().read_variant(r, value, entry.type_text, tag_key);
  }
  template <class Alt>
  static void write_variant(Writer& w, const V& value) {
    record_of<Alt>().write_members(w, std::get<Alt>(value));
  }

  std::string name_;
  std::string tag_key_;
  std::string envelope_text_;
  std::string expected_;
  std::vector<Entry> entries_;
  std::vector<std::string> tags_;
  std::vector<int> by_index_;
};

template <class V>
concept HasFamily = requires {
  { json_family(For<V>{}) } -> std::same_as<const Family<V>&>;
};

template <class V>
requires HasFamily<V>
struct Codec<V> {
  static bool read(Reader& r, V& out) { return json_family(For<V>{}).read(r, out); }
  static void write(Writer& w, const V& value) { json_family(For<V>{}).write(w, value); }
};

}  // namespace zurera::platform::json
