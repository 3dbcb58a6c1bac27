#pragma once
// The byte form of a stored record: an 8-byte header (model id, version; each
// u32 little-endian), then the fields in declaration order with no names or
// gaps. Text and byte lists carry a u64 little-endian length; numbers are
// little-endian; a bool is one byte, 0 or 1. Key values are another form:
// text as its bytes, a u64 big-endian so that byte order is numeric order.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace zurera::tx_db {

inline constexpr std::size_t kHeaderSize = 8;

// Appends fields to a value whose size the caller reserved.
class RecordWriter {
 public:
  explicit RecordWriter(Bytes& out) : out_(out) {}

  void header(std::uint32_t model_id, std::uint32_t version);
  void field(const std::string& text);
  void field(const Bytes& bytes);
  void field(std::uint64_t value);
  void field(std::int64_t value);
  void field(std::uint32_t value);
  void field(bool value);

  // The body bytes each field takes.
  static std::size_t size_of(const std::string& text) { return 8 + text.size(); }
  static std::size_t size_of(const Bytes& bytes) { return 8 + bytes.size(); }
  static std::size_t size_of(std::uint64_t) { return 8; }
  static std::size_t size_of(std::int64_t) { return 8; }
  static std::size_t size_of(std::uint32_t) { return 4; }
  static std::size_t size_of(bool) { return 1; }

 private:
  void little_endian(std::uint64_t value, int bytes);
  Bytes& out_;
};

// Reads fields in order; the first failure is kept and every later read fails.
class RecordReader {
 public:
  explicit RecordReader(ByteView value) : data_(value) {}

  // Checks the header against the model's id and version 1.
  bool header(std::uint32_t model_id);
  bool field(std::string& text);
  bool field(Bytes& bytes);
  bool field(std::uint64_t& value);
  bool field(std::int64_t& value);
  bool field(std::uint32_t& value);
  bool field(bool& value);

  const std::string& error() const { return error_; }

 private:
  bool take(std::size_t count, std::string_view what, ByteView& out);
  bool little_endian(int bytes, std::string_view what, std::uint64_t& out);
  bool fail(std::string message);

  ByteView data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Key forms.
inline Bytes key_of(const std::string& text) {
  return to_bytes(text);
}
Bytes key_of(std::uint64_t value);

}  // namespace zurera::tx_db
