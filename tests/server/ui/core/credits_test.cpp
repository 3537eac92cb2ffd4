// The credits scroller's tick machine with a measure of our own: when lines start, how long
// the logo takes, that widths are measured only in the first pass, what each tick draws, the
// speed table's bounds and the static layout.
#include "ui/core/credits.h"

#include <gtest/gtest.h>

namespace {

// Every character 7 pixels wide, a text as high as its font; the logo 64 x 64 unless absent.
struct FakeMeasure : ui::CreditsMeasure {
  bool haveLogo = true;
  int textCalls = 0;
  std::vector<std::string> measured;
  ui::CreditsSize TextSize(std::string_view text, const ui::CreditsStyle &style) override {
    ++textCalls;
    measured.emplace_back(text);
    return {int(text.size()) * 7, style.height};
  }
  std::optional<ui::CreditsSize> LogoSize(std::string_view) override {
    if (!haveLogo) return std::nullopt;
    return ui::CreditsSize{64, 64};
  }
};

constexpr int kW = 356, kH = 128;

// Runs ticks until tick `last`, recording on which tick each new line became current.
struct Ticker {
  ui::CCreditsScroller s;
  FakeMeasure m;
  int tick = 0;
  std::vector<std::pair<int, std::string>> starts;
  std::vector<ui::CreditsTick> ticks;

  explicit Ticker(std::string_view text) {
    s.SetCreditsText(text, '|');
    s.StartScrolling();
  }
  void To(int last) {
    while (tick < last) {
      ++tick;
      std::string before = s.CurrentLine();
      int scrolledBefore = s.Scrolled();
      ticks.push_back(s.Tick(m, kW, kH));
      // A line starts when the scrolled count restarts at 1 with a line drawn or a new text.
      if (s.CurrentLine() != before || (scrolledBefore > 1 && s.Scrolled() == 1))
        starts.emplace_back(tick, s.CurrentLine());
    }
  }
};

}  // namespace

TEST(CreditsText, IsCutAtEverySeparatorKeepingEmptyPieces) {
  ui::CCreditsScroller s;
  ASSERT_TRUE(s.SetCreditsText(ui::credits::kAboutText, ui::credits::kAboutSeparator));
  const std::vector<std::string> &l = s.Lines();
  ASSERT_EQ(l.size(), 17u);
  EXPECT_EQ(l[0], "IDB_ABOUT_MORVAX^");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "QUOVIN_VTA DA Server    \t");
  EXPECT_EQ(l[3], "Version 1.16 ");
  EXPECT_EQ(l[9].back(), '\b');
  EXPECT_EQ(l[10].back(), '\b');
  for (int i : {5, 8, 11, 14, 15, 16}) EXPECT_EQ(l[size_t(i)], "") << i;
  ASSERT_TRUE(s.SetCreditsText("", '|'));
  EXPECT_EQ(s.Lines(), std::vector<std::string>{""});
  ASSERT_TRUE(s.SetCreditsText("a||b|", '|'));
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(CreditsStyle, TheLastCharacterChoosesFontAndColour) {
  using S = ui::CreditsStyle;
  struct Case {
    std::string line;
    S::Kind kind;
    int height, weight;
    bool underline;
    unsigned color;
  };
  const Case cases[] = {
      {"Title\t", S::kTitle, 21, 700, false, 0x0A0ADC},
      {"Group\n", S::kGroup, 19, 700, false, 0x000000},
      {"Group title\r", S::kGroupTitle, 17, 600, false, 0xFF0000},
      {"a@b.example\b", S::kUnderlined, 15, 200, true, 0x646464},
      {"plain", S::kNormal, 15, 100, false, 0x000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<S> s = ui::CCreditsScroller::StyleOf(c.line);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->weight, c.weight);
    EXPECT_EQ(s->underline, c.underline);
    EXPECT_EQ(s->color, c.color);
  }
  EXPECT_FALSE(ui::CCreditsScroller::StyleOf("LOGO^"));
  EXPECT_FALSE(ui::CCreditsScroller::StyleOf(""));
}

TEST(CreditsScroll, StartsOnlyWithLinesAtTheChosenSpeed) {
  ui::CCreditsScroller s;
  EXPECT_FALSE(s.StartScrolling());
  EXPECT_FALSE(s.Scrolling());
  s.SetCreditsText("x", '|');
  ASSERT_TRUE(s.StartScrolling());
  EXPECT_EQ(s.TimerId(), 150);
  EXPECT_EQ(s.PeriodMs(), 40);
  s.StopScrolling();
  EXPECT_FALSE(s.Scrolling());
  EXPECT_FALSE(s.HasWorkImage());
  s.OnDestroy();
  EXPECT_FALSE(s.StartScrolling());
}

