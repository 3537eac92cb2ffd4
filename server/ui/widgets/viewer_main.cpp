// quovin_ui_viewer: shows the configuration window and its dialogs and writes pictures of them.
//
//   quovin_ui_viewer --out DIR [--size WIDTHxHEIGHT] [--only NAME]
//
// Runs every registered shot (shots.h) in name order, or only the one named, each writing its
// PNG pictures into DIR; then exits with status 0 (1 when a picture could not be written, 2 on
// bad arguments). The main frame's shot (here) writes DIR/main-frame.png (the frame at the
// given size, default 1280x800, with every command of the menus and the toolbar enabled, as
// they stand with a configuration open), DIR/main-frame-disabled.png (the same frame with no
// command handled: every button in its disabled image) and DIR/menu-<name>.png for each menu
// of the menu bar, opened. The viewer's commands do nothing: it only shows the windows.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "mfcqt/seams.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/widgets/mainframe.h"
#include "ui/widgets/shots.h"

namespace {

std::map<std::string, shots::ShotFn> &Registry() {
  static std::map<std::string, shots::ShotFn> registry;
  return registry;
}

int g_width = 1280, g_height = 800;

}  // namespace

namespace shots {

Registrar::Registrar(const char *name, ShotFn fn) { Registry()[name] = std::move(fn); }

void Settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Save(QWidget *widget, const QString &out, const QString &name) {
  widget->show();
  Settle();
  return widget->grab().save(out + "/" + name + ".png");
}

}  // namespace shots

QUOVIN_SHOT("main-frame") {
  // Every command of the menus and the toolbar, enabled and doing nothing (the frame's own
  // commands stay the frame's).
  mfc::CommandTarget preview;
  bool enabled = false;
  auto update = [&enabled](mfc::CCmdUI &ui) { ui.Enable(enabled); };
  for (const ui::Menu &m : ui::MainMenu())
    for (const ui::MenuEntry &e : m.entries)
      if (e.kind == ui::MenuEntry::kCommand)
        preview.OnCommand(
            e.id, [] {}, update);
  preview.OnCommandRange(
      ui::ids::kFileMruFirst, ui::ids::kFileMruLast, [](mfc::CommandId) {}, update);
  ui::FrameHooks hooks;
  hooks.closed = [] {};
  ui::MainFrame frame(hooks, nullptr, &preview);
  ui::CRecentFileList recent;
  recent.Add("/srv/quovin/boiler-house.tdb");
  recent.Add("/home/operator/configs/line4/packing.tdb");
  frame.SetRecentFiles(recent);
  frame.SetNodeText(QString::fromStdString(ui::NodeTagCountText("PLC1.Inputs", 12)));
  frame.SetScanTimeText(QString::fromStdString(ui::AverageScanTimeText(250)));
  frame.resize(g_width, g_height);
  frame.move(0, 0);
  frame.show();
  shots::Settle();
  bool ok = true;
  frame.Binder().Refresh();
  shots::Settle();
  if (!frame.grab().save(out + "/main-frame-disabled.png")) ok = false;
  enabled = true;
  frame.Binder().Refresh();
  shots::Settle();
  if (!frame.grab().save(out + "/main-frame.png")) ok = false;
  for (QAction *m : frame.menuBar()->actions()) {
    QMenu *menu = m->menu();
    if (!menu) continue;
    QString name = m->text().remove('&').toLower();
    frame.menuBar()->setActiveAction(m);
    shots::Settle();
    QPixmap shot = menu->grab();
    if (!shot.save(out + "/menu-" + name + ".png")) ok = false;
    menu->hide();
    shots::Settle();
  }
  frame.menuBar()->setActiveAction(nullptr);
  return ok;
}

int main(int argc, char **argv) {
  QString out;
  std::string only;
  const char *usage = "usage: quovin_ui_viewer --out DIR [--size WIDTHxHEIGHT] [--only NAME]\n";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &g_width, &g_height) != 2 || g_width < 100 ||
          g_height < 100 || g_width > 8000 || g_height > 8000) {
        std::fprintf(stderr, "quovin_ui_viewer: bad --size\n");
        return 2;
      }
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (out.isEmpty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!only.empty() && !Registry().count(only)) {
    std::fprintf(stderr, "quovin_ui_viewer: no shot named %s\n", only.c_str());
    return 2;
  }
  QApplication app(argc, argv);
  mfcqt::ConfigureApplication(app);
  QDir().mkpath(out);
  int status = 0;
  for (auto &[name, fn] : Registry()) {
    if (!only.empty() && name != only) continue;
    if (!fn(out)) {
      std::fprintf(stderr, "quovin_ui_viewer: shot %s: a picture was not written\n", name.c_str());
      status = 1;
    }
  }
  return status;
}
