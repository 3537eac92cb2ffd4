// A small in-memory OPC server for the object-RPC tests: one server class with groups over a
// fixed address space of four items. Not the real server: it only gives every proxied method
// something checkable to do.
//
// Address space (flat): "Dev.Int" VT_I4 = 42, "Dev.Real" VT_R8 = 2.5, "Dev.Text" VT_BSTR =
// "hello", "Dev.Arr" VT_ARRAY|VT_I2 = {1, 2, 3}. Test hooks:
// - GetStatus: dwGroupCount = the module lock count, dwBandWidth = the live task blocks of
//   this process, szVendorInfo = "pid=<pid>".
// - IOPCCommon::SetClientName("request-shutdown") sends ShutdownRequest("Exiting Server") to
//   the advised shutdown sinks during the call; SetClientName("disconnect-me") disconnects
//   the server object from every client (CoDisconnectObject); SetClientName(
//   "refuse-data-callback") makes every group made afterwards in the server's process refuse
//   the IOPCDataCallback connection point, as a server of OPC DA 1.0 only does.
// - IOPCAsyncIO2 calls its IOPCDataCallback sinks during the call (Read -> OnReadComplete,
//   Write -> OnWriteComplete, Refresh2 -> OnDataChange, Cancel2 -> OnCancelComplete).
// - IOPCAsyncIO::Refresh sends the data-with-time stream to the advise sinks of the
//   "OPCSTMFORMATDATATIME" format; Write sends a write-complete stream.
// - IOPCBrowseServerAddressSpace::GetItemID("huge") gives an id of 33 M characters.
// - IOPCServer::AddGroup of a group named "slow" takes 500 ms before it makes the group.
// - IOPCSyncIO::Read from OPC_DS_DEVICE waits until 64 device reads are in the server at once
//   (at most 5 s); the items read then have good quality, else uncertain.
#pragma once
#include "com/objbase.h"
#include "opc/opcda.h"

namespace fakeopc {
constexpr CLSID CLSID_FakeOpcServer = {
    0x2b7e4f10, 0x6a3c, 0x4d21, {0x9f, 0x0e, 0x51, 0x7a, 0x2c, 0x44, 0x90, 0x13}};
// A class factory making fake servers (each raises the module lock count while it lives).
IClassFactory *NewFactory();
// True once the factory made a server object in this process.
bool EverCreated();
}  // namespace fakeopc
