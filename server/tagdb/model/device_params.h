// The communication settings of a device, its kind and protocol, the module-type code of
// its module name and the commands each module model supports.
#pragma once
#include <list>
#include <string>

#include "tagdb/modbus/oport.h"
#include "tagdb/settings/settings.h"
#include "win32/types.h"

class ORS485Tag;

// A device's kind (32 bits in memory, 16 in files).
enum DeviceKind : int32_t {
  DeviceKindModbus = 0,         // Modbus RTU, ASCII or TCP by ProtocolVariant
  DeviceKindIoModule = 1,       // serial module, backplane card, controller, Ethernet I/O unit
  DeviceKindMirrored2 = 2,      // mirrored from a remote station whose own kind is 2; not polled
  DeviceKindRemoteStation = 3,  // values come from its link
  DeviceKindMirrored4 = 4,      // mirrored from a remote station whose own kind is 3; not polled
  DeviceKindFieldbus = 5,       // fieldbus remote module
  DeviceKindNotConfigured = 6,  // the default: nothing polled
};

// A device's protocol variant (32 bits in memory, 16 in files).
enum ProtocolVariant : int32_t {
  ProtocolModbusRtu = 0,
  ProtocolModbusTcp = 1,  // the default
  ProtocolRemoteLink = 2,
  ProtocolModbusAscii = 3,
};

// Controller codes as the item IDs, the device tree, the device pages and the module
// search see them: 0x5444, the 52xx and 55xx families, the 5KE2 and 5KE5 units.
bool IsControllerCode(DWORD code);
// Controller codes as the New Tag and tag-generation rules, item-ID prefixes and the
// command capability table see them: IsControllerCode and also 0x8882 and 0x8885.
bool IsControllerCodeWithGateways(DWORD code);
// Codes of the backplane module family (0x5000 to 0x5FFF).
inline bool IsBackplaneFamilyCode(DWORD code) { return (code & 0xFFFFF000u) == 0x5000u; }

// The n-th command index (n from 0) that the module model of code supports, or kCmdNone past
// the end of its list or for n outside 0 to 37. *unknown becomes 1 when the model is in no
// row of the table (its list is then the general one). Loads the settings: a Modbus
// prototype chosen for Add Multi Tags (MultiTagFlag 0, 10, 30, 40) gives the single command
// 25, 24, 26 or 27 for every code.
int LookupCommandCapability(DWORD code, int n, int *unknown);

class ODeviceParams {
 public:
  ODeviceParams();
  ODeviceParams(const ODeviceParams &) = delete;
  ODeviceParams &operator=(const ODeviceParams &) = delete;
  virtual ~ODeviceParams();

  // The module name read as a hexadecimal model number ("3493" 0x3493, "53493" 0x53493,
  // "RF6497" 0x6497, "M3477" 0x4D3477, "5KE2" 0x50E2), cached in m_moduleCode. A changed
  // module name must reset m_moduleCode to 0.
  DWORD GetModuleTypeCode();
  // The baud rate of m_baudCode (1200 ... 921600), 0 for a code outside 0 to 10.
  DWORD GetBaudRate() const;
  // Stores GetBaudRate into the baud rate of the port m_pPort refers to.
  void ApplyBaudRate();

  LONG m_configBuilt = 0;                   // [tree] remote station: its mirrored tree exists
  LONG m_servedByLink = 0;                  // [tree] 1: mirrored from a remote station
  DWORD m_lastPassTime = 0;                 // [atomic] ms, written by the poll thread
  LONG m_scanMode = 0;                      // [RO] 0 every pass, 1 by interval
  DWORD m_scanInterval = 1000;              // [RO] ms
  DWORD m_lastPollTick = 0;                 // [atomic]
  LONG m_localSlot = 0;                     // [RO] 1: a card in a backplane slot of this controller
  std::string m_moduleName = "          ";  // [RO]
  BYTE m_moduleAddress = 1;                 // [RO]
  DWORD m_moduleTimeout = 500;              // [RO] ms
  LONG m_checksum = 0;                      // [RO]
  LONG m_comPort = 1;                       // [RO] 1 to 255; 1 also reaches the backplane
  LONG m_baudCode = 7;                      // [RO] 0 to 10 for 1200 ... 921600
  LONG m_parity = 0;                        // [RO] 0 none, 1 odd, 2 even
  LONG m_dataBits = 3;                      // [RO] 0 to 3 for 5 to 8 data bits
  LONG m_stopBits = 0;                      // [RO] 0 one, 1 one and a half, 2 two
  LONG m_slot = 0;                          // [RO]
  LONG m_fieldbusPort = 0;                  // [RO]
  LONG m_senderAddress = 0;                 // [RO]
  LONG m_receiverAddress = 8;               // [RO]
  DWORD m_moduleCode = 0;           // [atomic] cache of GetModuleTypeCode; 0 = not yet computed
  LONG m_namingFlag = 1;            // [RO]
  LONG m_coilBlockLimit = 122;      // [RO]
  LONG m_registerBlockLimit = 122;  // [RO]
  LONG m_expansionSlots = 0;        // [RO]
  LONG m_softPlc = 0;               // [RO] 1: every Modbus read one register or coil longer
  LONG m_onBoard = 0;               // [RO] 1: a module in a slot of a controller
  std::list<ORS485Tag *> m_mirroredTags;           // [tree] not owned
  OPort *m_pPort;                                  // [RO] the port of the serial traffic; not owned
  OPort m_ownPort;                                 // [own] the socket of a Modbus TCP device
  BYTE m_slaveId = 1;                              // [RO]
  DWORD m_modbusTimeout = 500;                     // [RO] ms
  DWORD m_messageDelay = 0;                        // [RO] ms
  LONG m_reserved = 0;                             // [RO]
  WORD m_wordSwap = 0;                             // [RO]
  std::string m_ipAddress = "192.168.255.1";       // [RO]
  LONG m_tcpPort = 502;                            // [RO]
  LONG m_linkPort = 505;                           // [RO]
  ProtocolVariant m_protocol = ProtocolModbusTcp;  // [RO]
  DeviceKind m_kind = DeviceKindNotConfigured;     // [RO]
  SHORT m_digitalInputs = -1;                      // [RO] -1 = not known
  SHORT m_digitalOutputs = -1;                     // [RO]
  SHORT m_analogInputs = -1;                       // [RO]
  SHORT m_analogOutputs = -1;                      // [RO]
  SHORT m_counters = -1;                           // [RO]
  FILETIME m_lastRequest{0, 0};                    // [cache]
  CAppSettings m_settings;                         // [RO]
};
