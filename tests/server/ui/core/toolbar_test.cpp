// The toolbar table and the filters that make its normal, disabled and hot images.
#include "ui/core/toolbar.h"

#include <gtest/gtest.h>

#include <sstream>

using ui::PixelImage;
using ui::Rgb;

// The whole table is compared as one text, so a changed order, id or caption shows in the failure
// message. An id of 0 marks a separator, which may still carry a caption, as "Debug" does.
TEST(Toolbar, ItemsAreTheProductsToolbar) {
  std::ostringstream o;
  for (const ui::ToolbarItem &i : ui::ToolbarItems())
    o << (i.id ? std::to_string(i.id) : std::string("sep")) << " \"" << i.text << "\"\n";
  EXPECT_EQ(o.str(),
            "57600 \"New\"\n57601 \"Open\"\n57603 \"Save\"\nsep \"\"\n"
            "32772 \"Device\"\n32773 \"Group\"\n32774 \"Tag\"\n32840 \"Multi..\"\nsep \"\"\n"
            "32795 \"Gener..\"\n32793 \"Search\"\n32828 \"Expand\"\n32830 \"Shrink\"\nsep \"\"\n"
            "32771 \"Monitor\"\nsep \"Debug\"\n"
            "57635 \"Cut\"\n57634 \"Copy\"\n57637 \"Paste\"\n32785 \"Delete\"\nsep \"\"\n"
            "57609 \"Preview\"\n57607 \"Print\"\nsep \"\"\n32811 \"Help\"\nsep \"\"\n"
            "32812 \"Web\"\n57612 \"Mail\"\n57664 \"About\"\n");
  int buttons = 0;
  for (const ui::ToolbarItem &i : ui::ToolbarItems()) buttons += i.id != 0;
  EXPECT_EQ(buttons, 22);
}

TEST(Toolbar, ButtonOriginsSkipSeparators) {
  // True marks a separator. It gets no origin of its own but moves the following buttons by 6, and
  // two in a row move them by 12: 87 + 39 + 12 = 138.
  const bool layout[] = {false, false, true, false, true, true, false};
  std::vector<ui::ButtonOrigin> o = ui::ButtonOrigins(layout);
  ASSERT_EQ(o.size(), 4u);
  const int xs[] = {3, 42, 87, 138};  // 3, +39, +39+6, +39+6+6
  for (size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ(o[i].x, xs[i]);
    EXPECT_EQ(o[i].y, 3);
  }
}

namespace {

// A texture whose every pixel names its place, so a test can see which one a key pixel took.
ui::FilterBackground PlaceTexture() {
  ui::FilterBackground bg;
  bg.texture = PixelImage(185, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 185; ++x) bg.texture.at(x, y) = Rgb(uint8_t(x), uint8_t(y), 7);
  // The second button is placed so that its right part runs past the texture's width of 185 and
  // has to wrap.
  bg.origins = {{3, 3}, {170, 3}};
  return bg;
}

}  // namespace

TEST(Toolbar, KeyPixelsShowTheBarAtTheButtonsPlaceAndNoMagentaRemains) {
  ui::FilterBackground bg = PlaceTexture();
  PixelImage strip(64, 32, ui::kToolbarKeyColour);
  strip.at(5, 5) = Rgb(255, 0, 0);
  strip.at(40, 9) = Rgb(0, 0, 0);
  ui::ToolbarImageSets sets = ui::MakeToolbarImageSets(strip, bg);
  // Button 0 at (3,3): strip (0,0) is the texture's (3,3); button 1 at (170,3): strip column
  // 63 is button column 31, texture column 201 wraps to 16.
  EXPECT_EQ(sets.normal.at(0, 0), Rgb(3, 3, 7));
  EXPECT_EQ(sets.normal.at(63, 31), Rgb(16, 34, 7));
  EXPECT_EQ(sets.disabled.at(0, 0), Rgb(3, 3, 7));
  EXPECT_EQ(sets.normal.at(5, 5), Rgb(255, 0, 0));
  // The key pixels are filled from the bar and keep its colour, while drawn pixels turn grey: 255
  // / 4 is cut to 63.
  EXPECT_EQ(sets.disabled.at(5, 5), Rgb(63, 63, 63));  // (255 + 0 + 0) / 4
  EXPECT_EQ(sets.normal.at(40, 9), Rgb(0, 0, 0));
  EXPECT_EQ(sets.hot.at(40, 9), Rgb(20, 20, 20));  // black: 10 after one pass, 20 after two
  // The hot background is the bar's, lightened once by the second pass.
  EXPECT_EQ(sets.hot.at(0, 0), ui::LightenFilter::Lighten(Rgb(3, 3, 7), 0.04f));
  for (const PixelImage *img : {&sets.normal, &sets.disabled, &sets.hot})
    for (uint32_t p : img->pixels) ASSERT_NE(p & 0xFFFFFF, ui::kToolbarKeyColour);
}

