// The main toolbar's table and the pixel filters that make its three image sets from one
// strip of button images.
//
// The strip holds one 32 x 32 image per button, in button order, with the key colour magenta
// (255, 0, 255) where the bar's background is to show. Three filters make the image sets:
// BackgroundFilter (normal: key pixels become the bar's background pixel at the same place on
// the bar), GreyFilter (disabled: every other pixel grey) and LightenFilter (hot: every other
// pixel lighter in the HLS model; run twice with 0.04). Pixels are 32-bit words 0xXXRRGGBB in
// top-down rows, the layout of a 32-bit device-independent bitmap and of a QImage in
// RGB32 format.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ui {

// One item of the toolbar: a button (id != 0) or a separator (id 0).
struct ToolbarItem {
  unsigned id;
  std::string_view text;  // the separator at position 15 carries "Debug", never shown
};

std::span<const ToolbarItem> ToolbarItems();  // 29 items, 22 buttons
inline constexpr int kToolbarImageSize = 32;
inline constexpr uint32_t kToolbarKeyColour = 0xFF00FF;  // magenta, as 0xRRGGBB

// A picture as plain pixels.
struct PixelImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // width * height words, 0xXXRRGGBB, rows top-down
  PixelImage() = default;
  PixelImage(int w, int h, uint32_t fill = 0xFFFFFF)
      : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  uint32_t &at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline constexpr uint8_t Red(uint32_t p) { return uint8_t(p >> 16); }
inline constexpr uint8_t Green(uint32_t p) { return uint8_t(p >> 8); }
inline constexpr uint8_t Blue(uint32_t p) { return uint8_t(p); }
inline constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// Where each button's image stands on the bar, so a key pixel can show the bar's background.
struct ButtonOrigin {
  int x, y;
  friend bool operator==(const ButtonOrigin &, const ButtonOrigin &) = default;
};

// The origins of the buttons for an item layout (true = separator): x starts at 3, a
// separator adds 6, a button takes {x, 3} and adds 39. One origin per button.
std::vector<ButtonOrigin> ButtonOrigins(std::span<const bool> separators);

// A colour in the hue-lightness-saturation model: hue in degrees, lightness and saturation 0..1.
struct HlsColor {
  float hue = 0, lightness = 0, saturation = 0;
  static HlsColor FromRgb(uint8_t r, uint8_t g, uint8_t b);
  uint32_t ToRgb() const;
};

// The background the key pixels show: a texture repeated across the bar from its top-left
// corner, and the origin of every button on the bar.
struct FilterBackground {
  PixelImage texture;
  std::vector<ButtonOrigin> origins;
  // The bar's pixel under strip column c, row r: the texture at origin + (c mod 32, r), wrapped.
  // A column whose button has no origin gives the texture at (c mod 32, r).
  uint32_t At(int c, int r) const;
};

class ImageFilter {
 public:
  explicit ImageFilter(const FilterBackground *background) : m_background(background) {}
  virtual ~ImageFilter() = default;
  // Writes the filtered src into dst (same size). False when it cannot.
  virtual bool Apply(const PixelImage &src, PixelImage &dst) const;

 protected:
  bool IsKey(uint32_t p) const { return (p & 0xFFFFFF) == kToolbarKeyColour; }
  uint32_t BackgroundAt(int c, int r) const;
  const FilterBackground *m_background;
};

class BackgroundFilter : public ImageFilter {
 public:
  using ImageFilter::ImageFilter;
  bool Apply(const PixelImage &src, PixelImage &dst) const override;
};

class GreyFilter : public ImageFilter {
 public:
  using ImageFilter::ImageFilter;
  bool Apply(const PixelImage &src, PixelImage &dst) const override;
};

class LightenFilter : public ImageFilter {
 public:
  LightenFilter(const FilterBackground *background, float amount)
      : ImageFilter(background), m_amount(amount) {}
  bool Apply(const PixelImage &src, PixelImage &dst) const override;
  // One pixel's lighten step.
  static uint32_t Lighten(uint32_t pixel, float amount);

 private:
  float m_amount;
};

// Runs the filters in order over image (each pass reads the result of the one before).
// An empty list leaves the image as it is and succeeds; an image without pixels fails; a
// failing filter leaves the image as it was.
bool ApplyImageFilters(PixelImage &image, std::span<const ImageFilter *const> filters);

// The three image sets of the strip: normal, disabled, hot.
struct ToolbarImageSets {
  PixelImage normal, disabled, hot;
};
ToolbarImageSets MakeToolbarImageSets(const PixelImage &strip, const FilterBackground &background);

}  // namespace ui
