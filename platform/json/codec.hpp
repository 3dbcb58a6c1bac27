#pragma once
// How each kind of value is read and written: Codec<T>::read(Reader&, T&) and
// Codec<T>::write(Writer&, const T&). The expectation texts ("a string", "u32",
// "a sequence", ...) are serde's, so refusals read exactly like the peers' own.
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/clearable.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/timestamp.hpp"
#include "platform/json/uuid.hpp"
#include "platform/json/writer.hpp"

namespace zurera::platform::json {

// Tag for the hooks by which a type of ours declares its JSON form, found by
// argument-dependent lookup (declare the hook right after the type):
//   const Record<T>& json_record(For<T>);  a record: object, or array of its fields
//   const Words<E>& json_words(For<E>);    an enumeration written as fixed words
//   const Family<V>& json_family(For<V>);  a tagged message family over a std::variant
template <class T>
struct For {};

template <class T>
struct Codec;

template <class T>
concept Coded = requires(Reader& r, Writer& w, T& value, const T& cvalue) {
  { Codec<T>::read(r, value) } -> std::same_as<bool>;
  Codec<T>::write(w, cvalue);
};

// Values that have a "none" state: an absent optional field keeps it, and the
// writer leaves such a field out (or writes null) while it holds it.
template <class T>
struct NoneState : std::false_type {};
template <class T>
struct NoneState<std::optional<T>> : std::true_type {
  static bool none(const std::optional<T>& v) { return !v.has_value(); }
};
template <class T>
struct NoneState<Clearable<T>> : std::true_type {
  static bool none(const Clearable<T>& v) { return v.unchanged(); }
};
template <class T>
concept HasNone = NoneState<T>::value;

namespace detail {

bool read_unsigned(Reader& r, std::uint64_t max, std::string_view name, std::uint64_t& out);
bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
bool read_uuid(Reader& r, Uuid& out);
bool read_timestamp(Reader& r, Timestamp& out);
std::string index_segment(std::size_t index);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
  static void write(Writer& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out, "a boolean"); }
  static void write(Writer& w, bool value) { w.boolean(value); }
};

// Whole numbers only: a fraction, an exponent or a number beyond the 64-bit
// ranges is "invalid type: floating point ..."; out of the type's range is
// "invalid value: integer ...".
template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
  static bool read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t value = 0;
      if (!detail::read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>(), value)) {
        return false;
      }
      out = static_cast<I>(value);
    } else {
      std::uint64_t value = 0;
      if (!detail::read_unsigned(r, std::numeric_limits<I>::max(), detail::integer_name<I>(), value)) {
        return false;
      }
      out = static_cast<I>(value);
    }
    return true;
  }
  static void write(Writer& w, I value) {
    if constexpr (std::is_signed_v<I>) {
      w.signed_integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
};

// Any JSON number; written in its shortest form, null when not finite.
template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) {
    Number number;
    if (!r.read_number(number, "f64")) return false;
    switch (number.kind) {
      case Number::Kind::unsigned_integer:
        out = static_cast<double>(number.u);
        break;
      case Number::Kind::signed_integer:
        out = static_cast<double>(number.i);
        break;
      case Number::Kind::floating:
        out = number.f;
        break;
    }
    return true;
  }
  static void write(Writer& w, double value) { w.floating(value); }
};

// A free JSON value: anything, held as parsed.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return r.read_value(out); }
  static void write(Writer& w, const nlohmann::json& value) { w.value(value); }
};

template <>
struct Codec<Uuid> {
  static bool read(Reader& r, Uuid& out) { return detail::read_uuid(r, out); }
  static void write(Writer& w, const Uuid& value) { w.string(value.to_string()); }
};

template <>
struct Codec<Timestamp> {
  static bool read(Reader& r, Timestamp& out) { return detail::read_timestamp(r, out); }
  static void write(Writer& w, const Timestamp& value) { w.string(format_rfc3339(value)); }
};

template <class E>
struct Codec<std::vector<E>> {
  static bool read(Reader& r, std::vector<E>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    for (;;) {
      const int more = r.next_element();
      if (more <= 0) return more == 0;
      bool ok;
      if constexpr (std::is_same_v<E, bool>) {
        bool element = false;
        ok = Codec<bool>::read(r, element);
        out.push_back(element);
      } else {
        ok = Codec<E>::read(r, out.emplace_back());
      }
      if (!ok) {
        r.add_path(detail::index_segment(out.size() - 1));
        return false;
      }
    }
  }
  static void write(Writer& w, const std::vector<E>& value) {
    w.begin_array();
    for (const auto& element : value) Codec<E>::write(w, element);
    w.end_array();
  }
};

// null gives none; written as null when none (a record field leaves it out instead).
template <class E>
struct Codec<std::optional<E>> {
  static bool read(Reader& r, std::optional<E>& out) {
    const int null = r.try_null();
    if (null != 0) {
      out.reset();
      return null > 0;
    }
    if (!out) out.emplace();
    return Codec<E>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<E>& value) {
    if (value) {
      Codec<E>::write(w, *value);
    } else {
      w.null();
    }
  }
};

// null gives clear, a value gives set; an absent key leaves it unchanged.
template <class E>
struct Codec<Clearable<E>> {
  static bool read(Reader& r, Clearable<E>& out) {
    const int null = r.try_null();
    if (null != 0) {
      out = Clearable<E>::cleared();
      return null > 0;
    }
    out.state = Clearable<E>::State::set;
    return Codec<E>::read(r, out.value);
  }
  static void write(Writer& w, const Clearable<E>& value) {
    if (value.is_set()) {
      Codec<E>::write(w, value.value);
    } else {
      w.null();
    }
  }
};

}  // namespace zurera::platform::json
