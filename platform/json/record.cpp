/*
 * Reads and writes a record through type-erased fields, so one walk serves different record types.
 * Declaring a field appends it to `fields_` and its key to `names_`; an alias adds another name
 * for the same index. `read` picks the object or array walk from the next character, and each
 * field then stores its value through the untyped record pointer. A failure returns false with the
 * error left in the Reader. Writing follows `fields_` order and does not consult `names_`.
 */
#include "platform/json/record.hpp"

#include <stdexcept>

#include "platform/json/number_text.hpp"

namespace zurera::platform::json {

namespace detail {

namespace {

// Which fields a read has met so far.
class Seen {
 public:
  // Index 70 is bit 6 of word 1; the two words cover indices 0 to 127, matching the 128-field
  // limit.
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1U; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::array<std::uint64_t, 2> bits_{};
};

std::string elements_text(std::size_t n) {
  std::string out;
  append_unsigned(out, n);
  out += n == 1 ? " element" : " elements";
  return out;
}

}  // namespace

// The name takes the index that `fields_.size()` gives before the push, so the two appends must
// keep this order.
void RecordShape::add(std::shared_ptr<FieldBase> field) {
  if (fields_.size() >= kMaxFields) throw std::length_error("a JSON record holds at most 128 fields");
  field->written_key.clear();
  append_string(field->written_key, field->key);
  field->written_key += ':';
  names_.emplace_back(field->key, static_cast<std::uint16_t>(fields_.size()));
  fields_.push_back(std::move(field));
}

void RecordShape::add_alias(std::string_view key) {
  names_.emplace_back(std::string(key), static_cast<std::uint16_t>(fields_.size() - 1));
}

FieldBase& RecordShape::last() {
  return *fields_.back();
}

// Wraps round once, so key order affects speed but not the result. With 3 names and a hint of 3
// the scan tries 0, 1, 2; a miss leaves the hint alone.
int RecordShape::find(std::string_view key, std::size_t& hint) const {
  // Members mostly come in declaration order: start after the last one found.
  const std::size_t count = names_.size();
  for (std::size_t n = 0, i = hint; n < count; ++n, ++i) {
    if (i == count) i = 0;
    if (names_[i].first == key) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool RecordShape::read(Reader& r, void* out, std::string_view type_text, std::string_view skip_key,
                       bool skip_first) const {
  const int c = r.peek();
  if (c == '{') return read_object(r, out, skip_key);
  if (c == '[') return read_array(r, out, type_text, skip_first);
  return r.fail_invalid_type(type_text);
}

bool RecordShape::read_object(Reader& r, void* out, std::string_view skip_key) const {
  if (!r.begin_object()) return false;
  Seen seen;
  std::string_view key;
  std::size_t hint = 0;
  for (;;) {
    const int more = r.next_key(key);
    if (more < 0) return false;
    if (more == 0) break;
    // The skipped key counts as undeclared even if a field has the same key, so it reaches neither
    // that field nor the duplicate check.
    const int name = (!skip_key.empty() && key == skip_key) ? -1 : find(key, hint);
    if (name < 0) {
      // An undeclared key: its value is checked and passed over. A key decoded
      // from escapes lives in the reader's scratch buffer; keep a copy for the path.
      std::string copy;
      if (!r.in_text(key)) {
        copy = key;
        key = copy;
      }
      if (!r.colon() || !r.skip_value()) {
        r.add_path(std::string(key));
        return false;
      }
      continue;
    }
    const auto& [name_text, index] = names_[static_cast<std::size_t>(name)];
    const FieldBase& field = *fields_[index];
    // An alias and its key share one index, so giving both lands here, and the text names the key,
    // not the alias.
    if (seen.test(index)) return r.fail_after_key("duplicate field `" + field.key + "`");
    seen.set(index);
    if (!r.colon() || !field.read(r, out)) {
      r.add_path(name_text);
      return false;
    }
  }
  // Runs after the whole object is read, so a bad value or a duplicate is reported before a
  // missing field.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen.test(i) && fields_[i]->presence == Presence::required) {
      return r.fail("missing field `" + fields_[i]->key + "`");
    }
  }
  return true;
}

bool RecordShape::read_array(Reader& r, void* out, std::string_view type_text, bool skip_first) const {
  if (!r.begin_array()) return false;
  if (skip_first && (r.next_element() != 1 || !r.skip_value())) return false;
  const std::size_t count = fields_.size();
  bool ended = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!ended) {
      const int more = r.next_element();
      if (more < 0) return false;
      ended = more == 0;
    }
    // With fields 2 and 3 defaulted and 4 required, an array of two values stops here at 4 and
    // reports `invalid length 4`, not 2.
    if (ended) {
      // Only fields with a default may be left off; the count names the first one that may not.
      if (fields_[i]->presence == Presence::defaulted) continue;
      std::string message = "invalid length ";
      append_unsigned(message, i);
      message += ", expected ";
      message += type_text;
      message += " with ";
      message += elements_text(count);
      return r.fail(std::move(message));
    }
    if (!fields_[i]->read(r, out)) {
      r.add_path(index_segment(i));
      return false;
    }
  }
  // If the end has not been met yet, `end_array` must find it; `count` is the number of elements
  // read, without a skipped tag.
  return ended || r.end_array(count);
}

void RecordShape::write_members(Writer& w, const void* in) const {
  for (const auto& field : fields_) {
    bool as_null = false;
    switch (field->rule) {
      case WriteRule::never:
        continue;
      case WriteRule::omit_empty:
        if (field->empty(in)) continue;
        break;
      case WriteRule::null:
        as_null = field->none(in);
        break;
      case WriteRule::automatic:
        if (field->has_none && field->none(in)) {
          if (!nulls_written_) continue;
          as_null = true;
        }
        break;
    }
    w.prepared_key(field->written_key);
    if (as_null) {
      w.null();
    } else {
      field->write(w, in);
    }
  }
}

}  // namespace detail

}  // namespace zurera::platform::json
