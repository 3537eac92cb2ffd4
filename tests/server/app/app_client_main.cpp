// A client process of the server tests: locks the server (LockServer on its class factory),
// activates the server class, adds an active group
// with the item named on the command line, advises a data callback, prints
// "value=<value> quality=<quality>" for the first change of good quality (0xC0) and then waits
// to be killed.
#include <unistd.h>

#include <cstdio>

#include "com/objbase.h"
#include "com/object.h"
#include "com/utf.h"
#include "first_value_sink.h"
#include "opc/comserver/comserver.h"
#include "opc/opcda.h"

int main(int argc, char **argv) {
  if (argc < 2 || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  opc::RegisterOpcMarshalers();
  com::ComPtr<IClassFactory> factory;
  if (FAILED(CoGetClassObject(CLSID_QUOVINSvr, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                              factory.put_void())) ||
      FAILED(factory->LockServer(TRUE)))
    return 8;
  com::ComPtr<IOPCServer> server;
  if (FAILED(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                              server.put_void())))
    return 3;
  com::ComPtr<IOPCItemMgt> items;
  OPCHANDLE h = 0;
  if (FAILED(server->AddGroup(u"Killed", TRUE, 50, 1, nullptr, nullptr, 0, &h, nullptr,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put()))))
    return 4;
  com::ComPtr<IConnectionPointContainer> cpc;
  com::ComPtr<IConnectionPoint> cp;
  auto sink = com::MakeObject<FirstGoodValueSink>();
  DWORD cookie = 0;
  if (FAILED(items.As(&cpc)) || FAILED(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put())) ||
      FAILED(cp->Advise(sink->Identity(), &cookie)))
    return 5;
  std::u16string id = com::Utf8ToUtf16(argv[1]);
  OPCITEMDEF def = {};
  def.szItemID = id.data();
  def.bActive = TRUE;
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  if (items->AddItems(1, &def, &res, &errs) != S_OK) return 6;
  if (server->AddGroup(u"Spare", FALSE, 1000, 2, nullptr, nullptr, 0, &h, nullptr, IID_IOPCItemMgt,
                       reinterpret_cast<LPUNKNOWN *>(items.put())) != S_OK)
    return 7;
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  while (!sink->good.load()) usleep(1000);
  std::printf("value=%g quality=192\n", sink->value.load());
  std::fflush(stdout);
  for (;;) pause();
}
