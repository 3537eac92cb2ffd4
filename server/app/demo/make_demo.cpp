// Writes the demo configuration that scripts/run serves:
//   Sim (simulated serial module): AI0 (analog input, VT_R8), DI0 (digital input, VT_BOOL)
//   SimModbus (simulated Modbus device): Reg (input register, VT_I4), Coil (coil, VT_BOOL)
//   Plc (Modbus TCP on 127.0.0.1:<port>, slave 1): HR0, HR1 (holding registers, VT_I2)
//   Module (with a tty: serial module 4050 at address 01 on COM200, the tty mapped to COM200 in
//   the registry): DI (digital inputs), DO (digital outputs)
// Usage: quovin_make_demo <file.tdb> [modbus-port [tty]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "win32/comports.h"

namespace {

ORS485Tag *AddTag(OTagGroup *group, const std::string &name, VARTYPE type, LONG command,
                  ModbusArea area, WORD address) {
  auto *tag = new ORS485Tag;
  tag->m_name = name;
  tag->m_requestedType = type;
  tag->m_commandIndex = command;
  tag->m_commandName = std::string(CommandName(command));
  tag->m_kind = command == kCommandNone ? TagKindModbus : TagKindIoModule;
  tag->m_area = area;
  tag->m_address = address;
  tag->m_value.vt = type;
  tag->m_value.llVal = 0;
  CLockGuard lock(g_configTreeLock);
  group->AddTagSorted(tag);
  return tag;
}

ODevice *AddDevice(CDoc &doc, const std::string &name, DeviceKind kind, bool simulate) {
  auto *dev = new ODevice;
  dev->m_name = name;
  dev->m_pParams->m_kind = kind;
  dev->m_simulate = simulate ? 1 : 0;
  CLockGuard lock(g_configTreeLock);
  dev->m_parent = &doc.m_root;
  doc.m_root.m_groups.push_back(dev);
  return dev;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.tdb> [modbus-port]\n", argv[0]);
    return 2;
  }
  const int port = argc > 2 ? std::atoi(argv[2]) : 1502;
  CDoc doc;
  doc.OnNewDocument();
  ODevice *sim = AddDevice(doc, "Sim", DeviceKindIoModule, true);
  AddTag(sim, "AI0", VT_R8, 0, AreaRegisterInput, 0);
  AddTag(sim, "DO0", VT_BOOL, 3, AreaRegisterInput, 0);
  ODevice *simModbus = AddDevice(doc, "SimModbus", DeviceKindModbus, true);
  AddTag(simModbus, "Reg", VT_I4, kCommandNone, AreaRegisterInput, 0);
  AddTag(simModbus, "Coil", VT_BOOL, kCommandNone, AreaCoilOutput, 0);
  ODevice *plc = AddDevice(doc, "Plc", DeviceKindModbus, false);
  plc->m_pParams->m_protocol = ProtocolModbusTcp;
  plc->m_pParams->m_ipAddress = "127.0.0.1";
  plc->m_pParams->m_tcpPort = port;
  plc->m_pParams->m_slaveId = 1;
  plc->m_pParams->m_modbusTimeout = 300;
  AddTag(plc, "HR0", VT_I2, kCommandNone, AreaRegisterOutput, 0);
  AddTag(plc, "HR1", VT_I2, kCommandNone, AreaRegisterOutput, 1);
  if (argc > 3) {
    constexpr int kCom = 200;
    if (!SetComPortDevicePath(kCom, argv[3])) {
      std::fprintf(stderr, "%s: cannot map COM%d to %s\n", argv[0], kCom, argv[3]);
      return 1;
    }
    ODevice *module = AddDevice(doc, "Module", DeviceKindIoModule, false);
    ODeviceParams *p = module->m_pParams;
    p->m_comPort = kCom;
    p->m_baudCode = 3;
    p->m_moduleAddress = 1;
    p->m_moduleName = "4050";
    p->m_moduleCode = 0;
    p->m_digitalInputs = 8;
    p->m_digitalOutputs = 8;
    p->m_moduleTimeout = 300;
    AddTag(module, "DI", VT_UI4, 2, AreaRegisterInput, 0);
    AddTag(module, "DO", VT_UI4, 3, AreaRegisterInput, 0);
  }
  if (!doc.OnSaveDocument(argv[1])) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
