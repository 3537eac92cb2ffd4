// PelgatTCP: the OPC-to-Modbus TCP gateway. One copy per user runs; it serves the items of the
// OPC server to Modbus TCP masters. Its files live beside the program, or in the user's data
// folder when the program's folder cannot take them. SIGTERM and SIGINT end it as its close
// box does (the item list is written).
#include "tcp/tcp_gateway_dlg.h"
#include "ui/gateway_program.h"

int main(int argc, char **argv) {
  return RunGatewayProgram<CTcpGatewayDlg>(argc, argv, kTcpGatewayCaption, kTcpGatewayProgram,
                                           TcpGatewayOptions{});
}
