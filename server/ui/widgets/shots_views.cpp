// Pictures of the main window with the device tree and the tag list on a demo configuration,
// and of the Copying Tag dialog.
#include <QApplication>
#include <cmath>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/core/tables.h"
#include "ui/widgets/copying_tag_dialog.h"
#include "ui/widgets/mainframe.h"
#include "ui/widgets/shots.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tree_view.h"
#include "ui/widgets/views_install.h"
#include "ui/widgets/window_context.h"

namespace {

// Builds a demo tree of devices, groups and tags and pictures the main window showing it; a second
// shot poses the Copying Tag dialog on two loose tags. The small helpers allocate a node, fill it
// and link it to its parent, and BuildDemo composes them. BuildDemo returns the first device,
// which becomes the selection of both the document and the tree view. The window shot fills the
// document and the context before installing the views, then lets events settle before it sets
// focus and takes the picture.
ODevice *Device(OTagGroup *parent, const char *name, DeviceKind kind, const char *module = "") {
  auto *d = new ODevice;
  d->m_name = name;
  d->m_pParams->m_kind = kind;
  d->m_pParams->m_moduleName = module;
  d->m_parent = parent;
  parent->m_groups.push_back(d);
  return d;
}

OTagGroup *Group(OTagGroup *parent, const char *name) {
  auto *g = new OTagGroup;
  g->m_name = name;
  g->m_parent = parent;
  parent->m_groups.push_back(g);
  return g;
}

ORS485Tag *Tag(OTagGroup *g, const std::string &name, int command, LONG channel, VARTYPE vt,
               const char *description = "") {
  auto *t = new ORS485Tag;
  t->m_name = name;
  t->m_commandIndex = command;
  // Derived from the command number, so the name and the index can't disagree.
  t->m_commandName = std::string(CommandName(command));
  t->m_kind = TagKindIoModule;
  t->m_channel = channel;
  t->m_requestedType = vt;
  // Sets only the variant's type. A caller that wants a value must write the matching union
  // member, such as dblVal for VT_R8.
  t->m_value.vt = vt;
  t->m_description = description;
  g->AddTagSorted(t);
  return t;
}

ORS485Tag *ModbusTag(OTagGroup *g, const std::string &name, ModbusArea area, WORD address,
                     VARTYPE vt, const char *description = "") {
  auto *t = new ORS485Tag;
  t->m_name = name;
  t->m_kind = TagKindModbus;
  t->m_commandIndex = kCommandNone;
  t->m_area = area;
  t->m_address = address;
  t->m_requestedType = vt;
  t->m_value.vt = vt;
  t->m_description = description;
  g->AddTagSorted(t);
  return t;
}

// The demo configuration's devices with a controller, a fieldbus device and nested groups.
OTagGroup *BuildDemo(CDoc &doc) {
  OTagGroup &root = doc.m_root;
  ODevice *sim = Device(&root, "Sim", DeviceKindIoModule, "4017");
  for (int ch = 0; ch < 8; ++ch) {
    ORS485Tag *t = Tag(sim, "AI" + std::to_string(ch), kCmdAnalogInput, ch, VT_R8,
                       ch < 4 ? "Boiler temperature" : "Feed pressure");
    // Gives each channel a different reading: channel 0 gets 4.0, channel 1 gets 5.75 and channel
    // 7 gets 16.25.
    t->m_value.dblVal = 4.0 + ch * 1.75;
    // Channel 5 shows a failure and channel 6 a tag not yet read; the other six are good, so the
    // list shows three qualities.
    t->m_quality = ch == 5 ? kTagQualityCommFailure : ch == 6 ? kTagQualityNew : kTagQualityGood;
    // Channels 0, 2, 4 and 6 get scaling and a unit, so scaled and unscaled rows alternate.
    if (ch % 2 == 0) {
      t->m_scaling = 1;
      t->m_pAnalog->m_units = "mA";
    }
  }
  ORS485Tag *di = Tag(sim, "DI0", kCmdDigitalInput, 0, VT_BOOL, "Burner flame");
  // A VARIANT boolean is true as -1 (all bits set), not 1.
  di->m_value.boolVal = -1;
  di->m_quality = kTagQualityGood;
  ORS485Tag *cnt = Tag(sim, "Counter0", kCmdCounter, 0, VT_UI4, "Pump strokes");
  cnt->m_value.ulVal = 48213;
  cnt->m_quality = kTagQualityGood;

  ODevice *simModbus = Device(&root, "SimModbus", DeviceKindModbus);
  ModbusTag(simModbus, "Reg", AreaRegisterInput, 0, VT_I4, "Flow counter");
  ModbusTag(simModbus, "Coil", AreaCoilOutput, 0, VT_BOOL, "Valve open");
  ODevice *plc = Device(&root, "Plc", DeviceKindModbus);
  OTagGroup *hr = Group(plc, "Holding");
  OTagGroup *setpoints = Group(hr, "Setpoints");
  OTagGroup *line = Group(setpoints, "Line4");
  OTagGroup *packing = Group(line, "Packing");
  // The deepest branch: Plc, Holding, Setpoints, Line4, Packing, Sealer.
  Group(packing, "Sealer");
  ModbusTag(plc, "HR0", AreaRegisterOutput, 0, VT_I2);
  ModbusTag(plc, "HR1", AreaRegisterOutput, 1, VT_I2);
  Group(plc, "Inputs");

  ODevice *ctl = Device(&root, "Controller", DeviceKindIoModule, "5210");
  // A device can be the parent of another device, so Slot1 and Slot2 hang under Controller, not
  // under the root.
  ODevice *slot1 = Device(ctl, "Slot1", DeviceKindIoModule, "5493");
  Tag(slot1, "AI0", kCmdAnalogInput, 0, VT_R8);
  Device(ctl, "Slot2", DeviceKindIoModule, "5056");
  Device(&root, "Remote3K", DeviceKindIoModule, "3493");
  ODevice *kol = Device(&root, "Kolbus", DeviceKindFieldbus);
  Group(kol, "Station2");
  return sim;
}

}  // namespace

