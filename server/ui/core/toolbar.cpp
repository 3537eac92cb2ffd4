// The toolbar table and its pixel filters (see ui/core/toolbar.h).
#include "ui/core/toolbar.h"

#include <algorithm>
#include <cmath>

#include "ui/core/ids.h"

namespace ui {

namespace {
using namespace ids;
// Holds the toolbar's fixed item list and turns one strip of button pictures into the normal,
// disabled and hot sets. MakeToolbarImageSets hands each set to ApplyImageFilters, which runs a
// list of filters and feeds each pass the result of the one before. Key pixels take their colour
// from FilterBackground::At, which looks origins up by button number, the order in which
// ButtonOrigins lists them. Other pixels are kept, greyed, or lightened through HlsColor.
constexpr ToolbarItem kItems[] = {
    {kFileNew, "New"},
    {kFileOpen, "Open"},
    {kFileSave, "Save"},
    {0, ""},
    {kAddDevice, "Device"},
    {kAddGroup, "Group"},
    {kAddTag, "Tag"},
    {kAddMultiTags, "Multi.."},
    {0, ""},
    {kAddGenerateTags, "Gener.."},
    {kAddSearchModules, "Search"},
    {kEditExpandAll, "Expand"},
    {kEditShrinkAll, "Shrink"},
    {0, ""},
    {kViewMonitor, "Monitor"},
    {0, "Debug"},
    {kEditCut, "Cut"},
    {kEditCopy, "Copy"},
    {kEditPaste, "Paste"},
    {kEditDelete, "Delete"},
    {0, ""},
    {kFilePrintPreview, "Preview"},
    {kFilePrint, "Print"},
    {0, ""},
    {kHelpUsersManual, "Help"},
    {0, ""},
    {kHelpWebSite, "Web"},
    {kFileSendMail, "Mail"},
    {kAppAbout, "About"},
};

uint8_t ToByte(float v) {
  // Truncated, as the conversion asks; clamped so rounding error cannot wrap.
  float x = v * 255.0f;
  // Written as a negation so that NaN also gives 0.
  if (!(x > 0)) return 0;
  if (x >= 255.0f) return 255;
  return uint8_t(x);
}

// Corrects h by one turn at most, which is enough for a hue in 0..360 shifted by 120 either way:
// 360 + 120 wraps to 120 and gives m2.
float HueValue(float m1, float m2, float h) {
  if (h < 0) h += 360;
  if (h > 360) h -= 360;
  if (h < 60) return m1 + (m2 - m1) * h / 60;
  if (h < 180) return m2;
  if (h < 240) return m1 + (m2 - m1) * (240 - h) / 60;
  return m1;
}

}  // namespace

std::span<const ToolbarItem> ToolbarItems() { return kItems; }

// A button, a separator and a button give {3, 3} and {48, 3}, since x runs 3, 42, 48.
std::vector<ButtonOrigin> ButtonOrigins(std::span<const bool> separators) {
  std::vector<ButtonOrigin> out;
  int x = 3;
  for (bool sep : separators) {
    if (sep) {
      x += 6;
    } else {
      out.push_back({x, 3});
      x += 39;
    }
  }
  return out;
}

HlsColor HlsColor::FromRgb(uint8_t r, uint8_t g, uint8_t b) {
  HlsColor c;
  int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  c.lightness = float(mx + mn) / 510.0f;
  // A grey has no hue: hue and saturation stay 0, and the divisions by d below never see zero.
  if (mx == mn) return c;
  float d = float(mx - mn);
  c.saturation = c.lightness <= 0.5f ? d / float(mx + mn) : d / float(510 - mx - mn);
  float rc = (mx - r) / d, gc = (mx - g) / d, bc = (mx - b) / d;
  // The base 6 instead of 0 keeps the hue positive when red leads; orange (255, 128, 0) comes out
  // near 390 and is brought back to about 30.
  if (r == mx)
    c.hue = 60 * (6 + bc - gc);
  else if (g == mx)
    c.hue = 60 * (2 + rc - bc);
  else
    c.hue = 60 * (4 + gc - rc);
  if (c.hue > 360) c.hue -= 360;
  return c;
}

uint32_t HlsColor::ToRgb() const {
  if (saturation == 0) {
    uint8_t v = ToByte(lightness);
    return Rgb(v, v, v);
  }
  float m2 = lightness <= 0.5f ? lightness * (1 + saturation)
                               : lightness + saturation - lightness * saturation;
  float m1 = 2 * lightness - m2;
  return Rgb(ToByte(HueValue(m1, m2, hue + 120)), ToByte(HueValue(m1, m2, hue)),
             ToByte(HueValue(m1, m2, hue - 120)));
}

uint32_t FilterBackground::At(int c, int r) const {
  // An empty texture shows as white; without this test the modulo below would divide by zero.
  if (texture.width <= 0 || texture.height <= 0) return 0xFFFFFF;
  // Column 40 is column 8 of button 1; with origin {42, 3} it reads texture column 50, before
  // wrapping.
  size_t k = size_t(c) / kToolbarImageSize;
  ButtonOrigin o = k < origins.size() ? origins[k] : ButtonOrigin{0, 0};
  int x = (o.x + c % kToolbarImageSize) % texture.width;
  int y = (o.y + r) % texture.height;
  return texture.at(x, y);
}

uint32_t ImageFilter::BackgroundAt(int c, int r) const {
  return m_background ? m_background->At(c, r) : 0xFFFFFF;
}

bool ImageFilter::Apply(const PixelImage &src, PixelImage &dst) const {
  dst = src;
  return true;
}

bool BackgroundFilter::Apply(const PixelImage &src, PixelImage &dst) const {
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      uint32_t p = src.at(x, y);
      dst.at(x, y) = IsKey(p) ? BackgroundAt(x, y) : p;
    }
  return true;
}

