// One QApplication for a test program (offscreen platform, set by the test's environment).
#pragma once
#include <QApplication>

namespace testqt {

inline QApplication &App() {
  static int argc = 1;
  static char name[] = "test";
  static char *argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Processes events until pred holds; false after a generous hang guard.
template <class Pred>
bool ProcessUntil(Pred pred, int maxRounds = 200000) {
  for (int i = 0; i < maxRounds && !pred(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}

}  // namespace testqt
