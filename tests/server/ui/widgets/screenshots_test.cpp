// scripts/screenshots under Xvfb: the main frame's and the main window's pictures are written,
// have the viewer's size and show a real window (menu bar, toolbar artwork, panes, status
// texts), not a blank or a single colour.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <set>
#include <string>

#include "support/test_env.h"

#ifndef QUOVIN_SOURCE_DIR
#error "QUOVIN_SOURCE_DIR must name the source tree"
#endif
#ifndef QUOVIN_BINARY_DIR
#error "QUOVIN_BINARY_DIR must name the build tree"
#endif

TEST(Screenshots, TheMainFramePictureIsWrittenAtItsSizeAndIsNotBlank) {
#if defined(__SANITIZE_THREAD__)
  // The viewer runs on a real X server here, and the X client libraries' own locking is not
  // visible to the thread sanitizer; the pictures are checked in the other builds.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  testenv::TempDir out;
  std::string cmd = std::string(QUOVIN_SOURCE_DIR) + "/scripts/screenshots --build " +
                    QUOVIN_BINARY_DIR + " --out " + out.path() + " >/dev/null";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;

  QImage img(QString::fromStdString(out.file("main-frame.png")));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.width(), 1280);
  EXPECT_EQ(img.height(), 800);
  std::set<QRgb> colours;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) colours.insert(img.pixel(x, y) & 0xFFFFFF);
  EXPECT_GT(colours.size(), 64u) << "a blank or flat picture";
  // The toolbar band holds the artwork: saturated colours (the blue Save disk, the red Delete).
  int saturated = 0;
  for (int y = 20; y < 90; ++y)
    for (int x = 0; x < img.width(); ++x)
      saturated += QColor(img.pixel(x, y)).hsvSaturation() > 150;
  EXPECT_GT(saturated, 500);
  // The panes are white and the tree pane ends near a third of the width.
  QRgb treeMiddle = img.pixel(img.width() / 6, img.height() / 2);
  QRgb listMiddle = img.pixel(img.width() * 2 / 3, img.height() / 2);
  EXPECT_EQ(treeMiddle & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(listMiddle & 0xFFFFFF, 0xFFFFFFu);
  int edge = -1;
  for (int x = img.width() / 6; x < img.width() / 2; ++x)
    if ((img.pixel(x, img.height() / 2) & 0xFFFFFF) != 0xFFFFFF) {
      edge = x;
      break;
    }
  EXPECT_NEAR(edge, img.width() / 3, 12);
  // The program's main window on the demo configuration: the same size, a real picture, and
  // the status bar's node pane names the demo's first device (dark text in the pane).
  QImage win(QString::fromStdString(out.file("main-window.png")));
  ASSERT_FALSE(win.isNull());
  EXPECT_EQ(win.width(), 1280);
  EXPECT_EQ(win.height(), 800);
  std::set<QRgb> winColours;
  for (int y = 0; y < win.height(); y += 2)
    for (int x = 0; x < win.width(); x += 2) winColours.insert(win.pixel(x, y) & 0xFFFFFF);
  EXPECT_GT(winColours.size(), 64u) << "a blank or flat picture";
  int text = 0;
  for (int y = win.height() - 18; y < win.height(); ++y)
    for (int x = win.width() / 2; x < win.width(); ++x)
      text += QColor(win.pixel(x, y)).value() < 90;
  EXPECT_GT(text, 40) << "no text in the status bar's panes";
  for (const char *menu : {"file", "add", "edit", "view", "options", "help"}) {
    QImage m(QString::fromStdString(out.file(std::string("menu-") + menu + ".png")));
    EXPECT_FALSE(m.isNull()) << menu;
    EXPECT_GT(m.height(), 20) << menu;
  }
}