bool GreyFilter::Apply(const PixelImage &src, PixelImage &dst) const {
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      uint32_t p = src.at(x, y);
      if (IsKey(p)) {
        dst.at(x, y) = BackgroundAt(x, y);
      } else {
        // Green counts double. The sum is at most 1020, so a quarter of it fits a byte; (200, 100,
        // 40) gives 110.
        uint8_t g = uint8_t((Red(p) + 2 * Green(p) + Blue(p)) / 4);
        dst.at(x, y) = Rgb(g, g, g);
      }
    }
  return true;
}

uint32_t LightenFilter::Lighten(uint32_t p, float a) {
  HlsColor c = HlsColor::FromRgb(Red(p), Green(p), Blue(p));
  if (a > 0) {
    // At the limit the pixel is returned as it is, without the rounding of a trip through HLS;
    // only its top byte is cleared.
    if (c.lightness >= 1) return p & 0xFFFFFF;
    c.lightness = std::min(1.0f, c.lightness + a);
  } else if (a < 0) {
    if (c.lightness <= 0) return p & 0xFFFFFF;
    c.lightness = std::max(0.0f, c.lightness + a);
  } else {
    return p & 0xFFFFFF;
  }
  return c.ToRgb();
}

bool LightenFilter::Apply(const PixelImage &src, PixelImage &dst) const {
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      uint32_t p = src.at(x, y);
      dst.at(x, y) = IsKey(p) ? BackgroundAt(x, y) : Lighten(p, m_amount);
    }
  return true;
}

bool ApplyImageFilters(PixelImage &image, std::span<const ImageFilter *const> filters) {
  // The signs are tested before the casts, because a negative size would become a huge size_t.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height))
    return false;
  if (filters.empty()) return true;
  PixelImage src = image;
  PixelImage dst(image.width, image.height, 0xFFFFFF);
  bool first = true;
  for (const ImageFilter *f : filters) {
    if (!first) {
      // The last result becomes the input, and dst goes back to white so that each pass starts
      // from the same state.
      src = dst;
      std::fill(dst.pixels.begin(), dst.pixels.end(), 0xFFFFFFu);
    }
    first = false;
    if (!f->Apply(src, dst)) return false;
  }
  image = std::move(dst);
  return true;
}

ToolbarImageSets MakeToolbarImageSets(const PixelImage &strip, const FilterBackground &background) {
  ToolbarImageSets sets{strip, strip, strip};
  BackgroundFilter bg(&background);
  GreyFilter grey(&background);
  LightenFilter light(&background, 0.04f);
  const ImageFilter *normal[] = {&bg};
  const ImageFilter *disabled[] = {&grey};
  // Two passes take a lightness of 0.5 to about 0.58. The first replaces the key pixels, so the
  // second lightens the background shown there too.
  const ImageFilter *hot[] = {&light, &light};
  ApplyImageFilters(sets.normal, normal);
  ApplyImageFilters(sets.disabled, disabled);
  ApplyImageFilters(sets.hot, hot);
  return sets;
}

}  // namespace ui
