// The viewer's pictures of the start-up file chooser, the Initial Setting dialog, the splash
// window and the About dialog: written, of the dialogs' sizes, and with their texts rendered
// (the chooser's dark red rows, the About title's blue), not blank.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <set>
#include <string>

#include "support/test_env.h"

#ifndef QUOVIN_BINARY_DIR
#error "QUOVIN_BINARY_DIR must name the build tree"
#endif

namespace {

int Count(const QImage &img, QRgb rgb, QRect in = {}) {
  if (in.isNull()) in = img.rect();
  int n = 0;
  for (int y = in.top(); y <= in.bottom(); ++y)
    for (int x = in.left(); x <= in.right(); ++x) n += (img.pixel(x, y) & 0xFFFFFF) == rgb;
  return n;
}

// Pixels of a dark red, anti-aliased or not.
int Reddish(const QImage &img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c(img.pixel(x, y));
      n += c.red() > 2 * c.green() + 40 && c.red() > 2 * c.blue() + 40;
    }
  return n;
}

size_t Colours(const QImage &img) {
  std::set<QRgb> c;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) c.insert(img.pixel(x, y) & 0xFFFFFF);
  return c.size();
}

}  // namespace

TEST(ScreenshotsOfTheStartupDialogs, AreWrittenWithTheirTextsRendered) {
#if defined(__SANITIZE_THREAD__)
  // The viewer runs on a real X server here, and the X client libraries' own locking is not
  // visible to the thread sanitizer; the pictures are checked in the other builds.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  testenv::TempDir out;
  const std::string viewer = std::string(QUOVIN_BINARY_DIR) + "/bin/quovin_ui_viewer";
  for (const char *shot : {"startup-chooser", "initial-setting", "splash", "about"}) {
    std::string cmd = "QT_QPA_PLATFORM=offscreen " + viewer + " --out " + out.path() + " --only " +
                      shot + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  }
  QImage chooser(QString::fromStdString(out.file("startup-chooser.png")));
  ASSERT_FALSE(chooser.isNull());
  EXPECT_GT(Reddish(chooser), 300) << "the rows' dark red text";
  QImage empty(QString::fromStdString(out.file("startup-chooser-empty.png")));
  EXPECT_EQ(empty.size(), chooser.size());

  QImage setting(QString::fromStdString(out.file("initial-setting.png")));
  ASSERT_FALSE(setting.isNull());
  EXPECT_GT(setting.height(), setting.width());  // 215 x 239 dialog units
  EXPECT_GT(Colours(setting), 16u) << "a blank or flat picture";

  QImage splash(QString::fromStdString(out.file("splash.png")));
  ASSERT_FALSE(splash.isNull());
  EXPECT_EQ(splash.size(), QSize(640, 269));
  EXPECT_GT(Count(splash, 0xFFFFFF), 500) << "the product name in white";

  QImage about(QString::fromStdString(out.file("about.png")));
  ASSERT_FALSE(about.isNull());
  EXPECT_GT(about.width(), 2 * about.height());  // 305 x 86 dialog units
  EXPECT_GT(Count(about, 0x0A0ADC), 50) << "the blue title line";
  // The credits area (7, 4, 237 x 79 of 305 x 86 dialog units) never shows the key colour.
  const QRect credits(about.width() * 8 / 305, about.height() * 5 / 86, about.width() * 235 / 305,
                      about.height() * 77 / 86);
  EXPECT_EQ(Count(about, 0xC0C0C0, credits), 0) << "the credits' key colour showing";
}
