#pragma once
// What a snapshot of a page shows in a rectangle: whether an icon there is a
// drawing, the hollow box a font draws for a character it lacks, or nothing;
// and how well text stands out from what is drawn behind it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

namespace zurera::test {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// An RGB picture read from a PNG file.
class Picture {
 public:
  static std::optional<Picture> load(const std::filesystem::path& png);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::uint8_t* at(int x, int y) const { return &rgb_[(static_cast<std::size_t>(y) * width_ + x) * 3]; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

enum class GlyphShape { nothing, box, drawing };

inline std::ostream& operator<<(std::ostream& out, GlyphShape shape) {
  return out << (shape == GlyphShape::nothing ? "nothing" : shape == GlyphShape::box ? "a box" : "a drawing");
}

// Foreground: what differs clearly from the colour most of the rectangle has.
// A box: the foreground's four edges drawn and its inside empty.
GlyphShape glyph_shape(const Picture& picture, PixelRect rect);

// The text's pixels are those that differ between the two pictures (the
// second with the text made transparent); the result is the best contrast
// ratio (1 to 21) of such a pixel against the same pixel without the text.
double text_contrast(const Picture& with_text, const Picture& without_text, PixelRect rect);

}  // namespace zurera::test
