#pragma once
// Writes JSON straight into a growing byte buffer: compact by default, or in
// the indented layout of the configuration file. Never fails.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace zurera::platform::json {

enum class Layout {
  compact,   // no white space at all
  indented,  // one member or element per line, two spaces per level, "key": value
};

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  // A key already written as a JSON string with its colon, `"name":` (records
  // prepare theirs once).
  void prepared_key(std::string_view quoted_with_colon);

  // Escapes only what JSON requires: \" \\ \b \f \n \r \t, other controls as
  // \u00xx; "/" and non-ASCII stay as they are. Invalid UTF-8 is written as U+FFFD.
  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Shortest text that reads back as the same double ("1.0", "1e16"); null when not finite.
  void floating(double value);
  // A free JSON value; object members in ascending byte order of their keys.
  void value(const nlohmann::json& value);

  std::string& buffer() { return out_; }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Layout layout_;
  int depth_ = 0;
  bool first_ = true;       // nothing written yet in the innermost open container
  bool after_key_ = false;  // the next value is a member's value
};

// Appends a JSON string (with quotes) to `out`, escaped as Writer::string does.
void append_string(std::string& out, std::string_view text);

}  // namespace zurera::platform::json
