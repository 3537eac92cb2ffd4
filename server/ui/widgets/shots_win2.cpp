// Pictures of the start-up file chooser, the Initial Setting dialog, the splash window and the
// About dialog: startup-chooser.png (five recent files, the second selected),
// startup-chooser-empty.png (no recent file), initial-setting.png (the settings of a first
// start, from a registry of its own), splash.png, about.png (the credits with the logo and the
// first lines scrolled in) and about-static.png (the credits laid out while stopped).
#include <QDir>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdlib>

#include "ui/core/profile.h"
#include "ui/widgets/about_dialog.h"
#include "ui/widgets/chooser_dialog.h"
#include "ui/widgets/credits_widget.h"
#include "ui/widgets/initial_setting_dialog.h"
#include "ui/widgets/shots.h"
#include "ui/widgets/splash.h"

namespace {

// Points the registry store at a folder of its own while the shot runs, so the viewer never
// touches the user's.
class PrivateRegistry {
 public:
  PrivateRegistry() {
    if (const char *old = std::getenv("QUOVIN_REGISTRY_DIR")) m_old = old, m_had = true;
    setenv("QUOVIN_REGISTRY_DIR", m_dir.path().toLocal8Bit().constData(), 1);
  }
  ~PrivateRegistry() {
    if (m_had)
      setenv("QUOVIN_REGISTRY_DIR", m_old.c_str(), 1);
    else
      unsetenv("QUOVIN_REGISTRY_DIR");
  }

 private:
  QTemporaryDir m_dir;
  std::string m_old;
  bool m_had = false;
};

}  // namespace

QUOVIN_SHOT("startup-chooser") {
  ui::CRecentFileList list;
  list.Add("/srv/quovin/plants/north/boiler-house.tdb");
  list.Add("/home/operator/configs/line4/packing.tdb");
  list.Add("/home/operator/water-treatment.tdb");
  list.Add("/home/operator/configs/test-bench.tdb");
  list.Add("/home/operator/tank-farm.tdb");
  ui::StartupChooserDialog dlg(list, "/home/operator/", 0);
  dlg.List()->setCurrentItem(dlg.List()->topLevelItem(2));
  bool ok = shots::Save(&dlg, out, "startup-chooser");
  ui::CRecentFileList empty;
  ui::StartupChooserDialog none(empty, "/home/operator/", 0);
  ok = shots::Save(&none, out, "startup-chooser-empty") && ok;
  return ok;
}

QUOVIN_SHOT("initial-setting") {
  PrivateRegistry registry;
  ui::InitialSettingDialog dlg(ui::InitialSettingDialog::Hooks{});
  return shots::Save(&dlg, out, "initial-setting");
}

QUOVIN_SHOT("splash") {
  ui::SetSplashEnabled(true);
  if (!ui::ShowSplash(nullptr)) return false;
  ui::SplashWindow *s = ui::CurrentSplash();
  bool ok = shots::Save(s, out, "splash");
  s->close();
  shots::Settle();
  return ok;
}

QUOVIN_SHOT("about") {
  ui::AboutDialog dlg;
  dlg.Credits()->StopScrolling();  // the picture shows a fixed moment, not the timer's
  bool ok = shots::Save(&dlg, out, "about-static");
  dlg.Credits()->StartScrolling();
  // The logo (64 ticks after the first line's 15) and the title, the version and the notice.
  for (int i = 0; i < 15 + 64 + 15 + 21 + 15 + 30; ++i) dlg.Credits()->Step();
  dlg.Credits()->update();
  ok = shots::Save(&dlg, out, "about") && ok;
  dlg.accept();
  return ok;
}
