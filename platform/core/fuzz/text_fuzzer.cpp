// Arbitrary bytes through the UTF-8 helpers: no crash, and the invariants hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"

using namespace zurera::platform::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = is_valid_utf8(text);

  std::string_view trimmed = trim_unicode(text);
  // A view into the input, and trimming again changes nothing.
  if (!trimmed.empty() &&
      (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()))
    std::abort();
  if (trim_unicode(trimmed) != trimmed) std::abort();
  if (valid && !is_valid_utf8(trimmed)) std::abort();

  std::string lower = unicode_lower(text);
  std::string upper = unicode_upper(text);
  if (valid && (!is_valid_utf8(lower) || !is_valid_utf8(upper))) std::abort();
  if (ascii_lower(text).size() != text.size()) std::abort();
  return 0;
}
