// PelgatRTU: the OPC-to-Modbus serial gateway. One copy per user runs; it serves the items of
// the OPC server to Modbus RTU and ASCII masters on up to four COM ports. Its files live beside
// the program, or in the user's data folder when the program's folder cannot take them.
// SIGTERM and SIGINT end it as its close box does (the files are written).
#include "serial_gateway_dlg.h"
#include "ui/gateway_program.h"

int main(int argc, char **argv) {
  return RunGatewayProgram<CSerialGatewayDlg>(argc, argv, rtu::kCaption, rtu::kProgram,
                                              SerialGatewayOptions{});
}
