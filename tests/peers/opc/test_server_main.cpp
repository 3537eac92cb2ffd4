// The local server of the fake OPC class: started by the COM runtime with -Embedding. It offers
// the class until its last object and lock are gone (or nobody came for 20 s), then exits;
// a client that activates it meanwhile is served by it or by the next server, never lost.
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
  if (FAILED(hr)) {
    factory->Release();
    CoUninitialize();
    return 2;
  }
  bool used = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (n > 0 || fakeopc::EverCreated()) used = true;
    bool idle = !used && std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
    if ((used && n == 0) || idle) {
      // The class goes first, then the counts are looked at again: a client that came
      // meanwhile keeps this server (which offers the class again unless a new server does
      // already); one that comes later starts a new server.
      if (cookie) CoRevokeClassObject(cookie);
      cookie = 0;
      if (com::EndModuleIfUnused()) break;
      if (FAILED(CoRegisterClassObject(fakeopc::CLSID_FakeOpcServer, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie)))
        cookie = 0;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  factory->Release();
  CoUninitialize();
  return 0;
}