QUOVIN_SHOT("views") {
  CDoc doc;
  doc.OnNewDocument();
  OTagGroup *sim = BuildDemo(doc);
  doc.m_pSelection = sim;
  mfc::DirectDispatcher dispatcher;
  ui::WindowContext ctx;
  ctx.doc = &doc;
  ctx.dispatcher = &dispatcher;

  // Declared before the frame, which gets their addresses, so they are destroyed after it.
  mfc::CommandTarget document, application;
  ui::FrameHooks hooks;
  hooks.closed = [] {};
  ui::MainFrame frame(hooks, &document, &application);
  // The window is set before InstallViews, which receives this context.
  ctx.window = &frame;
  ui::InstalledViews views = ui::InstallViews(frame, ctx, document);
  ui::DeviceTreeView *tree = views.tree;
  ui::TagListView *list = views.list;
  frame.resize(1280, 800);
  frame.move(0, 0);
  tree->ExpandAll();
  tree->SelectNode(sim);
  frame.show();
  shots::Settle();
  list->RefreshValues();
  frame.activateWindow();
  QApplication::setActiveWindow(&frame);
  list->setFocus();
  // Rows count from zero, so this is the second row. It is set after the values were refreshed.
  list->setCurrentIndex(list->Model().index(1, 0));
  shots::Settle();
  frame.Binder().Refresh();
  return shots::Save(&frame, out, "views-main");
}

QUOVIN_SHOT("copying-tag") {
  ORS485Tag incoming, existing;
  incoming.m_name = "AI0";
  incoming.m_commandName = "Analog Input";
  incoming.m_channel = 3;
  incoming.m_scaling = 1;
  // Differs from the incoming name only in case, which poses the two as a clash.
  existing.m_name = "ai0";
  existing.m_commandName = "Digital Input";
  ui::CopyingTagDialog dialog(incoming, existing, nullptr);
  return shots::Save(&dialog, out, "copying-tag");
}
