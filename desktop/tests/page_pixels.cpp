#include "desktop/tests/page_pixels.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace zurera::test {

std::optional<Picture> Picture::load(const std::filesystem::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) return std::nullopt;
  Picture picture;
  picture.width_ = gdk_pixbuf_get_width(pixbuf);
  picture.height_ = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  picture.rgb_.reserve(static_cast<std::size_t>(picture.width_) * picture.height_ * 3);
  for (int y = 0; y < picture.height_; ++y) {
    for (int x = 0; x < picture.width_; ++x) {
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
      picture.rgb_.insert(picture.rgb_.end(), p, p + 3);
    }
  }
  g_object_unref(pixbuf);
  return picture;
}

namespace {

// The rectangle within the picture.
PixelRect clipped(const Picture& picture, PixelRect rect) {
  const int x0 = std::clamp(rect.x, 0, picture.width());
  const int y0 = std::clamp(rect.y, 0, picture.height());
  const int x1 = std::clamp(rect.x + rect.width, 0, picture.width());
  const int y1 = std::clamp(rect.y + rect.height, 0, picture.height());
  return {x0, y0, x1 - x0, y1 - y0};
}

double luminance(const std::uint8_t* rgb) {
  const auto linear = [](std::uint8_t v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

double contrast_ratio(const std::uint8_t* a, const std::uint8_t* b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

GlyphShape glyph_shape(const Picture& picture, PixelRect rect) {
  rect = clipped(picture, rect);
  std::map<std::uint32_t, int> counts;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      const auto* p = picture.at(x, y);
      ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
    }
  }
  if (counts.empty()) return GlyphShape::nothing;
  const auto background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                          })->first;
  const int bg[3] = {static_cast<int>(background >> 16), static_cast<int>((background >> 8) & 0xff),
                     static_cast<int>(background & 0xff)};
  const auto foreground = [&](int x, int y) {
    const auto* p = picture.at(x, y);
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(p[c] - bg[c]));
    return most > 60;
  };
  int x0 = rect.x + rect.width, y0 = rect.y + rect.height, x1 = -1, y1 = -1, count = 0;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      if (!foreground(x, y)) continue;
      ++count;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (count < 6) return GlyphShape::nothing;
  if (x1 - x0 + 1 < 5 || y1 - y0 + 1 < 5) return GlyphShape::drawing;
  // The share of foreground on a line of the bounding box (or the line inside it).
  const auto column = [&](int x) {
    int on = 0;
    for (int y = y0; y <= y1; ++y) on += foreground(x, y) ? 1 : 0;
    return static_cast<double>(on) / (y1 - y0 + 1);
  };
  const auto row = [&](int y) {
    int on = 0;
    for (int x = x0; x <= x1; ++x) on += foreground(x, y) ? 1 : 0;
    return static_cast<double>(on) / (x1 - x0 + 1);
  };
  const bool edges = std::max(column(x0), column(x0 + 1)) >= 0.8 &&
                     std::max(column(x1), column(x1 - 1)) >= 0.8 && std::max(row(y0), row(y0 + 1)) >= 0.8 &&
                     std::max(row(y1), row(y1 - 1)) >= 0.8;
  int inner = 0, inner_on = 0;
  for (int y = y0 + 2; y <= y1 - 2; ++y) {
    for (int x = x0 + 2; x <= x1 - 2; ++x) {
      ++inner;
      inner_on += foreground(x, y) ? 1 : 0;
    }
  }
  const bool hollow = inner == 0 || inner_on <= inner / 20;
  return edges && hollow ? GlyphShape::box : GlyphShape::drawing;
}

double text_contrast(const Picture& with_text, const Picture& without_text, PixelRect rect) {
  rect = clipped(with_text, rect);
  double best = 1.0;
  for (int y = rect.y; y < rect.y + rect.height && y < without_text.height(); ++y) {
    for (int x = rect.x; x < rect.x + rect.width && x < without_text.width(); ++x) {
      const auto* a = with_text.at(x, y);
      const auto* b = without_text.at(x, y);
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
      best = std::max(best, contrast_ratio(a, b));
    }
  }
  return best;
}

}  // namespace zurera::test
