#pragma once
// A pull reader over one JSON text: the caller asks for the value it wants and
// the reader checks the text as it goes, without building a document. Errors
// carry serde_json's wording; the first error is kept and every later call fails.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"

namespace zurera::platform::json {

// Arrays and objects nest at most this deep; the outermost one is level 1.
inline constexpr int kMaxDepth = 127;

enum class Mode {
  // The text as received: errors carry " at line L column C", and a record in
  // array form followed by more elements fails with "trailing characters".
  text,
  // A value held from an enclosing message that was already checked whole (the
  // members of a tagged message): no positions, and surplus array elements are
  // counted ("invalid length N, expected K elements in sequence").
  held,
};

// A JSON number as read: whole numbers in range stay integers.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating

  // serde's description of the value: "integer `5`" or "floating point `5.0`".
  std::string describe() const;
};

class Reader {
 public:
  static constexpr int kEnd = -1;

  explicit Reader(std::string_view text, Mode mode = Mode::text) : text_(text), mode_(mode) {}

  Mode mode() const { return mode_; }
  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  // Whether `view` points into the text (and not into the reader's scratch buffer).
  bool in_text(std::string_view view) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(text_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(view.data());
    return at >= begin && at <= begin + text_.size();
  }

  // Skips white space and returns the next byte without reading it; kEnd at the end.
  int peek() {
    skip_space();
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  }

  // Scalars. Each reads the next value when it has the wanted kind, and
  // otherwise fails with "invalid type: {found}, expected {expected}".
  bool read_string(std::string& out, std::string_view expected);
  // Like read_string without a copy when the string holds no escape; the view
  // stays valid until the next read of a string.
  bool read_string_view(std::string_view& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  bool read_number(Number& out, std::string_view expected);
  // When the next value is null, reads it: 1 read, 0 not null, -1 error.
  int try_null();

  // Containers. The caller has seen '{' or '[' with peek().
  bool begin_object();
  // 1: a key was read (call colon() before the value); 0: the object ended; -1: error.
  int next_key(std::string_view& key);
  bool colon();
  // Reads the '}' that must follow the single member of an enum in object form.
  bool end_object();
  bool begin_array();
  // 1: another element follows; 0: the array ended; -1: error.
  int next_element();
  // After `wanted` elements of a fixed-length array: the array must end here.
  bool end_array(std::size_t wanted);

  // Reads and checks any value.
  bool skip_value();
  // Reads any value as a free JSON value (a repeated key keeps its last value).
  bool read_value(nlohmann::json& out);

  // Only white space may follow the value ("trailing characters").
  bool finish();

  // Errors. Every one returns false.
  // "invalid type: {description of the next value}, expected {expected}"; reads
  // a scalar to describe it, and reports a syntax error where no value starts.
  bool fail_invalid_type(std::string_view expected);
  // The same for a value already read.
  bool fail_invalid_type(const std::string& found, std::string_view expected);
  bool fail_invalid_value(const std::string& found, std::string_view expected);
  // A data error at the current position.
  bool fail(std::string message);
  // "expected value" (or "EOF while parsing a value") at the next byte: where
  // serde_json wants a string or an object and meets something else.
  bool fail_not_a_value();
  // A data error raised by a record after its key (duplicate field): the
  // position follows the white space after the key, as serde_json reports it.
  bool fail_after_key(std::string message);
  bool failed() const { return failed_; }
  // Adds a key path segment while an error travels outwards.
  void add_path(std::string segment) { error_.path.push_back(std::move(segment)); }
  // Takes over the error of a reader that read a part of this one's text.
  bool adopt_error(Reader& other) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(other.error_);
    }
    return false;
  }
  // The error with its path outermost first (call once, after a failure).
  ReadError take_error();

  int depth() const { return depth_; }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  int byte_at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : kEnd; }

  // Errors at serde_json's two positions: after what was read, or at the next byte.
  bool error_here(ErrorKind kind, std::string message);
  bool error_peek(ErrorKind kind, std::string message);

  // Scans a string whose opening quote is at pos_. Decodes into `decoded` when
  // it holds escapes (then `out` views `decoded`), else `out` views the text.
  bool scan_string(std::string_view& out, std::string& decoded);
  bool scan_escape(std::string& decoded);
  bool scan_hex4(std::uint32_t& out);
  bool scan_number(Number& out);
  bool scan_literal(std::string_view rest);
  bool enter();  // depth check before '{' or '['
  void close_container();
  // The step to the next member or element: 1 one follows, 0 the container ended, -1 error.
  int next_in_container(char closer, const char* eof_message, const char* separator_message);
  // A value that is not an array or an object, read whole.
  struct Scalar {
    enum class Kind : std::uint8_t { null, boolean, number, string };
    Kind kind = Kind::null;
    bool boolean = false;
    Number number;
    std::string_view text;
  };
  bool scan_scalar(int c, Scalar& out);
  bool read_value_at(nlohmann::json& out);
  bool skip_container();
  bool describe_next(std::string& found);

  std::string_view text_;
  std::size_t pos_ = 0;
  Mode mode_;
  int depth_ = 0;
  bool first_ = false;  // no member/element read yet in the innermost open container
  bool failed_ = false;
  std::string scratch_;  // decoded strings that held escapes
  ReadError error_;
};

// serde's description of a string: `string "a\"b"`.
std::string describe_string(std::string_view text);

}  // namespace zurera::platform::json
