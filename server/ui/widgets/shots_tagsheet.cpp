// Pictures of the tag property sheet's pages, the scaling sheet, the group name dialog and
// the multi-tag dialog, on a small document built here.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "tagdb/document/document.h"
#include "ui/widgets/shots.h"
#include "ui/widgets/tag_sheet_widgets.h"

namespace {

// Builds a small tree of two devices with one tag each and pictures dialogs opened on it. Each
// shot makes its own ShotDoc, so edits made while posing one picture can't reach another shot. The
// dialogs work on pointers into that document, so it is declared first and destroyed last. Results
// gather in ok, and a failed picture fails the shot without skipping the later ones.
struct ShotDoc {
  CDoc doc;
  ODevice *plc = nullptr, *module = nullptr;
  ORS485Tag *level = nullptr, *output = nullptr;

  ShotDoc() {
    // Held until the constructor returns, so the whole tree is built under one lock.
    CLockGuard tree(g_configTreeLock);
    plc = AddDevice("Plc", DeviceKindModbus);
    module = AddDevice("Module", DeviceKindIoModule);
    module->m_pParams->m_moduleName = "4024";
    level = AddTag(plc, "Level");
    level->m_kind = TagKindModbus;
    level->m_area = AreaRegisterOutput;
    level->m_address = 99;
    level->m_requestedType = VT_I4;
    level->m_description = "Tank 2 level";
    output = AddTag(module, "Valve");
    output->m_kind = TagKindIoModule;
    output->m_commandName = "Analog Output";
    output->m_commandIndex = kCmdAnalogOutput;
    output->m_channel = 2;
    output->m_requestedType = VT_R4;
    output->m_value.vt = VT_R4;
    output->m_value.fltVal = 4.75f;
    output->m_quality = kTagQualityGood;
    output->m_scaling = 1;
    output->m_pAnalog->m_rawLow = 0;
    output->m_pAnalog->m_rawHigh = 10;
    output->m_pAnalog->m_engLow = 0;
    output->m_pAnalog->m_engHigh = 100;
    output->m_pAnalog->m_units = "%";
    doc.m_pSelection = plc;
  }
  ODevice *AddDevice(const char *name, DeviceKind kind) {
    auto *d = new ODevice;
    d->m_name = name;
    d->m_pParams->m_kind = kind;
    d->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(d);
    return d;
  }
  ORS485Tag *AddTag(OTagGroup *g, const char *name) {
    auto *t = new ORS485Tag;
    // The name has to be set before AddTagSorted, which places the tag among its siblings.
    t->m_name = name;
    g->AddTagSorted(t);
    return t;
  }
};

}  // namespace

QUOVIN_SHOT("tag-sheet") {
  ShotDoc d;
  bool ok = true;
  {
    ui::TagSheet sheet(d.level, &d.doc);
    ui::TagPropertySheet w(sheet, nullptr);
    // Unlike &&, &= still evaluates the right side when ok is already false, so every picture is
    // attempted.
    ok &= shots::Save(&w, out, "tag-sheet-settings-modbus");
    w.SetActivePage(1);
    ok &= shots::Save(&w, out, "tag-sheet-read-write-modbus");
  }
  {
    ui::TagSheet sheet(d.output, &d.doc);
    sheet.applyShown = false;  // as New Tag shows it
    ui::TagPropertySheet w(sheet, nullptr);
    ok &= shots::Save(&w, out, "tag-sheet-settings-module");
    w.SetActivePage(1);
    w.ReadWrite()->ValueField()->setText("12.5");
    w.ReadWrite()->ReadButton()->click();
    ok &= shots::Save(&w, out, "tag-sheet-read-write-module");
    // The inner sheet, pictured once it runs.
    w.SetActivePage(0);
    // Queued before RunScalingSheet, because that call stays in the modal sheet's event loop; the
    // timer fires inside it and cancels the sheet so the call can return.
    QTimer::singleShot(0, [&] {
      auto *inner = dynamic_cast<mfcqt::PropertySheet *>(QApplication::activeModalWidget());
      // With no modal property sheet up, inner is null: Save is skipped and the shot fails.
      ok &= inner && shots::Save(inner, out, "tag-scaling");
      if (inner) inner->PressCancel();
    });
    w.Settings()->RunScalingSheet();
  }
  return ok;
}

QUOVIN_SHOT("tag-dialogs") {
  ShotDoc d;
  bool ok = true;
  {
    OTagGroup group;
    // Only the child points to its parent; plc's m_groups never lists this local group, so no
    // pointer to it is left behind.
    group.m_parent = d.plc;
    ui::GroupNameModel m(&group);
    ui::GroupNameDialog w(m, nullptr);
    ok &= shots::Save(&w, out, "group-name");
  }
  {
    ui::MultiTagsModel m;
    ui::MultiTagsDialog w(m, nullptr);
    w.PrototypeRadio(3)->click();
    w.DataTypeRadio(3)->click();
    ok &= shots::Save(&w, out, "multi-tags");
    w.PressCancel();
  }
  return ok;
}
