// The splash window shown for five seconds while the main window comes up on a start by
// hand. At most one exists per process. While it is shown, the first key press or mouse
// button press anywhere in the program closes it and is consumed: the key (with its release,
// and any shortcut it would have triggered) or the click (with its release) has no other
// effect. After it closed, the window deletes itself.
//
// Start-up calls SetSplashEnabled with the command line's splash flag (off for a start by
// COM and for "nologo"); the main frame's creation calls ShowSplash with itself as parent.
// Window thread only.
#pragma once
#include <QBasicTimer>
#include <QImage>
#include <QObject>
#include <QWidget>

namespace ui {

namespace splash {
inline constexpr int kPeriodMs = 5000;
inline constexpr int kWidth = 640, kHeight = 269;
}  // namespace splash

class SplashWindow : public QWidget {
 public:
  // A top-level window owned by parent (which may be null), centred over it (or the screen).
  SplashWindow(const QImage &picture, QWidget *parent);
  ~SplashWindow() override;
  int PeriodMs() const { return splash::kPeriodMs; }
  bool TimerActive() const { return m_timer.isActive(); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void timerEvent(QTimerEvent *event) override;

 private:
  QImage m_picture;
  QBasicTimer m_timer;
};

// Stores whether ShowSplash may show a splash.
void SetSplashEnabled(bool enabled);
bool SplashEnabled();
// When enabled and none exists: shows the splash, painted at once. False when none was shown
// (disabled, one exists already, or the picture is missing: start-up goes on).
bool ShowSplash(QWidget *parent);
// As ShowSplash, with a picture of the caller's (a null picture: no splash).
bool ShowSplash(QWidget *parent, const QImage &picture);
// The splash shown now, null when none.
SplashWindow *CurrentSplash();

}  // namespace ui
