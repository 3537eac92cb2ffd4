// The splash window on the offscreen platform: at most one, only when enabled, and the key,
// shortcut or click that closes it has no other effect; it closes by itself after five seconds.
#include "ui/widgets/splash.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "platform/mfcqt/qt_app.h"

namespace {

// A main window with an edit, a button and a Ctrl+N shortcut.
struct Window {
  QWidget w;
  QLineEdit *edit = new QLineEdit(&w);
  QPushButton *button = new QPushButton("Press", &w);
  QAction *shortcut = new QAction(&w);
  int clicks = 0, shortcuts = 0;
  Window() {
    testqt::App();
    auto *l = new QVBoxLayout(&w);
    l->addWidget(edit);
    l->addWidget(button);
    shortcut->setShortcut(QKeySequence("Ctrl+N"));
    shortcut->setShortcutContext(Qt::ApplicationShortcut);  // the offscreen window is not active
    w.addAction(shortcut);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    QObject::connect(shortcut, &QAction::triggered, [this] { ++shortcuts; });
    w.resize(400, 200);
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    edit->setFocus();
    ui::SetSplashEnabled(true);
  }
  ~Window() {
    if (ui::SplashWindow *s = ui::CurrentSplash()) s->close();
    testqt::ProcessUntil([] { return ui::CurrentSplash() == nullptr; });
  }
};

}  // namespace

TEST(Splash, OnlyOneAndOnlyWhenEnabled) {
  Window win;
  ui::SetSplashEnabled(false);
  EXPECT_FALSE(ui::ShowSplash(&win.w));
  EXPECT_EQ(ui::CurrentSplash(), nullptr);
  ui::SetSplashEnabled(true);
  EXPECT_FALSE(ui::ShowSplash(&win.w, QImage()));  // no picture: no splash
  ASSERT_TRUE(ui::ShowSplash(&win.w));
  ui::SplashWindow *s = ui::CurrentSplash();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size(), QSize(640, 269));
  EXPECT_TRUE(s->isVisible());
  EXPECT_TRUE(s->TimerActive());
  EXPECT_EQ(s->PeriodMs(), 5000);
  EXPECT_FALSE(ui::ShowSplash(&win.w));
  EXPECT_EQ(ui::CurrentSplash(), s);
}

TEST(Splash, TheKeyThatClosesItIsConsumed) {
  Window win;
  ASSERT_TRUE(ui::ShowSplash(&win.w));
  QPointer<ui::SplashWindow> s = ui::CurrentSplash();
  QTest::keyClick(win.edit, Qt::Key_A);
  EXPECT_EQ(ui::CurrentSplash(), nullptr);
  EXPECT_EQ(win.edit->text(), "");
  EXPECT_TRUE(testqt::ProcessUntil([&] { return s.isNull(); }));  // it deleted itself
  QTest::keyClick(win.edit, Qt::Key_B);  // later keys reach the window again
  EXPECT_EQ(win.edit->text(), "b");
}

TEST(Splash, TheShortcutThatClosesItDoesNotRun) {
  Window win;
  ASSERT_TRUE(ui::ShowSplash(&win.w));
  QTest::keyClick(win.edit, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(ui::CurrentSplash(), nullptr);
  EXPECT_EQ(win.shortcuts, 0);
  // The window that was active before the splash is active again, and its shortcuts work.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&win.w));
  QTest::keyClick(win.edit, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(win.shortcuts, 1);
}

TEST(Splash, TheClickThatClosesItIsConsumed) {
  Window win;
  ASSERT_TRUE(ui::ShowSplash(&win.w));
  QTest::mouseClick(win.button, Qt::LeftButton);
  EXPECT_EQ(ui::CurrentSplash(), nullptr);
  EXPECT_EQ(win.clicks, 0);
  QTest::mouseClick(win.button, Qt::LeftButton);
  EXPECT_EQ(win.clicks, 1);
}

TEST(Splash, ClosesByItselfAfterFiveSeconds) {
  Window win;
  ASSERT_TRUE(ui::ShowSplash(&win.w));
  QPointer<ui::SplashWindow> s = ui::CurrentSplash();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.isNull(); }, 60000));  // a hang guard only
  EXPECT_EQ(ui::CurrentSplash(), nullptr);
  // Nothing is swallowed after a splash that closed by its timer.
  QTest::keyClick(win.edit, Qt::Key_C);
  EXPECT_EQ(win.edit->text(), "c");
}
