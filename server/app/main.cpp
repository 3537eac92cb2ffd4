// QUOVINSvr_VTA: the OPC Data Access server program and its configuration window.
#include "app/server_app.h"
#include "app/window_app.h"
#include "opc/opcda.h"

int main(int argc, char **argv) {
  CServerApp::BlockStopSignals();  // before any thread starts: the program takes them itself
  opc::RegisterOpcMarshalers();
  return app::RunProgram(argc, argv);
}
