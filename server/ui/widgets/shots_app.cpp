// The program's main window as its user sees it: the configuration window built on the demo
// configuration (the file $QUOVIN_SHOT_DEMO, which scripts/screenshots makes with
// quovin_make_demo), with the device tree, the tags of the selected device in the list, the
// recent-file list of the profile and the status-bar texts of the current node. Writes
// main-window.png (1280 x 800).
#include <QMenuBar>
#include <cstdio>
#include <cstdlib>

#include "tagdb/document/document.h"
#include "ui/core/profile.h"
#include "ui/widgets/config_window.h"
#include "ui/widgets/shots.h"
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
    if (!shots::Save(&frame, out, "main-window")) return false;
  }
  return true;
}
