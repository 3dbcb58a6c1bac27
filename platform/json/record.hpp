#pragma once
// A record described once, field by field in declaration order; its reader and
// its writer both come from that description, with serde's error texts.
//
//   struct Membership { std::string cluster_id; std::optional<std::string> name;
//                       std::vector<std::string> bootnodes; };
//   const json::Record<Membership>& json_record(json::For<Membership>) {
//     static const auto record = json::Record<Membership>("Membership")
//         .required("cluster_id", &Membership::cluster_id).alias("room_id")
//         .optional("name", &Membership::name)
//         .defaulted("bootnodes", &Membership::bootnodes);
//     return record;
//   }
//
// Reading takes an object (keys in any order, undeclared keys skipped, a key or
// its alias given twice refused, the first missing required field in declaration
// order refused) or an array of the field values in declaration order.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/codec.hpp"

namespace zurera::platform::json {

namespace detail {

enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; must be given in the array form
  optional,   // absent: the member keeps its none state; must be given in the array form
  defaulted,  // absent: the member keeps the value T{} gave it; may be left off the end of the array form
};

enum class WriteRule : std::uint8_t {
  automatic,   // always, except a member in its none state, which is left out
  null,        // always; a member in its none state as null
  omit_empty,  // left out when the list is empty
  never,       // read only
};

struct FieldBase {
  std::string key;
  std::string written_key;  // `"key":`, prepared once for the writer
  Presence presence = Presence::required;
  WriteRule rule = WriteRule::automatic;
  bool has_none = false;

  virtual ~FieldBase() = default;
  virtual bool read(Reader& r, void* record) const = 0;
  virtual void write(Writer& w, const void* record) const = 0;
  virtual bool none(const void* record) const = 0;
  virtual bool empty(const void* record) const = 0;
};

// The type-independent part of a record: its fields and the reading and writing walk.
class RecordShape {
 public:
  void add(std::shared_ptr<FieldBase> field);
  void add_alias(std::string_view key);
  FieldBase& last();
  void set_nulls_written() { nulls_written_ = true; }

  // `type_text` names the record in errors ("struct X", "struct variant F::V").
  // `skip_key` (a tagged message's tag) is passed over in the object form;
  // `skip_first` passes over the first element (the tag) in the array form.
  bool read(Reader& r, void* out, std::string_view type_text, std::string_view skip_key = {},
            bool skip_first = false) const;
  void write_members(Writer& w, const void* in) const;
  std::size_t size() const { return fields_.size(); }

 private:
  static constexpr std::size_t kMaxFields = 128;

  bool read_object(Reader& r, void* out, std::string_view skip_key) const;
  bool read_array(Reader& r, void* out, std::string_view type_text, bool skip_first) const;
  int find(std::string_view key, std::size_t& hint) const;

  std::vector<std::shared_ptr<FieldBase>> fields_;
  std::vector<std::pair<std::string, std::uint16_t>> names_;  // keys and aliases -> field index
  bool nulls_written_ = false;
};

template <class T, class M>
struct MemberField final : FieldBase {
  explicit MemberField(M T::*m) : member(m) {}

  bool read(Reader& r, void* record) const override {
    return Codec<M>::read(r, static_cast<T*>(record)->*member);
  }
  void write(Writer& w, const void* record) const override {
    Codec<M>::write(w, static_cast<const T*>(record)->*member);
  }
  bool none(const void* record) const override {
    if constexpr (HasNone<M>) {
      return NoneState<M>::none(static_cast<const T*>(record)->*member);
    } else {
      return false;
    }
  }
  bool empty(const void* record) const override {
    if constexpr (requires(const M& m) { m.empty(); }) {
      return (static_cast<const T*>(record)->*member).empty();
    } else {
      return false;
    }
  }

  M T::*member;
};

}  // namespace detail

template <class T>
class Record {
 public:
  // `name` is the type's name in errors: "struct {name}", "struct {name} with N elements".
  explicit Record(std::string name) : name_(std::move(name)), type_text_("struct " + name_) {}

  // A field that must be given.
  template <class M>
  Record& required(std::string_view key, M T::*member) {
    return add(key, member, detail::Presence::required);
  }
  // A std::optional or Clearable member: absent and null give none (Clearable:
  // absent gives unchanged, null gives clear). Must be given in the array form.
  template <class M>
  Record& optional(std::string_view key, M T::*member) {
    static_assert(HasNone<M>, "an optional field needs a std::optional or Clearable member");
    return add(key, member, detail::Presence::optional);
  }
  // Absent gives the value that T's default constructor put in the member
  // (null still follows the member's type: refused for a bool, none for an
  // optional). The array form may end before it.
  template <class M>
  Record& defaulted(std::string_view key, M T::*member) {
    return add(key, member, detail::Presence::defaulted);
  }

  // Modifiers of the field declared last.
  // Another key read as this field; given with the key (or twice) it is a
  // duplicate named by the key. Never written.
  Record& alias(std::string_view key) {
    shape_.add_alias(key);
    return *this;
  }
  // Written as null while in its none state, instead of being left out.
  Record& write_null() { return rule(detail::WriteRule::null); }
  // Left out of the written object while the list is empty.
  Record& omit_empty() { return rule(detail::WriteRule::omit_empty); }
  // Read but never written (fields kept only for older documents).
  Record& read_only() { return rule(detail::WriteRule::never); }
  // For the whole record: members in their none state are written as null.
  Record& nulls_written() {
    shape_.set_nulls_written();
    return *this;
  }

  const std::string& name() const { return name_; }
  std::size_t size() const { return shape_.size(); }

  bool read(Reader& r, T& out) const { return shape_.read(r, &out, type_text_); }
  // Reads the fields of a variant of a tagged family (see Family).
  bool read_variant(Reader& r, T& out, std::string_view type_text, std::string_view tag_key) const {
    return shape_.read(r, &out, type_text, tag_key, true);
  }
  void write(Writer& w, const T& value) const {
    w.begin_object();
    shape_.write_members(w, &value);
    w.end_object();
  }
  // The members alone, for a writer that has opened the object (a tagged message after its tag).
  void write_members(Writer& w, const T& value) const { shape_.write_members(w, &value); }

 private:
  template <class M>
  Record& add(std::string_view key, M T::*member, detail::Presence presence) {
    static_assert(Coded<M>,
                  "no Codec for this member type: declare its json_record, json_words or json_family");
    auto field = std::make_shared<detail::MemberField<T, M>>(member);
    field->key = std::string(key);
    field->presence = presence;
    field->has_none = HasNone<M>;
    shape_.add(std::move(field));
    return *this;
  }
  Record& rule(detail::WriteRule rule) {
    shape_.last().rule = rule;
    return *this;
  }

  std::string name_;
  std::string type_text_;
  detail::RecordShape shape_;
};

template <class T>
concept HasRecord = requires {
  { json_record(For<T>{}) } -> std::same_as<const Record<T>&>;
};

template <class T>
requires HasRecord<T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return json_record(For<T>{}).read(r, out); }
  static void write(Writer& w, const T& value) { json_record(For<T>{}).write(w, value); }
};

}  // namespace zurera::platform::json
