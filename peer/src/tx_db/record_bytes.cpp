#include "tx_db/record_bytes.hpp"

#include "platform/core/text.hpp"

namespace zurera::tx_db {

void RecordWriter::little_endian(std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void RecordWriter::header(std::uint32_t model_id, std::uint32_t version) {
  little_endian(model_id, 4);
  little_endian(version, 4);
}

void RecordWriter::field(const std::string& text) {
  little_endian(text.size(), 8);
  out_.insert(out_.end(), text.begin(), text.end());
}

void RecordWriter::field(const Bytes& bytes) {
  little_endian(bytes.size(), 8);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void RecordWriter::field(std::uint64_t value) {
  little_endian(value, 8);
}
void RecordWriter::field(std::int64_t value) {
  little_endian(static_cast<std::uint64_t>(value), 8);
}
void RecordWriter::field(std::uint32_t value) {
  little_endian(value, 4);
}
void RecordWriter::field(bool value) {
  out_.push_back(value ? 1 : 0);
}

bool RecordReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool RecordReader::take(std::size_t count, std::string_view what, ByteView& out) {
  if (!error_.empty()) return false;
  if (count > data_.size() - pos_) {
    return fail("unexpected end of stored value while reading " + std::string(what) + " at byte " +
                std::to_string(pos_));
  }
  out = data_.subspan(pos_, count);
  pos_ += count;
  return true;
}

bool RecordReader::little_endian(int bytes, std::string_view what, std::uint64_t& out) {
  ByteView raw;
  if (!take(static_cast<std::size_t>(bytes), what, raw)) return false;
  out = 0;
  for (int i = bytes - 1; i >= 0; --i) out = (out << 8) | raw[static_cast<std::size_t>(i)];
  return true;
}

bool RecordReader::header(std::uint32_t model_id) {
  std::uint64_t id = 0;
  std::uint64_t version = 0;
  if (!little_endian(4, "the model id", id) || !little_endian(4, "the model version", version)) return false;
  if (version != 1) return fail("unsupported model version " + std::to_string(version) + " (supported: 1)");
  if (id != model_id) {
    return fail("mismatched model id: stored " + std::to_string(id) + ", expected " +
                std::to_string(model_id));
  }
  return true;
}

bool RecordReader::field(std::string& text) {
  std::uint64_t length = 0;
  ByteView raw;
  if (!little_endian(8, "a text length", length) || !take(length, "a text", raw)) return false;
  std::string_view view(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!platform::core::is_valid_utf8(view))
    return fail("invalid UTF-8 text at byte " + std::to_string(pos_ - length));
  text.assign(view);
  return true;
}

bool RecordReader::field(Bytes& bytes) {
  std::uint64_t length = 0;
  ByteView raw;
  if (!little_endian(8, "a byte list length", length) || !take(length, "a byte list", raw)) return false;
  bytes.assign(raw.begin(), raw.end());
  return true;
}

bool RecordReader::field(std::uint64_t& value) {
  return little_endian(8, "a u64", value);
}

bool RecordReader::field(std::int64_t& value) {
  std::uint64_t raw = 0;
  if (!little_endian(8, "an i64", raw)) return false;
  value = static_cast<std::int64_t>(raw);
  return true;
}

bool RecordReader::field(std::uint32_t& value) {
  std::uint64_t raw = 0;
  if (!little_endian(4, "a u32", raw)) return false;
  value = static_cast<std::uint32_t>(raw);
  return true;
}

bool RecordReader::field(bool& value) {
  ByteView raw;
  if (!take(1, "a bool", raw)) return false;
  if (raw[0] > 1) return fail("invalid bool byte " + std::to_string(raw[0]));
  value = raw[0] == 1;
  return true;
}

Bytes key_of(std::uint64_t value) {
  Bytes key(8);
  for (int i = 0; i < 8; ++i)
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return key;
}

}  // namespace zurera::tx_db
