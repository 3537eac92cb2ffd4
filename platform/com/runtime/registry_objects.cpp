// The runtime's own in-process classes: the component-category manager (keys in the registry
// store) and the global interface table.
#include <map>
#include <mutex>

#include "com/comcat.h"
#include "com/objbase.h"
#include "com/object.h"
#include "com/utf.h"
#include "runtime/internal.h"
#include "win32/registry.h"

// Builds the runtime's own objects on request: CreateRuntimeObject matches the class id and hands
// back either a fresh category manager or the one shared interface table. The category manager
// keeps no state of its own; its calls turn GUIDs into paths below Software\Classes and write or
// delete keys in the local machine hive. The interface table lives in memory: registering stores a
// referenced pointer under a cookie, and that cookie later fetches or revokes it. Its map and
// cookie counter are shared by all threads and guarded by one mutex, which is not held while
// calling into a stored object.
QUOVIN_INTERFACE_ID(ICatRegister, IID_ICatRegister);

namespace com {
namespace {

// Gives lower-case digits without prefix or padding, so 0x0409 becomes "409". The result names the
// registry value that holds a category's description for that locale.
std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(v));
  return buf;
}

class CategoryManager : public Object<CategoryManager, ICatRegister> {
 public:
  // Writes one value per entry, named by locale, so a category can carry descriptions in several
  // languages under the same key. A failure stops the loop, and entries written before it stay in
  // the registry.
  HRESULT RegisterCategories(ULONG count, CATEGORYINFO *info) override {
    if (count && !info) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      std::u16string desc;
      // The description is a fixed array that may be filled to the end without a terminator, so
      // the scan stops at 128 units as well as at a zero.
      for (size_t k = 0; k < 128 && info[i].szDescription[k]; ++k)
        desc.push_back(info[i].szDescription[k]);
      std::string key = "Software\\Classes\\Component Categories\\" + GuidToString(info[i].catid);
      if (!reg::WriteString(HKEY_LOCAL_MACHINE, key, Hex(info[i].lcid), Utf16ToUtf8(desc)))
        return E_FAIL;
    }
    return S_OK;
  }
  HRESULT UnRegisterCategories(ULONG count, CATID *ids) override {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i)
      DeleteKey("Software\\Classes\\Component Categories\\" + GuidToString(ids[i]));
    return S_OK;
  }
  HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID *ids) override {
    return Mark(clsid, "Implemented Categories", count, ids);
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID *ids) override {
    return Unmark(clsid, "Implemented Categories", count, ids);
  }
  HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID *ids) override {
    return Mark(clsid, "Required Categories", count, ids);
  }
  HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID *ids) override {
    return Unmark(clsid, "Required Categories", count, ids);
  }

 private:
  static std::string ClassKey(REFCLSID clsid, const char *kind) {
    return "Software\\Classes\\CLSID\\" + GuidToString(clsid) + "\\" + kind;
  }
  static void DeleteKey(const std::string &path) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  }
  // The existence of the subkey is itself the mark, so no value is written and the handle is
  // closed at once. Marking a class twice just opens the existing key.
  static HRESULT Mark(REFCLSID clsid, const char *kind, ULONG count, CATID *ids) {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      HKEY k = nullptr;
      std::string path = ClassKey(clsid, kind) + "\\" + GuidToString(ids[i]);
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                          nullptr) != ERROR_SUCCESS)
        return E_FAIL;
      RegCloseKey(k);
    }
    return S_OK;
  }
  static HRESULT Unmark(REFCLSID clsid, const char *kind, ULONG count, CATID *ids) {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i)
      DeleteKey(ClassKey(clsid, kind) + "\\" + GuidToString(ids[i]));
    return S_OK;
  }
};

// One table per process. Entries keep one reference; objects of other processes are proxies,
// which any thread may call, so no re-marshalling between apartments is needed.
class GlobalInterfaceTable : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IGlobalInterfaceTable) return E_NOINTERFACE;
    *ppv = static_cast<IGlobalInterfaceTable *>(this);
    return S_OK;
  }
  // The counts are constants because CreateRuntimeObject never deletes the table; a caller's
  // surplus or missing Release changes nothing.
  ULONG AddRef() override { return 2; }  // a process-wide object that never goes away
  ULONG Release() override { return 1; }
  HRESULT RegisterInterfaceInGlobal(IUnknown *unk, REFIID riid, DWORD *cookie) override {
    if (cookie) *cookie = 0;
    if (!unk || !cookie) return E_INVALIDARG;
    IUnknown *itf = nullptr;
    // The query yields the reference that the table entry keeps until RevokeInterfaceFromGlobal
    // gives it up. It runs before the lock because it enters the object's own code.
    HRESULT hr = unk->QueryInterface(riid, reinterpret_cast<void **>(&itf));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(mu_);
    DWORD c = next_++;
    // Zero is skipped when the counter wraps: after cookie 0xFFFFFFFF the next one is 1. A cookie
    // of 0 therefore always means that registration failed.
    if (next_ == 0) next_ = 1;
    entries_[c] = {itf, riid};
    *cookie = c;
    return S_OK;
  }
  HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
    IUnknown *itf = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      itf = it->second.itf;
      entries_.erase(it);
    }
    // Released after the lock is dropped: the last Release may run a destructor that calls this
    // table again, and the mutex is not recursive.
    itf->Release();
    return S_OK;
  }
  HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void **ppv) override {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    ComPtr<IUnknown> itf;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      itf = ComPtr<IUnknown>(it->second.itf);
    }
    // The query also runs unlocked, for the same reason, and converts to whichever interface the
    // caller wants, not just the one registered.
    return itf->QueryInterface(riid, ppv);
  }

 private:
  struct Entry {
    IUnknown *itf;
    IID iid;
  };
  std::mutex mu_;
  std::map<DWORD, Entry> entries_;
  DWORD next_ = 1;
};

}  // namespace

HRESULT CreateRuntimeObject(REFCLSID clsid, REFIID riid, void **ppv) {
  if (clsid == CLSID_StdComponentCategoriesMgr) return CreateAndQuery<CategoryManager>(riid, ppv);
  if (clsid == CLSID_StdGlobalInterfaceTable) {
    static GlobalInterfaceTable *git = new GlobalInterfaceTable();
    return git->QueryInterface(riid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace com
