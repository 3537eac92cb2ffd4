// The splash window (see ui/widgets/splash.h).
#include "ui/widgets/splash.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include "ui/widgets/splash_art.h"

namespace ui {

namespace {

bool g_enabled = true;
QPointer<SplashWindow> g_splash;
QPointer<QWidget> g_activeBefore;  // the window that was active when the splash came up

// Watches every event of the program while a splash is shown, and afterwards until the
// release of the key or button that closed it.
class SplashInputFilter : public QObject {
 public:
  static SplashInputFilter &Instance() {
    static SplashInputFilter *filter = new SplashInputFilter;  // lives as long as the program
    return *filter;
  }
  void Arm() {
    if (!m_installed && qApp) {
      qApp->installEventFilter(this);
      m_installed = true;
    }
  }
  // The splash has gone: the filter leaves once nothing remains to swallow.
  void Disarm() {
    if (g_splash || m_swallowKey != 0 || m_swallowButtons || !m_installed) return;
    qApp->removeEventFilter(this);
    m_installed = false;
  }

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    switch (event->type()) {
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress: {
        auto *k = static_cast<QKeyEvent *>(event);
        if (g_splash) {
          m_swallowKey = k->key();  // before the close, which may disarm the filter
          CloseSplash();
        }
        if (m_swallowKey != 0 && k->key() == m_swallowKey) {
          event->accept();  // an accepted override also stops the shortcut
          return true;
        }
        return false;
      }
      case QEvent::KeyRelease:
        if (m_swallowKey != 0 && static_cast<QKeyEvent *>(event)->key() == m_swallowKey) {
          if (static_cast<QKeyEvent *>(event)->isAutoRepeat()) return true;
          m_swallowKey = 0;
          Disarm();
          return true;
        }
        return false;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonDblClick:
        if (g_splash) {
          m_swallowButtons = true;
          CloseSplash();
        }
        return m_swallowButtons;
      case QEvent::MouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonRelease:
        if (m_swallowButtons) {
          m_swallowButtons = false;
          Disarm();
          return true;
        }
        return false;
      default:
        return false;
    }
  }

 private:
  void CloseSplash() {
    if (g_splash) g_splash->close();
  }
  bool m_installed = false;
  int m_swallowKey = 0;
  bool m_swallowButtons = false;
};

}  // namespace

SplashWindow::SplashWindow(const QImage &picture, QWidget *parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      m_picture(picture) {
  setAttribute(Qt::WA_DeleteOnClose);
  // The main window keeps the focus: the splash only swallows the first key or click.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::ArrowCursor);
  setFixedSize(m_picture.size());
  QRect over = parent && parent->isVisible() ? parent->frameGeometry()
               : screen()                    ? screen()->availableGeometry()
                                             : QRect();
  if (over.isValid()) move(over.center() - rect().center());
  m_timer.start(splash::kPeriodMs, this);
}

SplashWindow::~SplashWindow() = default;

void SplashWindow::closeEvent(QCloseEvent *event) {
  m_timer.stop();
  if (g_splash == this) g_splash = nullptr;  // deletes itself later (WA_DeleteOnClose)
  // A platform that activated the splash all the same gets the window back that had the focus.
  if (isActiveWindow() && g_activeBefore) g_activeBefore->activateWindow();
  SplashInputFilter::Instance().Disarm();
  QWidget::closeEvent(event);
}

void SplashWindow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.drawImage(0, 0, m_picture);
}

void SplashWindow::timerEvent(QTimerEvent *event) {
  if (event->timerId() != m_timer.timerId()) return QWidget::timerEvent(event);
  m_timer.stop();
  close();
}

void SetSplashEnabled(bool enabled) { g_enabled = enabled; }
bool SplashEnabled() { return g_enabled; }

bool ShowSplash(QWidget *parent) { return ShowSplash(parent, DrawSplashImage()); }

bool ShowSplash(QWidget *parent, const QImage &picture) {
  if (!g_enabled || g_splash || picture.isNull()) return false;
  if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return false;  // no window
  g_activeBefore = QApplication::activeWindow();
  g_splash = new SplashWindow(picture, parent);
  SplashInputFilter::Instance().Arm();
  g_splash->show();
  g_splash->repaint();
  return true;
}

SplashWindow *CurrentSplash() { return g_splash.data(); }

}  // namespace ui
