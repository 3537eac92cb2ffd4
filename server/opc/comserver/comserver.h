// The COM module of QUOVINSvr_VTA: the one class it offers (the OPC server), the class factory
// that makes a server object per CreateInstance, the locale callback of start-up, and the
// registration of the class: its keys under HKEY_CLASSES_ROOT and its two OPC component
// categories.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "com/objbase.h"
#include "com/object.h"
#include "opc/opcda.h"

class CDoc;

// The server's class id (also its AppID).
constexpr CLSID CLSID_QUOVINSvr = {
    0x5A7C19E2, 0x3B04, 0x4D6F, {0x9E, 0x21, 0x47, 0xC8, 0xB0, 0xD3, 0xF6, 0x15}};

namespace comserver {
constexpr const char *kProgId = "QUOVIN.Svr.1";
constexpr const char *kVersionIndependentProgId = "QUOVIN.Svr";
constexpr const char *kDescription = "QUOVIN_VTA DA Server";
constexpr const char *kVendor = "MORVAX CO., LTD.";
constexpr const char *kCategory10Text = "OPC Data Access Servers Version 1.0";
constexpr const char *kCategory20Text = "OPC Data Access Servers Version 2.0";
}  // namespace comserver

// The class factory of the server class. Every CreateInstance makes a new COPCServerObject on
// the document; the object's own count raises g_moduleLockCount and the COM module lock, so a
// failed query, which destroys the object again, leaves both where they were.
class CServerClassFactory : public com::Object<CServerClassFactory, IClassFactory> {
 public:
  // doc must outlive the factory. onCreated (may be empty) runs after each object made, with
  // no lock held.
  explicit CServerClassFactory(CDoc *doc, std::function<void()> onCreated = {});

  // null out -> E_POINTER; an outer unknown -> CLASS_E_NOAGGREGATION; E_OUTOFMEMORY; else the
  // query's result.
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
  // TRUE raises g_moduleLockCount and the module lock; FALSE lowers them, never below the
  // locks this factory gave (an unmatched FALSE does nothing). Always S_OK. Locks taken by
  // another process are given back by the runtime when that process goes.
  HRESULT LockServer(BOOL lock) override;

  // Locks given by LockServer(TRUE) and not yet given back.
  LONG Locks() const { return m_locks.load(); }

  ~CServerClassFactory() override;

 private:
  CDoc *const m_doc;                      // [RO]
  const std::function<void()> m_created;  // [RO]
  std::atomic<LONG> m_locks{0};
};

// The callback of the enumeration of the languages of the error texts: adds language to the
// server's locale ids. Always TRUE (the enumeration goes on).
BOOL AddLocaleId(void *module, const char *type, const char *name, WORD language, intptr_t param);

namespace comserver {

// Locks that every server class factory of the process gave by LockServer(TRUE) and that are
// not given back: the part of g_moduleLockCount that no object holds.
LONG ServerLocksHeld();

// The program's absolute path (the running program's, resolved through /proc/self/exe).
std::string ProgramPath();

// Writes the class's keys under HKEY_CLASSES_ROOT: both ProgIDs, CLSID\{id} and AppID\{id},
// the latter two replaced whole; LocalServer32 names programPath. E_FAIL when a key or value
// cannot be written (the registry store's message in RegistryLastError()).
HRESULT RegisterServer(const std::string &programPath);
// Removes both ProgIDs and the class's keys under CLSID and AppID (those two keys stay).
// Keys that are not there are no failure.
HRESULT UnregisterServer();

// Creates a category with the component-category manager (locale 0x0409, the description cut
// to 127 characters).
HRESULT RegisterCategory(REFGUID catid, const char *description);
// Marks or unmarks the class as implementing the category.
HRESULT RegisterClassCategory(REFCLSID clsid, REFGUID catid);
HRESULT UnregisterClassCategory(REFCLSID clsid, REFGUID catid);

// The whole registration command: the keys, then each category and, when it was made, the
// class's mark in it. The first failure's HRESULT (a failed key registration skips the
// categories); *what names the step that failed.
HRESULT RegisterAll(const std::string &programPath, std::string *what);
// The whole unregistration: the keys and the class's mark in both categories, each tried
// whatever the results before; the first failure's HRESULT.
HRESULT UnregisterAll(std::string *what);

}  // namespace comserver
