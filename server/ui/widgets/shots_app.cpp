// The program's main window as its user sees it: the configuration window built on the demo
// configuration (the file $QUOVIN_SHOT_DEMO, which scripts/screenshots makes with
// quovin_make_demo), with the device tree, the tags of the selected device in the list, the
// recent-file list of the profile and the status-bar texts of the current node. Writes
// main-window.png (1280 x 800), then, with a tag of the node focused in the list,
// main-window-tag.png and each menu of the menu bar in the states it has then
// (main-window-menu-<name>.png), and main-window-monitor.png: the simulated module "Sim" with the
// Monitor running and its values in the list.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <cstdio>
#include <cstdlib>

#include "tagdb/document/document.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/widgets/config_window.h"
#include "ui/widgets/shots.h"
#include "ui/widgets/tag_command_wiring.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tree_view.h"

QUOVIN_SHOT("main-window") {
  const char *demo = std::getenv("QUOVIN_SHOT_DEMO");
  if (!demo || !*demo) {
    std::fprintf(stderr, "main-window: QUOVIN_SHOT_DEMO names no configuration\n");
    return false;
  }
  CAppSettings settings;
  ui::CProfile profile(settings);
  profile.LoadStdProfileSettings(16);
  CDoc doc;
  if (!doc.OnOpenDocument(demo)) {
    std::fprintf(stderr, "main-window: cannot open %s\n", demo);
    return false;
  }
  // The Modbus device that talks to a PLC: a node with tags of its own.
  OTagGroup *plc = nullptr;
  for (OTagGroup *g : doc.m_root.m_groups)
    if (g->m_name == "Plc") plc = g;
  if (!plc) {
    std::fprintf(stderr, "main-window: %s has no device \"Plc\"\n", demo);
    return false;
  }
  {
    ui::ConfigWindowOptions o;
    o.doc = &doc;
    o.profile = &profile;
    o.closed = [] {};
    ui::ConfigWindow window(o);
    window.NoteOpened(demo);
    ui::MainFrame &frame = window.Frame();
    frame.resize(1280, 800);
    frame.move(0, 0);
    frame.show();
    frame.activateWindow();
    shots::Settle();
    window.Tree().ExpandAll();
    window.Context().selectNode(plc);
    window.Tree().setFocus(Qt::OtherFocusReason);
    shots::Settle();
    window.RefreshStatusPanes();
    frame.Binder().Refresh();
    bool ok = shots::Save(&frame, out, "main-window");

    ui::TagListView &list = window.List();
    list.selectionModel()->setCurrentIndex(
        list.Model().index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list.setFocus(Qt::OtherFocusReason);
    shots::Settle();
    frame.Binder().Refresh();
    if (!shots::Save(&frame, out, "main-window-tag")) ok = false;
    for (QAction *m : frame.menuBar()->actions()) {
      QMenu *menu = m->menu();
      if (!menu) continue;
      frame.menuBar()->setActiveAction(m);
      shots::Settle();
      if (!menu->grab().save(out + "/main-window-menu-" + m->text().remove('&').toLower() + ".png"))
        ok = false;
      menu->hide();
      shots::Settle();
    }
    frame.menuBar()->setActiveAction(nullptr);

    OTagGroup *sim = doc.m_root.m_groups.empty() ? nullptr : doc.m_root.m_groups.front();
    if (sim) {
      window.Context().selectNode(sim);
      window.Tree().setFocus(Qt::OtherFocusReason);
      shots::Settle();
      frame.Router().Invoke(ui::ids::kViewMonitor);
      // The first values come with the list's first refresh after a reading (hang guard 10 s).
      QElapsedTimer guard;
      guard.start();
      while (!list.Model().ValuesShown() && guard.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      shots::Settle();
      frame.Binder().Refresh();
      if (!shots::Save(&frame, out, "main-window-monitor")) ok = false;
      if (window.Tags().Monitor().Running()) frame.Router().Invoke(ui::ids::kViewMonitor);
    }
    if (!ok) return false;
  }
  return true;
}
