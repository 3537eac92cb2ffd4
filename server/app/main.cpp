// QUOVINSvr_VTA: the OPC Data Access server program.
#include <string>
#include <vector>

#include "app/server_app.h"
#include "opc/opcda.h"

int main(int argc, char **argv) {
  CServerApp::BlockStopSignals();  // before any thread starts: Run takes them
  opc::RegisterOpcMarshalers();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = 0;
  {
    CServerApp app;
    if (app.InitInstance(args, &rc)) {
      app.Run();
      rc = app.ExitInstance();
    }
  }
  return rc;
}
