// A client process of the window tests: activates the server class, adds an active group with
// the item named on the command line and advises the server's shutdown sink. It prints
//   "value=<value> quality=192"   at the first good value of the item,
//   "shutdown <reason>"           when the server asks its clients to let go,
//   "disconnected 0x<hresult>"    once the server's calls fail after that,
// and then ends (status 0). Status 2 to 7: a step failed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "com/objbase.h"
#include "com/object.h"
#include "com/utf.h"
#include "first_value_sink.h"
#include "opc/comserver/comserver.h"
#include "opc/opcda.h"

namespace {

std::atomic<bool> g_shutdown{false};
std::mutex g_outLock;

void Say(const std::string &line) {
  std::lock_guard<std::mutex> g(g_outLock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class ShutdownSink : public com::Object<ShutdownSink, IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    Say("shutdown " + com::Utf16ToUtf8(reason ? reason : u""));
    g_shutdown = true;
    return S_OK;
  }
};

}  // namespace

// The client's whole run, its objects released when it returns.
int Run(const char *item) {
  com::ComPtr<IOPCServer> server;
  if (FAILED(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                              server.put_void())))
    return 3;
  com::ComPtr<IOPCItemMgt> items;
  OPCHANDLE h = 0;
  if (FAILED(server->AddGroup(u"Window", TRUE, 50, 1, nullptr, nullptr, 0, &h, nullptr,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put()))))
    return 4;
  com::ComPtr<IConnectionPointContainer> cpc;
  com::ComPtr<IConnectionPoint> data, shut;
  auto dataSink = com::MakeObject<FirstGoodValueSink>();
  auto shutSink = com::MakeObject<ShutdownSink>();
  DWORD cookie = 0;
  if (FAILED(items.As(&cpc)) ||
      FAILED(cpc->FindConnectionPoint(IID_IOPCDataCallback, data.put())) ||
      FAILED(data->Advise(dataSink->Identity(), &cookie)))
    return 5;
  if (FAILED(server.As(&cpc)) || FAILED(cpc->FindConnectionPoint(IID_IOPCShutdown, shut.put())) ||
      FAILED(shut->Advise(shutSink->Identity(), &cookie)))
    return 5;
  std::u16string id = com::Utf8ToUtf16(item);
  OPCITEMDEF def = {};
  def.szItemID = id.data();
  def.bActive = TRUE;
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  if (items->AddItems(1, &def, &res, &errs) != S_OK) return 6;
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  // The server's callbacks arrive on the runtime's threads; this one only waits for them.
  while (!dataSink->good.load()) usleep(1000);
  char line[64];
  std::snprintf(line, sizeof line, "value=%g quality=192", dataSink->value.load());
  Say(line);
  while (!g_shutdown.load()) usleep(1000);
  for (;;) {
    OPCSERVERSTATUS *st = nullptr;
    HRESULT hr = server->GetStatus(&st);
    if (FAILED(hr)) {
      std::snprintf(line, sizeof line, "disconnected 0x%08X", unsigned(hr));
      Say(line);
      return 0;
    }
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    usleep(5000);
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  opc::RegisterOpcMarshalers();
  int rc = Run(argv[1]);
  CoUninitialize();  // ends the runtime's threads of this process
  return rc;
}
