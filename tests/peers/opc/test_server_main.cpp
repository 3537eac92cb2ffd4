// The local server of the fake OPC class: started by the COM runtime with -Embedding. It offers
// the class until its last object and lock are gone (or nobody came for 20 s), then exits.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "peers/opc/fake_opc.h"

int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "--format") == 0) {
    // Prints the number of a registered clipboard format (for the cross-process check).
    std::printf("%u\n", RegisterClipboardFormatA(argv[2]));
    return 0;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  IClassFactory *factory = fakeopc::NewFactory();
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(fakeopc::CLSID_FakeOpcServer, factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (FAILED(hr)) {
    CoUninitialize();
    return 2;
  }
  bool used = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (n > 0 || fakeopc::EverCreated()) used = true;
    if (used && n == 0) break;
    if (!used && std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
