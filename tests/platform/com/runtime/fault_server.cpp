// The fault server: a local server (started with -Embedding) whose class factory throws on its
// first calls (see fault_server.h). It offers the class until its last object and lock are gone
// after use (or nobody came for 20 s), then exits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/object.h"
#include "com/taskmem.h"
#include "platform/com/runtime/fault_server.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<bool> g_used{false};

// What the factory makes once it stops throwing: an enumerator of "one" and "two" that keeps
// the server up while it lives.
class Strings : public com::Object<Strings, IEnumString> {
 public:
  HRESULT Next(ULONG celt, LPWSTR *out, ULONG *fetched) override {
    if (fetched) *fetched = 0;
    if (!out || (celt > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < celt && pos_ < 2; ++n, ++pos_) {
      const std::u16string s = pos_ == 0 ? u"one" : u"two";
      out[n] = static_cast<WCHAR *>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
      std::copy(s.begin(), s.end(), out[n]);
      out[n][s.size()] = 0;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumString **) override { return E_NOTIMPL; }

 private:
  com::ModuleObject mod_;
  ULONG pos_ = 0;
};

class Factory : public com::Object<Factory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    g_used = true;
    switch (++g_calls) {
      case 1:
        throw std::bad_alloc();
      case 2:
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start");
      case 3:
        throw 42;
    }
    if (outer) return CLASS_E_NOAGGREGATION;
    return com::CreateAndQuery<Strings>(riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      com::ModuleLock();
    else
      com::ModuleUnlock();
    return S_OK;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::string(argv[1]) != "-Embedding") return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  auto factory = com::MakeObject<Factory>();
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(faultsrv::CLSID_FaultServer, factory.get(), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (g_used && n == 0 && g_calls > faultsrv::kThrowingCalls) break;
    if (!g_used && std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CoRevokeClassObject(cookie);
  factory.reset();
  CoUninitialize();
  return 0;
}
