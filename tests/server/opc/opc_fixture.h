// Shared set-up of the OPC server tests: a document in a private registry holding a small
// tree of simulated devices, groups and tags, and helpers for task-memory strings.
//
//   root: tag "RootTag"
//     Dev1 (simulated module): tags "AI0" (Analog Input, VT_R8), "DO0" (Digital Output, VT_BOOL)
//       Grp: tags "T1", "tag1", "X9"; Sub: tag "Deep"
//     Dev2 (simulated Modbus): tags "Coil" (coil output), "Reg" (input register, VT_I4)
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/opcda.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace opctest {

inline std::u16string Take(LPWSTR s) {
  std::u16string v = s ? s : u"";
  CoTaskMemFree(s);
  return v;
}

inline std::vector<std::u16string> Drain(IEnumString *e, ULONG chunk = 3) {
  std::vector<std::u16string> out;
  std::vector<LPWSTR> names(chunk);
  ULONG n = 0;
  HRESULT hr;
  do {
    hr = e->Next(chunk, names.data(), &n);
    for (ULONG i = 0; i < n; ++i) out.push_back(Take(names[i]));
  } while (hr == S_OK);
  return out;
}

inline ORS485Tag *AddTag(OTagGroup *group, const std::string &name, VARTYPE type,
                         LONG command = kCommandNone, ModbusArea area = AreaRegisterInput) {
  auto *tag = new ORS485Tag;
  tag->m_name = name;
  tag->m_requestedType = type;
  tag->m_commandIndex = command;
  tag->m_commandName = std::string(CommandName(command));
  tag->m_kind = command == kCommandNone ? TagKindModbus : TagKindIoModule;
  tag->m_area = area;
  tag->m_value.vt = type;
  tag->m_value.llVal = 0;
  CLockGuard lock(g_configTreeLock);
  group->AddTagSorted(tag);
  return tag;
}

inline OTagGroup *AddGroup(OTagGroup *parent, const std::string &name) {
  auto *g = new OTagGroup;
  g->m_name = name;
  CLockGuard lock(g_configTreeLock);
  g->m_parent = parent;
  parent->m_groups.push_back(g);
  return g;
}

inline ODevice *AddDevice(CDoc &doc, const std::string &name, DeviceKind kind) {
  auto *dev = new ODevice;
  dev->m_name = name;
  dev->m_pParams->m_kind = kind;
  dev->m_simulate = 1;
  CLockGuard lock(g_configTreeLock);
  dev->m_parent = &doc.m_root;
  doc.m_root.m_groups.push_back(dev);
  return dev;
}

// The document of the tests.
struct TreeDoc {
  testenv::ScopedRegistry registry;
  CDoc doc;
  ODevice *dev1 = nullptr, *dev2 = nullptr;
  OTagGroup *grp = nullptr, *sub = nullptr;
  ORS485Tag *rootTag = nullptr, *ai0 = nullptr, *do0 = nullptr, *t1 = nullptr, *tag1 = nullptr,
            *x9 = nullptr, *deep = nullptr, *coil = nullptr, *reg = nullptr;

  TreeDoc() {
    doc.OnNewDocument();
    rootTag = AddTag(&doc.m_root, "RootTag", VT_I2);
    dev1 = AddDevice(doc, "Dev1", DeviceKindIoModule);
    ai0 = AddTag(dev1, "AI0", VT_R8, 0);
    do0 = AddTag(dev1, "DO0", VT_BOOL, 3);
    grp = AddGroup(dev1, "Grp");
    t1 = AddTag(grp, "T1", VT_I4);
    tag1 = AddTag(grp, "tag1", VT_I4);
    x9 = AddTag(grp, "X9", VT_I4);
    sub = AddGroup(grp, "Sub");
    deep = AddTag(sub, "Deep", VT_R4);
    dev2 = AddDevice(doc, "Dev2", DeviceKindModbus);
    coil = AddTag(dev2, "Coil", VT_BOOL, kCommandNone, AreaCoilOutput);
    reg = AddTag(dev2, "Reg", VT_I4, kCommandNone, AreaRegisterInput);
  }
};

}  // namespace opctest