TEST(CreditsScroll, SetScrollSpeedBoundsItsIndex) {
  ui::CCreditsScroller s;
  EXPECT_EQ(s.SetScrollSpeed(1, 0), 1);
  EXPECT_EQ(s.PeriodMs(), 40);
  EXPECT_EQ(s.SetScrollSpeed(3, 5), 1);  // past the table: nothing changes
  EXPECT_EQ(s.SetScrollSpeed(-1, 5), 1);
  EXPECT_EQ(s.SetScrollSpeed(1000000, 5), 1);
  EXPECT_EQ(s.PeriodMs(), 40);
  EXPECT_EQ(s.SetScrollSpeed(2, 0), 2);
  EXPECT_EQ(s.PeriodMs(), 10);
  EXPECT_EQ(s.SetScrollSpeed(0, 100), 0);
  EXPECT_EQ(s.PeriodMs(), 100);
  EXPECT_EQ(s.SetScrollSpeed(0, -20), 0);  // a negative period is no period
  EXPECT_EQ(s.PeriodMs(), 100);
}

TEST(CreditsScroll, TheFirstLineStartsOnTickFifteenAndEachLineAfterItsHeight) {
  Ticker r("A|B\t|C");
  r.To(60);
  ASSERT_GE(r.starts.size(), 3u);
  EXPECT_EQ(r.starts[0], (std::pair<int, std::string>{15, "A"}));
  EXPECT_EQ(r.starts[1], (std::pair<int, std::string>{30, "B\t"}));  // a normal line: 15 ticks
  EXPECT_EQ(r.starts[2], (std::pair<int, std::string>{51, "C"}));    // a title line: 21 ticks
  // Before tick 15 nothing is drawn.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(r.ticks[size_t(i)].draw.kind, ui::CreditsDraw::kNone);
}

TEST(CreditsScroll, TheLogoTakesSixtyFourTicksAndTheNextLineStartsFifteenLater) {
  Ticker r("LOGO^|X");
  r.To(14);
  r.To(15);
  EXPECT_TRUE(r.s.LogoInProgress());
  for (int t = 16; t <= 78; ++t) {
    r.To(t);
    const ui::CreditsTick &k = r.ticks.back();
    ASSERT_EQ(k.draw.kind, ui::CreditsDraw::kLogo) << t;
    EXPECT_EQ(k.draw.logoRows, t - 14) << t;
  }
  EXPECT_FALSE(r.s.LogoInProgress());  // complete on its 64th tick (tick 78)
  const ui::CreditsTick &last = r.ticks.back();
  EXPECT_EQ(last.draw.logoBottom, kH);
  EXPECT_EQ(last.draw.logoLeft, kW / 2 - 32);
  r.To(93);
  EXPECT_EQ(r.s.CurrentLine(), "X");
  EXPECT_EQ(r.starts.back().first, 93);
}

TEST(CreditsScroll, WidthsAreMeasuredOnlyInTheFirstPass) {
  Ticker r("LOGO^|a wider line than the logo|short");
  // The first pass: the logo (64 ticks), the two text lines, each measured once on its start.
  r.To(15 + 63 + 15 + 15 + 15);
  EXPECT_FALSE(r.s.FirstPass());
  EXPECT_EQ(r.m.measured, (std::vector<std::string>{"a wider line than the logo", "short"}));
  EXPECT_EQ(r.s.ColumnWidth(), 26 * 7);
  // The second pass measures nothing, and the column keeps its width.
  r.To(r.tick + 200);
  EXPECT_EQ(r.m.textCalls, 2);
  EXPECT_EQ(r.s.ColumnWidth(), 26 * 7);
}

TEST(CreditsScroll, TheColumnIsNoWiderThanTheControl) {
  Ticker r(std::string(100, 'w'));
  r.To(15);
  EXPECT_EQ(r.s.ColumnWidth(), kW);
}