// The amount is added to the lightness, which is held between 0 and 1. Results are cut, not
// rounded: white less 0.5 gives 127.5 and so 127.
TEST(Toolbar, LightenAndHlsConversions) {
  struct Case {
    uint32_t in;
    float amount;
    uint32_t out;
  };
  const Case cases[] = {
      {Rgb(255, 255, 255), 0.04f, Rgb(255, 255, 255)},  // lightness already 1
      {Rgb(0, 0, 0), 0.04f, Rgb(10, 10, 10)},
      {Rgb(10, 10, 10), 0.04f, Rgb(20, 20, 20)},
      {Rgb(0, 0, 0), -0.04f, Rgb(0, 0, 0)},  // lightness already 0
      {Rgb(255, 255, 255), -0.5f, Rgb(127, 127, 127)},
      {Rgb(250, 250, 250), 0.5f, Rgb(255, 255, 255)},  // capped at 1
      {Rgb(200, 100, 50), 0.0f, Rgb(200, 100, 50)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ui::LightenFilter::Lighten(c.in, c.amount), c.out) << std::hex << c.in;
  // Saturated colours keep their hue through the round trip.
  for (uint32_t p :
       {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255), Rgb(255, 0, 255), Rgb(255, 255, 0)}) {
    ui::HlsColor h = ui::HlsColor::FromRgb(ui::Red(p), ui::Green(p), ui::Blue(p));
    // In these colours the largest component is 255 and the smallest 0, so the lightness is (1 +
    // 0) / 2.
    EXPECT_FLOAT_EQ(h.lightness, 0.5f);
    EXPECT_FLOAT_EQ(h.saturation, 1.0f);
    EXPECT_EQ(h.ToRgb(), p);
  }
  // Pure red gets 360 and not 0, so ToRgb has to accept the upper end of the circle, as the red
  // round trip above checks.
  EXPECT_FLOAT_EQ(ui::HlsColor::FromRgb(255, 0, 0).hue, 360.0f);  // 60 x (6 + 0 - 0)
  EXPECT_FLOAT_EQ(ui::HlsColor::FromRgb(0, 255, 0).hue, 120.0f);
  EXPECT_FLOAT_EQ(ui::HlsColor::FromRgb(0, 0, 255).hue, 240.0f);
}

TEST(Toolbar, FilterChainEdges) {
  ui::FilterBackground bg = PlaceTexture();
  PixelImage img(32, 32, Rgb(1, 2, 3));
  PixelImage before = img;
  // A chain without filters succeeds and leaves the image alone, whereas an image without pixels
  // is refused even with a working filter.
  EXPECT_TRUE(ui::ApplyImageFilters(img, {}));
  EXPECT_EQ(img.pixels, before.pixels);
  PixelImage empty;
  ui::GreyFilter grey(&bg);
  const ui::ImageFilter *one[] = {&grey};
  EXPECT_FALSE(ui::ApplyImageFilters(empty, one));
  struct Failing : ui::ImageFilter {
    using ImageFilter::ImageFilter;
    bool Apply(const PixelImage &, PixelImage &dst) const override {
      // The filter spoils its target before it fails, so a chain that worked directly on the
      // caller's image would be found out.
      dst.at(0, 0) = 0;
      return false;
    }
  } failing(&bg);
  const ui::ImageFilter *chain[] = {&grey, &failing};
  EXPECT_FALSE(ui::ApplyImageFilters(img, chain));
  // Neither the finished grey pass nor the spoiled pixel may reach the image: the caller gets the
  // result of the whole chain or keeps what it had.
  EXPECT_EQ(img.pixels, before.pixels);
}
