// quovin_ui_viewer: shows the configuration window's main frame and writes pictures of it.
//
//   quovin_ui_viewer --out DIR [--size WIDTHxHEIGHT]
//
// Writes DIR/main-frame.png (the frame at the given size, default 1280x800, with every command
// of the menus and the toolbar enabled, as they stand with a configuration open),
// DIR/main-frame-disabled.png (the same frame with no command handled: every button in its
// disabled image) and DIR/menu-<name>.png for each menu of the menu bar, opened; then exits with
// status 0 (1 when a picture could not be written, 2 on bad arguments). The viewer's commands
// do nothing: it only shows the window.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "mfcqt/seams.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/widgets/mainframe.h"

namespace {

void Settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char **argv) {
  QString out;
  int width = 1280, height = 800;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out = argv[++i];
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 100 || height < 100 ||
          width > 8000 || height > 8000) {
        std::fprintf(stderr, "quovin_ui_viewer: bad --size\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: quovin_ui_viewer --out DIR [--size WIDTHxHEIGHT]\n");
      return 2;
    }
  }
  if (out.isEmpty()) {
    std::fprintf(stderr, "usage: quovin_ui_viewer --out DIR [--size WIDTHxHEIGHT]\n");
    return 2;
  }
  QApplication app(argc, argv);
  mfcqt::ConfigureApplication(app);
  QDir().mkpath(out);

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
  frame.resize(width, height);
  frame.move(0, 0);
  frame.show();
  Settle();
  int status = 0;
  frame.Binder().Refresh();
  Settle();
  if (!frame.grab().save(out + "/main-frame-disabled.png")) status = 1;
  enabled = true;
  frame.Binder().Refresh();
  Settle();
  if (!frame.grab().save(out + "/main-frame.png")) status = 1;
  for (QAction *m : frame.menuBar()->actions()) {
    QMenu *menu = m->menu();
    if (!menu) continue;
    QString name = m->text().remove('&').toLower();
    frame.menuBar()->setActiveAction(m);
    Settle();
    QPixmap shot = menu->grab();
    if (!shot.save(out + "/menu-" + name + ".png")) status = 1;
    menu->hide();
    Settle();
  }
  frame.menuBar()->setActiveAction(nullptr);
  return status;
}