TEST(CreditsScroll, WithNoColumnYetTheBottomRowIsRefilledAndNothingMoves) {
  Ticker r("\t|X");  // a title with nothing to draw: the column stays 0 wide
  r.To(1);
  const ui::CreditsTick &first = r.ticks[0];
  EXPECT_TRUE(first.newWorkImage);
  EXPECT_FALSE(first.moved);
  EXPECT_EQ(first.strip, (ui::CreditsRect{0, kH - 1, kW, 1}));
  r.To(2);
  EXPECT_FALSE(r.ticks[1].newWorkImage);  // one work image until the next start
  r.To(36);  // "X" started on tick 36 (after the title's 21 ticks) and gave the column a width
  const ui::CreditsTick &x = r.ticks.back();
  EXPECT_EQ(x.draw.kind, ui::CreditsDraw::kText);
  r.To(37);
  const ui::CreditsTick &moved = r.ticks.back();
  EXPECT_TRUE(moved.moved);
  EXPECT_EQ(moved.column, (ui::CreditsRect{(kW - 7) / 2, 0, 7, kH}));
  EXPECT_EQ(moved.strip, (ui::CreditsRect{(kW - 7) / 2, kH - 1, 7, 1}));
}

TEST(CreditsScroll, ALineIsDrawnWithItsTopRisingOnePixelPerTick) {
  Ticker r("Hello\t");
  r.To(15);
  const ui::CreditsTick &a = r.ticks.back();
  ASSERT_EQ(a.draw.kind, ui::CreditsDraw::kText);
  EXPECT_EQ(a.draw.text, "Hello");  // without its style character
  EXPECT_EQ(a.draw.style.kind, ui::CreditsStyle::kTitle);
  EXPECT_EQ(a.draw.clip, (ui::CreditsRect{(kW - 35) / 2, kH - 1, 35, 1}));
  r.To(20);
  EXPECT_EQ(r.ticks.back().draw.clip, (ui::CreditsRect{(kW - 35) / 2, kH - 6, 35, 6}));
}

TEST(CreditsScroll, AMissingLogoScrollsItsTextInTheDefaultFontForThePreviousHeight) {
  Ticker r("LOGO^|X");
  r.m.haveLogo = false;
  r.To(15);
  const ui::CreditsTick &k = r.ticks.back();
  ASSERT_EQ(k.draw.kind, ui::CreditsDraw::kText);
  EXPECT_EQ(k.draw.text, "LOGO^");
  EXPECT_EQ(k.draw.style.kind, ui::CreditsStyle::kDefaultFont);
  EXPECT_EQ(r.s.LineHeight(), 15);
  r.To(30);
  EXPECT_EQ(r.s.CurrentLine(), "X");
}

TEST(CreditsScroll, AfterTheLastLineTheTextStartsAgainWithTheLogo) {
  ui::CCreditsScroller s;
  FakeMeasure m;
  s.SetCreditsText(ui::credits::kAboutText, '|');
  s.StartScrolling();
  int logoStarts = 0;
  bool wasLogo = false;
  for (int t = 0; t < 3000; ++t) {
    s.Tick(m, kW, kH);
    if (s.LogoInProgress() && !wasLogo) ++logoStarts;
    wasLogo = s.LogoInProgress();
  }
  EXPECT_GE(logoStarts, 2);
  EXPECT_FALSE(s.FirstPass());
  // Every text line of the first pass was measured once, and none after.
  EXPECT_EQ(m.textCalls, 9);
}

TEST(CreditsScroll, TheFillColourIsTheKeyOnlyOverABackground) {
  ui::CCreditsScroller s;
  EXPECT_EQ(s.FillColor(), 0x000000u);
  s.SetTransparentMode(1);
  EXPECT_EQ(s.FillColor(), 0x000000u);
  s.SetHasBackground(true);
  EXPECT_EQ(s.FillColor(), 0xC0C0C0u);
}

TEST(CreditsLayout, StaticLinesAreLaidOutFromTheTop) {
  ui::CCreditsScroller s;
  FakeMeasure m;
  s.SetCreditsText("LOGO^||Title\t|plain", '|');
  std::vector<ui::CreditsDraw> d = s.StaticLayout(m, kW, 400);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].kind, ui::CreditsDraw::kLogo);
  EXPECT_EQ(d[0].logoTop, 0);
  EXPECT_EQ(d[0].logoLeft, (kW - 64) / 2);
  // The empty line adds the height of "W" in the font still selected (the default, 15).
  EXPECT_EQ(d[1].text, "Title");
  EXPECT_EQ(d[1].clip.y, 64 + 15);
  EXPECT_EQ(d[2].clip.y, 64 + 15 + 21);
  // Lines past the control's height are not laid out.
  EXPECT_EQ(s.StaticLayout(m, kW, 70).size(), 1u);
}
