/*
 * Makes a first pass over one tagged message without building it. read_envelope walks the object
 * or array to its end, hands the tag to read_tag and skips every other value, and notes the
 * offsets where the message begins and ends. Family::read then cuts that slice out of the text and
 * reads it again with the record the tag selects.
 */
#include "platform/json/family.hpp"

namespace zurera::platform::json::detail {

namespace {

bool read_tag(Reader& r, const std::vector<std::string>& tags, std::string_view expected_tags, int& out) {
  std::string_view tag;
  if (!r.read_string_view(tag, "variant identifier")) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) {
      // The position in tags is the result, because Family keeps its entries in the same order and
      // indexes them with it.
      out = static_cast<int>(i);
      return true;
    }
  }
  std::string message = "unknown variant `";
  message += tag;
  message += "`, expected ";
  message += expected_tags;
  return r.fail(std::move(message));
}

}  // namespace

bool read_envelope(Reader& r, const std::vector<std::string>& tags, std::string_view tag_key,
                   std::string_view envelope_text, std::string_view expected_tags, Envelope& out) {
  const int c = r.peek();
  if (c != '{' && c != '[') return r.fail_invalid_type(envelope_text);
  out.begin = r.offset();
  // -1 stands for no tag seen yet; the duplicate check and the missing check below both rest on
  // it.
  out.tag = -1;
  const auto missing = [&] { return "missing field `" + std::string(tag_key) + "`"; };
  if (c == '{') {
    if (!r.begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = r.next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == tag_key) {
        if (out.tag >= 0) return r.fail_after_key("duplicate field `" + std::string(tag_key) + "`");
        if (!r.colon() || !read_tag(r, tags, expected_tags, out.tag)) return false;
      } else if (!r.colon() || !r.skip_value()) {
        return false;
      }
    }
    if (out.tag < 0) return r.fail(missing());
  } else {
    if (!r.begin_array()) return false;
    int more = r.next_element();
    if (more < 0) return false;
    if (more == 0) return r.fail(missing());
    if (!read_tag(r, tags, expected_tags, out.tag)) return false;
    while ((more = r.next_element()) > 0) {
      if (!r.skip_value()) return false;
    }
    if (more < 0) return false;
  }
  out.end = r.offset();
  return true;
}

}  // namespace zurera::platform::json::detail
