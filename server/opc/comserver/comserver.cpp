/*
 * Makes OPC server objects for COM clients, and writes or removes the registry data by which
 * clients find the class. CServerClassFactory keeps its own tally of LockServer locks next to
 * three process-wide counts (g_serverLocks, the COM module lock and g_moduleLockCount), and these
 * must rise and fall together. In the comserver namespace, RegisterAll stops if the keys fail but
 * tries both categories, while UnregisterAll carries on past any failure. Both return the first
 * failure and can name its step.
 */
#include "opc/comserver/comserver.h"

#include <limits.h>
#include <unistd.h>

#include <new>

#include "com/comcat.h"
#include "com/guid.h"
#include "com/utf.h"
#include "opc/server/server_object.h"
#include "tagdb/document/document.h"
#include "win32/registry.h"
#include "win32/trace.h"

namespace {
std::atomic<LONG> g_serverLocks{0};
}  // namespace

LONG comserver::ServerLocksHeld() { return g_serverLocks.load(); }

CServerClassFactory::CServerClassFactory(CDoc *doc, std::function<void()> onCreated)
    : m_doc(doc), m_created(std::move(onCreated)) {}

// The exchange takes the whole tally in one step, and the loop then undoes what LockServer(TRUE)
// did, once per lock: a tally of 2 lowers the three process-wide counts twice.
CServerClassFactory::~CServerClassFactory() {
  // Locks nobody gave back (an in-process holder that went away) are not left counted.
  for (LONG n = m_locks.exchange(0); n > 0; --n) {
    g_serverLocks.fetch_sub(1);
    com::ModuleUnlock();
    InterlockedDecrement(&g_moduleLockCount);
  }
}

HRESULT CServerClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object would have to forward its IUnknown calls to outer, so the request is
  // refused before anything is made.
  if (outer) return CLASS_E_NOAGGREGATION;
  COPCServerBase *server = new (std::nothrow) COPCServerObject(m_doc);
  if (!server) return E_OUTOFMEMORY;
  // The object's count is its own: the Release after a failed query frees it and lowers the
  // count again.
  server->AddRef();
  // The count is 1 here. A successful query makes it 2 and the Release leaves 1, the caller's; a
  // failed one leaves it at 1 and the Release destroys the object.
  HRESULT hr = server->QueryInterface(riid, ppv);
  server->Release();
  if (SUCCEEDED(hr) && m_created) m_created();
  return hr;
}

HRESULT CServerClassFactory::LockServer(BOOL lock) {
  if (lock) {
    m_locks.fetch_add(1);
    g_serverLocks.fetch_add(1);
    InterlockedIncrement(&g_moduleLockCount);
    com::ModuleLock();
    return S_OK;
  }
  // A failed exchange reloads n, so the loop ends either with one lock taken off (n > 0) or with
  // nothing left to take (n is 0). With one lock held and two concurrent FALSE calls, one moves 1
  // to 0 and lowers the shared counts, and the other changes nothing.
  LONG n = m_locks.load();
  while (n > 0 && !m_locks.compare_exchange_weak(n, n - 1)) {}
  if (n > 0) {
    g_serverLocks.fetch_sub(1);
    com::ModuleUnlock();
    InterlockedDecrement(&g_moduleLockCount);
  }
  return S_OK;
}

BOOL AddLocaleId(void *, const char *, const char *, WORD language, intptr_t) {
  // The single DWORD argument selects the other overload, so this is no recursion.
  AddLocaleId(DWORD(language));
  return TRUE;
}

