// The main of the Qt test programs: one QApplication (offscreen platform, set by the test's
// environment) that lives for the whole run and is destroyed before the program exits.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
