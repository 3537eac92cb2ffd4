// The QApplication of a Qt test program (made by qt_test_main.cpp) and a bounded event wait.
#pragma once
#include <QApplication>

namespace testqt {

inline QApplication &App() { return *qApp; }

// Processes events until pred holds; false after a generous hang guard.
template <class Pred>
bool ProcessUntil(Pred pred, int maxRounds = 200000) {
  for (int i = 0; i < maxRounds && !pred(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}

}  // namespace testqt