namespace comserver {
namespace {

std::string ClsidKey() { return "CLSID\\" + com::GuidToString(CLSID_QUOVINSvr); }
std::string AppIdKey() { return "AppID\\" + com::GuidToString(CLSID_QUOVINSvr); }

// Removes root-relative key and all below it; a key that is not there is no failure.
bool DeleteTree(const std::string &key) {
  LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool Write(const std::string &key, const std::string &name, const std::string &value) {
  return reg::WriteString(HKEY_CLASSES_ROOT, key, name, value);
}

HRESULT CategoryManager(com::ComPtr<ICatRegister> *out) {
  return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                          IID_ICatRegister, out->put_void());
}

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives an empty path, which RegisterServer refuses.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

HRESULT RegisterServer(const std::string &programPath) {
  if (programPath.empty() || programPath[0] != '/') return E_INVALIDARG;
  const std::string clsid = com::GuidToString(CLSID_QUOVINSvr);
  const std::string clsidKey = ClsidKey(), appIdKey = AppIdKey();
  // The old trees go first so that no stale value survives under them. From here on the first
  // failure skips the remaining writes, and what was already written stays.
  bool ok = DeleteTree(clsidKey) && DeleteTree(appIdKey);
  ok = ok && Write(kProgId, "", kDescription) && Write(std::string(kProgId) + "\\CLSID", "", clsid);
  ok = ok && Write(kVersionIndependentProgId, "", kDescription) &&
       Write(std::string(kVersionIndependentProgId) + "\\CLSID", "", clsid) &&
       Write(std::string(kVersionIndependentProgId) + "\\OPC", "Vendor", kVendor);
  ok = ok && Write(clsidKey, "", kDescription) && Write(clsidKey + "\\ProgID", "", kProgId) &&
       Write(clsidKey + "\\VersionIndependentProgID", "", kVersionIndependentProgId) &&
       Write(clsidKey + "\\LocalServer32", "", programPath) &&
       Write(clsidKey + "\\LocalServer32", "ThreadingModel", "both");
  ok = ok && Write(appIdKey, "", kDescription);
  return ok ? S_OK : E_FAIL;
}

HRESULT UnregisterServer() {
  bool ok = DeleteTree(kProgId);
  // The call stands before "&& ok" so that the deletion runs even after an earlier one failed.
  ok = DeleteTree(kVersionIndependentProgId) && ok;
  ok = DeleteTree(ClsidKey()) && ok;
  ok = DeleteTree(AppIdKey()) && ok;
  return ok ? S_OK : E_FAIL;
}

HRESULT RegisterCategory(REFGUID catid, const char *description) {
  com::ComPtr<ICatRegister> cats;
  HRESULT hr = CategoryManager(&cats);
  if (FAILED(hr)) return hr;
  CATEGORYINFO info{};
  info.catid = catid;
  info.lcid = 0x0409;
  std::u16string text = com::Utf8ToUtf16(description ? description : "");
  // info was zeroed and copy adds no terminator, so stopping at 127 units leaves the last of the
  // 128 as the NUL.
  if (text.size() > 127) text.resize(127);
  text.copy(reinterpret_cast<char16_t *>(info.szDescription), text.size());
  return cats->RegisterCategories(1, &info);
}

HRESULT RegisterClassCategory(REFCLSID clsid, REFGUID catid) {
  com::ComPtr<ICatRegister> cats;
  HRESULT hr = CategoryManager(&cats);
  if (FAILED(hr)) return hr;
  CATID id = catid;
  return cats->RegisterClassImplCategories(clsid, 1, &id);
}

HRESULT UnregisterClassCategory(REFCLSID clsid, REFGUID catid) {
  com::ComPtr<ICatRegister> cats;
  HRESULT hr = CategoryManager(&cats);
  if (FAILED(hr)) return hr;
  CATID id = catid;
  return cats->UnRegisterClassImplCategories(clsid, 1, &id);
}

HRESULT RegisterAll(const std::string &programPath, std::string *what) {
  HRESULT hr = RegisterServer(programPath);
  if (FAILED(hr)) {
    if (what) *what = "the server's keys (" + RegistryLastError() + ")";
    return hr;
  }
  const struct {
    const CATID &id;
    const char *text;
  } cats[] = {{CATID_OPCDAServer10, kCategory10Text}, {CATID_OPCDAServer20, kCategory20Text}};
  HRESULT first = S_OK;
  for (const auto &c : cats) {
    hr = RegisterCategory(c.id, c.text);
    if (SUCCEEDED(hr)) hr = RegisterClassCategory(CLSID_QUOVINSvr, c.id);
    // Only the first failure is kept: if both categories fail, the caller gets the 1.0 category's
    // HRESULT and text, though the 2.0 category was tried as well.
    if (FAILED(hr) && SUCCEEDED(first)) {
      first = hr;
      if (what) *what = std::string("the category \"") + c.text + "\"";
    }
  }
  return first;
}

HRESULT UnregisterAll(std::string *what) {
  HRESULT first = UnregisterServer();
  if (FAILED(first) && what) *what = "the server's keys (" + RegistryLastError() + ")";
  for (const CATID *id : {&CATID_OPCDAServer10, &CATID_OPCDAServer20}) {
    HRESULT hr = UnregisterClassCategory(CLSID_QUOVINSvr, *id);
    // A key failure recorded above keeps its place in first and *what; the marks are still
    // removed.
    if (FAILED(hr) && SUCCEEDED(first)) {
      first = hr;
      if (what) *what = "the class's category marks";
    }
  }
  return first;
}

}  // namespace comserver
