#include "tagdb/treebuild/tree_build.h"

#include "tagdb/treebuild/tree_naming.h"

using treebuild::GeneratedTagFor;
using treebuild::GeneratedTagSpec;

namespace {

// Controllers as tag generation sees them: they take no tags of their own, and slot modules
// found through a COM port are placed below them.
bool IsController(ODevice *d) { return d && IsControllerCodeWithGateways(d->GetModuleTypeCode()); }

// The selection as a node of a device: null for no selection and for the root.
OTagGroup *SelectedNode(CDoc &doc) {
  OTagGroup *s = doc.m_pSelection;
  return (s && s->GetDevice()) ? s : nullptr;
}

// A new tag of the selection: tag id from the document, the selection's next tag number.
ORS485Tag *NewTagOf(CDoc &doc, OTagGroup *sel) {
  auto *t = new ORS485Tag;
  t->m_tagId = doc.m_nextTagId++;
  ++sel->m_nextTagNumber;
  t->m_parent = sel;
  return t;
}

void SetType(ORS485Tag *t, VARTYPE vt) {
  t->m_requestedType = vt;
  VariantClear(&t->m_value);
  t->m_value.vt = vt;  // the zeroed value of that type
}

void Insert(CDoc &doc, OTagGroup *sel, ORS485Tag *t) {
  CDoc::InsertByName(t, sel->m_tags);
  doc.UpdateAllViews(kHintTagsChanged);
  doc.SetModifiedFlag();
}

bool NameTaken(const OTagGroup &parent, const OTagGroup *self, const std::string &name) {
  for (const OTagGroup *g : parent.m_groups)
    if (g != self && NamesEqualNoCase(g->m_name, name)) return true;
  return false;
}

}  // namespace

OTagGroup *AddNamedGroup(CDoc &doc, std::string_view name) {
  CLockGuard lock(g_configTreeLock);
  OTagGroup *sel = doc.m_pSelection;
  if (!sel) return nullptr;
  auto *g = new OTagGroup;
  g->m_name = std::string(name);
  g->m_parent = sel;
  sel->m_groups.push_back(g);
  doc.m_pSelection = g;
  doc.UpdateAllViews(kHintNodeAdded, g);
  doc.SetModifiedFlag();
  return g;
}

ORS485Tag *AddGeneratedTag(CDoc &doc, int command, int b, TagKind kind) {
  CLockGuard lock(g_configTreeLock);
  OTagGroup *sel = SelectedNode(doc);
  if (!sel) return nullptr;
  GeneratedTagSpec gen = GeneratedTagFor(command, b, sel->GetDevice()->GetModuleTypeCode());
  if (!gen.known) return nullptr;
  ORS485Tag *t = NewTagOf(doc, sel);
  t->m_commandIndex = command;
  t->m_kind = kind;
  t->m_name = gen.name;
  SetType(t, gen.type);
  t->m_simSignal = gen.simulation;
  if (gen.byChannel) {
    t->m_commandName = std::string(CommandName(command));
    t->m_channel = b;
  } else {
    t->m_area = ModbusArea(gen.area);
    t->m_address = gen.address;
    t->m_description = gen.description;
  }
  Insert(doc, sel, t);
  return t;
}

ORS485Tag *GenerateTcpModuleTags(CDoc &doc, int command, int index, std::string_view prefix,
                                 int offset, VARTYPE vt) {
  CLockGuard lock(g_configTreeLock);
  OTagGroup *sel = SelectedNode(doc);
  int area = treebuild::TcpModuleArea(command);
  if (!sel || area < 0) return nullptr;
  ORS485Tag *t = NewTagOf(doc, sel);
  t->m_commandIndex = command;
  t->m_kind = TagKindModbus;
  t->m_name = treebuild::NumberedName(prefix, index);
  t->m_area = ModbusArea(area);
  t->m_address = WORD(index + offset);
  SetType(t, vt);
  t->m_simSignal = 0;
  Insert(doc, sel, t);
  return t;
}

