// What the OPC benchmarks share: both run as two processes of one program (the client, and the
// server the COM runtime starts with -Embedding), with a private registry, one device "Bench"
// of VT_R8 tags in the server's document, and one group holding all of them in the client.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/opcda.h"
#include "opc/server/group_core.h"
#include "tagdb/document/document.h"
#include "win32/progdir.h"
#include "win32/registry.h"
#include "win32/time.h"

namespace benchopc {

// Adds the device "Bench" with n VT_R8 tags named by fmt from 0 (already in name order) to the
// document's root; the tags hold 0 with quality bad until someone writes them. The device is
// not configured, so no poll thread touches its tags.
inline std::vector<ORS485Tag *> AddBenchDevice(CDoc &doc, int n, const char *fmt) {
  std::vector<ORS485Tag *> tags;
  auto *dev = new ODevice;
  dev->m_name = "Bench";
  CLockGuard lock(g_configTreeLock);
  dev->m_parent = &doc.m_root;
  doc.m_root.m_groups.push_back(dev);
  for (int i = 0; i < n; ++i) {
    auto *t = new ORS485Tag;
    char name[24];
    std::snprintf(name, sizeof name, fmt, i);
    t->m_name = name;
    t->m_requestedType = VT_R8;
    t->m_value.vt = VT_R8;
    t->m_value.dblVal = 0;
    dev->m_tags.push_back(t);
    t->m_parent = dev;
    tags.push_back(t);
  }
  return tags;
}

using ClassList = std::initializer_list<std::pair<const CLSID *, com::ClassFactory::Creator>>;

// The server process's life: registers the classes, serves until clients came and all went
// (or none came within 20 s), waits for the groups' teardown and revokes the classes. False
// when a class could not be registered.
inline bool ServeUntilUnused(ClassList classes) {
  std::vector<DWORD> cookies;
  std::vector<com::ComPtr<com::ClassFactory>> factories;
  bool ok = true;
  for (const auto &[clsid, creator] : classes) {
    auto factory = com::MakeObject<com::ClassFactory>(creator);
    factories.push_back(factory);
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(*clsid, factory->Identity(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
      ok = false;
      break;
    }
    cookies.push_back(cookie);
  }
  if (ok) {
    bool used = false;
    for (int waited = 0;; waited += 5) {
      LONG n = com::ModuleLockCount();
      if (n > 0) used = true;
      if ((used && n == 0) || (!used && waited > 20000)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WaitForGroupTeardowns();
  }
  for (DWORD c : cookies) CoRevokeClassObject(c);
  return ok;
}

// A private registry and runtime directory, so a benchmark never meets a real server; the
// classes' local server is this program. False when the directory could not be made.
inline bool UsePrivateRegistry(const char *program, std::initializer_list<const CLSID *> classes) {
  std::string tmpl = std::string("/tmp/") + program + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  setenv("QUOVIN_REGISTRY_DIR", tmpl.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  for (const CLSID *c : classes)
    reg::WriteString(HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidToString(*c) + "\\LocalServer32", "",
                     GetProgramPath());
  return true;
}

// Adds the n active items "Bench.<fmt>" with client handles 1..n to the group; their server
// handles go to *handles when given. The AddItems result.
inline HRESULT AddBenchItems(IOPCItemMgt *items, int n, const char *fmt,
                             std::vector<OPCHANDLE> *handles = nullptr) {
  std::vector<std::u16string> ids(n);
  std::vector<OPCITEMDEF> defs(n);
  const std::string itemFmt = std::string("Bench.") + fmt;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, itemFmt.c_str(), i);
    ids[i] = com::Utf8ToUtf16(name);
    defs[i] = OPCITEMDEF{};
    defs[i].szItemID = ids[i].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = OPCHANDLE(i + 1);
  }
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  HRESULT hr = items->AddItems(n, defs.data(), &res, &errs);
  if (handles) {
    handles->assign(n, 0);
    for (int i = 0; i < n && res; ++i) (*handles)[i] = res[i].hServer;
  }
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  return hr;
}

}  // namespace benchopc
