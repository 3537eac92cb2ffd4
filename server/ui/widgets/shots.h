// The screenshot viewer's registry: each window's pictures are made by a shot function in a
// shots_<area>.cpp file of the viewer (added to its SOURCES), registered with QUOVIN_SHOT.
// The viewer runs every shot in name order, each with the QApplication made and the output
// folder existing.
#pragma once
#include <QString>
#include <functional>

class QWidget;

namespace shots {

// Writes the pictures of one window into out; false when one could not be written.
using ShotFn = std::function<bool(const QString &out)>;

struct Registrar {
  Registrar(const char *name, ShotFn fn);
};

// Lets the window settle: processes events for a while.
void Settle();
// Shows widget settled and saves its picture as out/name.png.
bool Save(QWidget *widget, const QString &out, const QString &name);

}  // namespace shots

#define QUOVIN_SHOT_CAT2(a, b) a##b
#define QUOVIN_SHOT_CAT(a, b) QUOVIN_SHOT_CAT2(a, b)
// QUOVIN_SHOT("name") { ... return ok; }  with `out` the output folder.
#define QUOVIN_SHOT(name)                                                                    \
  static bool QUOVIN_SHOT_CAT(quovinShot_, __LINE__)(const QString &out);                  \
  static ::shots::Registrar QUOVIN_SHOT_CAT(quovinShotReg_, __LINE__)(                      \
      name, QUOVIN_SHOT_CAT(quovinShot_, __LINE__));                                         \
  static bool QUOVIN_SHOT_CAT(quovinShot_, __LINE__)(const QString &out)