int GenerateTags(CDoc &doc, ODevice *d) {
  CLockGuard lock(g_configTreeLock);
  doc.m_pSelection = d;
  if (IsController(d)) return 0;

  const ODeviceParams &p = *d->m_pParams;
  const int di = p.m_digitalInputs, dout = p.m_digitalOutputs, ai = p.m_analogInputs,
            ao = p.m_analogOutputs, cnt = p.m_counters;
  const bool allZero = di == 0 && dout == 0 && ai == 0 && ao == 0 && cnt == 0;
  // The counter and latch groups of a digital input module that is not on board.
  const bool digitalOnly = p.m_onBoard == 0 && di != 0 && ai == 0 && ao == 0;

  // A group opens when its count is not 0 (an unknown count of -1 opens it, empty).
  auto group = [&](const char *name, int command, int count, TagKind kind) {
    AddNamedGroup(doc, name);
    for (int i = 0; i < count; ++i) AddGeneratedTag(doc, command, i, kind);
    doc.m_pSelection = d;
  };
  auto tcpGroup = [&](const char *name, int command, int count, const char *prefix, int offset,
                      VARTYPE vt) {
    AddNamedGroup(doc, name);
    for (int i = 0; i < count; ++i) GenerateTcpModuleTags(doc, command, i, prefix, offset, vt);
    doc.m_pSelection = d;
  };

  if (p.m_kind == DeviceKindIoModule) {
    const TagKind k = TagKindIoModule;
    if (allZero && p.m_expansionSlots == 0) AddNamedGroup(doc, "Unsupported_Device");
    if (ai != 0) group("AIs", kCmdAnalogInput, ai, k);
    if (ao != 0) group("AOs", kCmdAnalogOutput, ao, k);
    if (di != 0) {
      AddGeneratedTag(doc, 2, 0, k);
      group("DIs", kCmdBitInput, di, k);
    }
    if (dout != 0) {
      AddGeneratedTag(doc, 3, 0, k);
      group("DOs", kCmdBitOutput, dout, k);
    }
    if (digitalOnly) group("DICounter", kCmdDiCounter, di, k);
    if (cnt != 0 && di == 0) group("Counter", kCmdCounter, cnt, k);
    if (digitalOnly) {
      AddGeneratedTag(doc, 20, 0, k);
      AddGeneratedTag(doc, 22, 0, k);
      group("LatchLowDIs", kCmdLatchLowBitIn, di, k);
      group("LatchHighDIs", kCmdLatchHighBitIn, di, k);
    }
  } else if (p.m_kind == DeviceKindModbus && p.m_protocol == ProtocolModbusRtu) {
    const TagKind k = TagKindModbus;
    if (allZero) AddNamedGroup(doc, "Unsupported_Device");
    if (ai != 0) group("AIs", kCmdModbusInputRegister, ai, k);
    if (ao != 0) group("AOs", kCmdModbusOutputRegister, ao, k);
    if (di != 0) group("DIs", kCmdModbusCoilInput, di, k);
    if (dout != 0) group("DOs", kCmdModbusCoilOutput, dout, k);
    if (digitalOnly) {
      group("DICounter", kCmdModbusInputCounter, di, k);
      group("LatchLowDIs", kCmdModbusInputLatchLow, di, k);
      group("LatchHighDIs", kCmdModbusInputLatchHigh, di, k);
    }
    if (cnt != 0 && di == 0) group("Counter", kCmdModbusCounter, cnt, k);
  } else if (p.m_kind == DeviceKindModbus && p.m_protocol == ProtocolModbusTcp) {
    if (allZero) AddNamedGroup(doc, "Unsupported_Device");
    if (ai != 0) tcpGroup("AIs", kCmdModbusInputRegister, ai, "Ch", 0, VT_I2);
    if (ao != 0) tcpGroup("AOs", kCmdModbusOutputRegister, ao, "Ch", 0, VT_I2);
    if (di != 0) tcpGroup("DIs", kCmdModbusCoilInput, di, "Ch", 0, VT_BOOL);
    if (dout != 0) tcpGroup("DOs", kCmdModbusCoilOutput, dout, "Ch", 0, VT_BOOL);
    if (di != 0) {
      tcpGroup("LatchLowDIs", kCmdModbusCoilInput, di, "LatchLow BitIn", 64, VT_BOOL);
      tcpGroup("LatchHighDIs", kCmdModbusCoilInput, di, "LatchHIGH BitIn", 32, VT_BOOL);
    }
  } else if (p.m_kind == DeviceKindFieldbus) {
    const TagKind k = TagKindFieldbus;
    if (di > 0) {
      AddGeneratedTag(doc, 2, 0, k);
      group("DIs", kCmdBitInput, di, k);
    }
    if (dout > 0) {
      AddGeneratedTag(doc, 3, 0, k);
      group("DOs", kCmdBitOutput, dout, k);
    }
    if (ai > 0) group("AIs", kCmdAnalogInput, ai, k);
    if (ao > 0) group("AOs", kCmdAnalogOutput, ao, k);
  }
  doc.UpdateAllViews(kHintRebuild);
  return 1;
}

void AddSearchedDevice(CDoc &doc, ODevice *d) {
  CLockGuard lock(g_configTreeLock);
  ODeviceParams &p = *d->m_pParams;

  // Placement: a slot module reached through a COM port other than 1 goes below the
  // controller above the selection; the climb stops at the root, and a module with no
  // controller above the selection is placed at the top level.
  OTagGroup *parent = &doc.m_root;
  if (p.m_onBoard == 1 && p.m_comPort != 1) {
    OTagGroup *node = doc.m_pSelection;
    while (node && node != &doc.m_root) {
      ODevice *owner = node->GetDevice();
      if (!owner) break;
      if (IsController(owner)) {
        parent = owner;
        break;
      }
      node = owner->m_parent;
    }
  }
  doc.m_pSelection = d;
  d->m_parent = parent;

  if (parent != &doc.m_root) {
    d->m_name = treebuild::SlotModuleName(p.m_moduleName, p.m_slot, p.m_namingFlag);
  } else {
    // Renamed with the next counter value until no other top-level device bears the name.
    d->m_name = treebuild::TopLevelName(p.m_moduleName, doc.m_deviceCounter++);
    for (int tries = 0; tries < 0x10000 && NameTaken(*parent, d, d->m_name); ++tries)
      d->m_name = treebuild::TopLevelName(p.m_moduleName, doc.m_deviceCounter++);
  }

  parent->m_groups.push_back(d);
  doc.UpdateAllViews(kHintNodeAdded, d);
  doc.SetModifiedFlag();
  GenerateTags(doc, d);
}
