// The About dialog and its credits scroller on the offscreen platform: the scroll timer runs
// from the start and stops however the dialog closes; the pictures the scroller shows (the
// background through the key colour, the logo); the About command.
#include "ui/widgets/about_dialog.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "platform/mfcqt/qt_app.h"
#include "ui/core/ids.h"
#include "ui/widgets/credits_widget.h"
#include "ui/widgets/splash_art.h"
#include "ui/widgets/window_context.h"

namespace {

int CountColor(const QImage &img, QRgb color) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) | 0xFF000000u) == (color | 0xFF000000u)) ++n;
  return n;
}

}  // namespace

TEST(AboutDialog, ScrollsFromTheStartAtFortyMilliseconds) {
  testqt::App();
  ui::AboutDialog dlg;
  EXPECT_EQ(dlg.windowTitle(), "About QUOVIN_VTA DA Server ");
  ui::CreditsScrollerWidget *c = dlg.Credits();
  EXPECT_TRUE(c->TimerActive());
  EXPECT_TRUE(c->Scroller().Scrolling());
  EXPECT_EQ(c->Scroller().PeriodMs(), 40);
  EXPECT_EQ(c->Scroller().Lines().size(), 17u);
  EXPECT_EQ(c->Scroller().FillColor(), 0xC0C0C0u);  // transparent over the background
  EXPECT_TRUE(dlg.OkButton()->isDefault());
}

TEST(AboutDialog, StopsItsTimerHoweverItCloses) {
  testqt::App();
  const char *ways[] = {"ok", "escape", "close"};
  for (const char *way : ways) {
    SCOPED_TRACE(way);
    ui::AboutDialog dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    ASSERT_TRUE(dlg.Credits()->TimerActive());
    if (std::string(way) == "ok")
      QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    else if (std::string(way) == "escape")
      QTest::keyClick(&dlg, Qt::Key_Escape);
    else
      dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.Credits()->TimerActive());
    EXPECT_FALSE(dlg.Credits()->Scroller().Scrolling());
  }
}

TEST(AboutDialog, TheTimerScrollsTheCredits) {
  testqt::App();
  ui::AboutDialog dlg;
  dlg.show();
  // The timer's own ticks bring the logo in (it starts on the fifteenth).
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Credits()->Scroller().LogoInProgress(); }, 60000));
  dlg.accept();
}

TEST(CreditsScroller, ShowsTheBackgroundThroughTheKeyAndTheLogoOverIt) {
  testqt::App();
  ui::CreditsScrollerWidget w;
  w.resize(300, 120);
  const QImage tile = ui::DrawAboutBackground();
  const QImage logo = ui::DrawAboutLogo();
  w.SetCreditsText("IDB_ABOUT_MORVAX^|Title\t|", '|');
  w.SetTransparentMode(1);
  ASSERT_TRUE(w.SetBackgroundImage(tile));
  w.SetLogo(logo);
  ASSERT_TRUE(w.StartScrolling());
  w.StopScrolling();  // the test steps by hand
  ASSERT_TRUE(w.StartScrolling());
  for (int i = 0; i < 15 + 63; ++i) w.Step();
  const QImage frame = w.Frame();
  ASSERT_EQ(frame.size(), QSize(300, 120));
  // The key colour never shows: where nothing is drawn the tile does.
  EXPECT_EQ(CountColor(frame, 0xC0C0C0), 0);
  EXPECT_EQ(frame.pixel(0, 0), tile.pixel(0, 0));
  EXPECT_EQ(frame.pixel(299, 5), tile.pixel(299 % tile.width(), 5 % tile.height()));
  // The whole logo stands at the bottom, centred: its middle pixel is the logo's.
  const int left = 150 - 32, top = 120 - 64;
  EXPECT_EQ(frame.pixel(left + 32, top + 32), logo.pixel(32, 32));
  EXPECT_EQ(frame.pixel(left + 20, top + 30), logo.pixel(20, 30));
  // Its corners are the key: the tile shows there.
  EXPECT_EQ(frame.pixel(left, top), tile.pixel(left % tile.width(), top % tile.height()));
  // A blue title line scrolls in after the logo.
  for (int i = 0; i < 15 + 21; ++i) w.Step();
  EXPECT_GT(CountColor(w.Frame(), 0x0A0ADC), 0);
}

TEST(CreditsScroller, WithoutABackgroundTheWorkImageShowsUnchanged) {
  testqt::App();
  ui::CreditsScrollerWidget w;
  w.resize(200, 80);
  w.SetCreditsText("Group title\r|", '|');
  ASSERT_TRUE(w.StartScrolling());
  w.StopScrolling();
  ASSERT_TRUE(w.StartScrolling());
  for (int i = 0; i < 15 + 10; ++i) w.Step();
  const QImage frame = w.Frame();
  ASSERT_FALSE(frame.isNull());
  EXPECT_EQ(frame.pixel(0, 0), qRgb(0, 0, 0));  // black fill
  EXPECT_GT(200 * 80 - CountColor(frame, 0x000000), 0);
  EXPECT_EQ(CountColor(frame, 0xC0C0C0), 0);
}

TEST(AboutDialog, TheAboutCommandRunsTheDialogOverTheWindow) {
  testqt::App();
  QWidget window;
  ui::WindowContext ctx;
  ctx.window = &window;
  mfc::CommandTarget target;
  int runs = 0;
  bool scrolling = false;
  ui::AboutDialog *seen = nullptr;
  ui::RegisterAboutCommands(target, ctx, [&](QDialog &d) {
    ++runs;
    seen = dynamic_cast<ui::AboutDialog *>(&d);
    scrolling = seen && seen->Credits()->TimerActive();
    EXPECT_EQ(d.parentWidget(), &window);
    d.accept();
    return d.result();
  });
  EXPECT_TRUE(target.Run(ui::ids::kAppAbout));
  EXPECT_EQ(runs, 1);
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(scrolling);
}

TEST(CreditsScroller, WhileStoppedTheLinesAreLaidOutFromTheTop) {
  testqt::App();
  ui::CreditsScrollerWidget w;
  w.resize(300, 120);
  const QImage tile = ui::DrawAboutBackground();
  const QImage logo = ui::DrawAboutLogo();
  w.SetCreditsText("IDB_ABOUT_MORVAX^|Title\t", '|');
  w.SetTransparentMode(1);
  ASSERT_TRUE(w.SetBackgroundImage(tile));
  w.SetLogo(logo);
  const QImage shown = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), QSize(300, 120));
  EXPECT_EQ(shown.pixel(150, 32), logo.pixel(32, 32));  // the logo at the top, centred
  EXPECT_EQ(shown.pixel(150 - 12, 30), logo.pixel(20, 30));
  EXPECT_GT(CountColor(shown, 0x0A0ADC), 0);  // the title under it
  EXPECT_EQ(CountColor(shown, 0xC0C0C0), 0);
  EXPECT_EQ(shown.pixel(2, 110), tile.pixel(2, 110 % tile.height()));
}
