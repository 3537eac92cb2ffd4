// The test server program of the cross-process OPC tests: it offers the real server class
// (COPCServerObject on a document of simulated devices, the tree of opc_fixture.h) and a probe
// that reports on the server process from inside it. With $QUOVIN_TEST_MODBUS_PORT set, the
// document also holds "Plc", a Modbus TCP device on 127.0.0.1 at that port (slave 1) with the
// tag "HR0" (holding register 0, VT_I2), and "Far", a second device on the same peer with the
// tag "HR600" (holding register 600, outside the peer's table, so the peer refuses it).
#pragma once
#include "com/base.h"

namespace opctest {
constexpr CLSID CLSID_TestOpcServer = {
    0x5d1c2a77, 0x3b9e, 0x4f0a, {0x8c, 0x61, 0x2e, 0x94, 0x07, 0xb3, 0x5a, 0x11}};
// The probe serves IOPCCommon: GetErrorString(0) answers "blocks=<task blocks> servers=<live
// servers> refs=<references held on the tree's devices> docobjects=<g_moduleLockCount> pid=<pid>", each
// counted before the answer is made; SetClientName("broadcast") sends "Exiting Server" to the
// shutdown sinks of every live server and returns once all were called.
constexpr CLSID CLSID_TestProbe = {
    0x5d1c2a78, 0x3b9e, 0x4f0a, {0x8c, 0x61, 0x2e, 0x94, 0x07, 0xb3, 0x5a, 0x11}};
}  // namespace opctest
