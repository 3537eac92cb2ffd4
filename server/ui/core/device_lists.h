// The fixed rows of the device pages' lists and the control ids of the device pages and the
// analog card dialogs.
//
// Every model list starts with an empty row; the index of a row in the COM-setting lists is
// the code the device stores (baud code, parity, data-bits and stop-bits index, checksum).
#pragma once
#include <span>
#include <string>
#include <vector>

namespace ui::devsheet {

// ---- Serial-module page (dialog 107)
enum VelkControl : int {
  kIdName = 1017,
  kIdSimulate = 1031,
  kIdTimeout = 1012,
  kIdAddress = 1055,
  kIdDataBits = 1004,
  kIdComPort = 1001,
  kIdStopBits = 1005,
  kIdBaud = 1002,
  kIdParity = 1003,
  kIdList3K = 7,
  kIdChecksum = 1120,
  kIdSlot = 1058,
  kIdLinkTimeout = 1155,
  kIdListController = 4,
  kIdList5K = 5,
  kIdList53K = 6,
  kIdInterval = 1243,
  kIdPendingTime = 1242,
  kIdIpAddress = 1153,
  kIdLinkPort = 1154,
  kIdListRf = 8,
  kIdRadioIoModule = 1148,
  kIdRadioOnBoard = 1284,
  kIdRadioRemote = 1195,
  kIdRadioWithController = 1169,
  kIdRadioRpc = 1254,
};

// ---- Fieldbus page (dialog 278)
enum KolbusControl : int {
  kIdKolbusModel = 1280,
  kIdSenderAddress = 1281,
  kIdFieldbusPort = 1014,
  kIdReceiverAddress = 1279,
};

// ---- Modbus page (dialog 279)
enum ModbusControl : int {
  kIdSlaveAddress = 1158,
  kIdMessageDelay = 1013,
  kIdTcpPort = 1154,
  kIdWordSwap = 1049,
  kIdModbusTimeout = 1155,
  kIdCoilCount = 1234,
  kIdRegisterCount = 1233,
  kIdRadioRtu = 1150,
  kIdRadioAscii = 1157,
  kIdRadioTcp = 1151,
  kIdRadioSoftPlc = 1152,
  kIdRadioGeneral = 1156,
  kIdRequestTagNumbers = 1188,
};

// ---- The sheet's selector buttons
enum SelectorControl : int { kIdSelectVelk = 1286, kIdSelectKolbus = 1287, kIdSelectModbus = 1288 };

// ---- Analog card dialogs: the type list of each channel, the initial-value edits.
inline constexpr int kAiRangeListIds[8] = {1259, 1260, 1261, 1262, 1271, 1272, 1273, 1274};
inline constexpr int kAoTypeListIds[4] = {1259, 1260, 1261, 1262};
inline constexpr int kAoValueEditIds[4] = {1263, 1265, 1266, 1268};

using Rows = std::span<const char *const>;

Rows BaudRows();      // "1200" ... "921600" (index = baud code)
Rows ParityRows();    // "None", "Odd", "Even"
Rows DataBitsRows();  // "5" ... "8"
Rows StopBitsRows();  // "1", "1.5", "2"
Rows ChecksumRows();  // "Disable", "Enable"
// Model lists, each with its leading empty row: 3K (80 models), controllers (10), 5K (26),
// 53K (29), RF-6K (6), fieldbus modules (6).
Rows Models3K();
Rows ModelsController();
Rows Models5K();
Rows Models53K();
Rows ModelsRf();
Rows ModelsKolbus();
// "1" ... "255", the rows of the COM-port lists.
const std::vector<std::string> &ComPortRows();
// The analog card dialogs' rows (index = the card's code).
Rows AiRangeRows();
Rows AoTypeRows();

}  // namespace ui::devsheet
