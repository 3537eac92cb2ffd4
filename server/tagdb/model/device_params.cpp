/*
 * Turns a device's module name into a numeric model code and answers, by model code, which
 * commands a model offers. The name's characters are read as hex digits, so the code looks like
 * the name, and the capability table is keyed by codes of the same form. A setting loaded on each
 * lookup can override the table, controllers have no commands, and models in no row get a general
 * list. The device also maps its baud code to a rate and hands that to its port.
 */
#include "tagdb/model/device_params.h"

#include <atomic>
#include <cctype>
#include <initializer_list>

#include "tagdb/model/tag.h"

// The masks ignore one part of the code: 0xFFF00 drops the last two hex digits, so 0x5234 counts
// as 0x5200; 0xFF0FF drops the third digit from the right, so 0x51E2 counts as 0x50E2.
bool IsControllerCode(DWORD code) {
  return code == 0x5444 || (code & 0xFFF00) == 0x5200 || (code & 0xFFF00) == 0x5500 ||
         (code & 0xFF0FF) == 0x50E2 || (code & 0xFF0FF) == 0x50E5;
}

bool IsControllerCodeWithGateways(DWORD code) {
  return IsControllerCode(code) || code == 0x8882 || code == 0x8885;
}

namespace {

// Both lists only refer to arrays that live as long as the constant table they are written in.
struct CapabilityRow {
  std::initializer_list<int> commands;  // without the closing kCmdNone
  std::initializer_list<DWORD> codes;
};

// The order of commands in a row is what callers see as index n: 0x3491 with n = 1 gives
// kCmdDigitalOutput. The search stops at the first row that holds the code, so a code repeated
// further down would have no effect.
const CapabilityRow kCapabilities[] = {
    {{kCmdAnalogInput, kCmdDigitalInput, kCmdDigitalOutput, kCmdBitInput, kCmdBitOutput,
      kCmdCounter, kCmdAlarmMode, kCmdAlarmLow, kCmdAlarmHigh, kCmdAlarmOutput, kCmdAlarmBitOut},
     {0x3499, 0x3496, 0x3492}},
    {{kCmdAnalogInput, kCmdDigitalOutput, kCmdBitOutput, kCmdBitInput, kCmdCounter, kCmdAlarmMode,
      kCmdAlarmLow, kCmdAlarmHigh, kCmdAlarmOutput, kCmdAlarmBitOut},
     {0x3491}},
    {{kCmdAnalogInput},
     {0x3447, 0x3490, 0x3493, 0x3495, 0x3497, 0x3498, 0x3400, 0x5490, 0x5493, 0x5495, 0x5497,
      0x53490, 0x53493, 0x53495, 0x53497, 0x53498}},
    {{kCmdAnalogOutput},
     {0x3469, 0x3466, 0x3462, 0x5466, 0x5462, 0x5461, 0x53466, 0x53462, 0x53461}},
    {{kCmdDigitalInput, kCmdBitInput, kCmdCounter, kCmdLatchLowDi, kCmdLatchLowBitIn,
      kCmdLatchHighDi, kCmdLatchHighBitIn},
     {0x3429, 0x3479, 0x3476, 0x3470, 0x3475, 0x3478}},
    {{kCmdDigitalOutput, kCmdBitOutput},
     {0x3426,  0x3420,  0x3427,  0x3411,  0x3413,  0x5403, 0x5429, 0x5471,
      0x5473,  0x5414,  0x5412,  0x5417,  0x5411,  0x5415, 0x5418, 0x53429,
      0x53473, 0x53412, 0x53417, 0x53411, 0x53415, 0x53418}},
    {{kCmdDigitalInput, kCmdDigitalOutput, kCmdBitInput, kCmdBitOutput, kCmdCounter, kCmdLatchLowDi,
      kCmdLatchLowBitIn, kCmdLatchHighDi, kCmdLatchHighBitIn},
     {0x3422, 0x3474, 0x3477, 0x3414, 0x3417, 0x3410}},
    {{kCmdDigitalOutput, kCmdBitOutput, kCmdCounter, kCmdCounterStatus, kCmdCntAlarmLimit,
      kCmdCntAlarmMode0, kCmdCntAlarmMode1, kCmdCntAlarmOutput, kCmdCntAlarmBitOut,
      kCmdCntAlarmMode},
     {0x3454}},
    {{kCmdDigitalInput, kCmdBitInput},
     {0x5424, 0x5425, 0x5479, 0x5476, 0x5470, 0x5475, 0x53424, 0x53475}},
    {{kCmdDigitalInput, kCmdBitInput, kCmdLatchLowDi, kCmdLatchLowBitIn, kCmdLatchHighDi,
      kCmdLatchHighBitIn, kCmdCounter},
     {0x53479, 0x53476, 0x53470}},
    {{kCmdDigitalInput, kCmdDigitalOutput, kCmdBitInput, kCmdBitOutput, kCmdLatchLowDi,
      kCmdLatchLowBitIn, kCmdLatchHighDi, kCmdLatchHighBitIn, kCmdCounter},
     {0x53472, 0x53477, 0x53410}},
    {{kCmdDigitalInput, kCmdDigitalOutput, kCmdBitInput, kCmdBitOutput},
     {0x5426, 0x5474, 0x5472, 0x5477, 0x5410, 0x5433}},
    {{kCmdCounter}, {0x5454, 0x5456, 0x53456}},
    {{kCmdModbusCoilInput, kCmdModbusCoilOutput, kCmdModbusInputLatchLow, kCmdModbusInputLatchHigh,
      kCmdModbusOutputLatchLow, kCmdModbusOutputLatchHigh, kCmdModbusCounter, kCmdModbusConfigCoil},
     {0x4D3477, 0x4D3414}},
    {{kCmdModbusCoilOutput, kCmdModbusOutputLatchLow, kCmdModbusOutputLatchHigh,
      kCmdModbusConfigCoil},
     {0x4D3413}},
    {{kCmdModbusCoilInput, kCmdModbusInputLatchLow, kCmdModbusInputLatchHigh, kCmdModbusCounter,
      kCmdModbusConfigCoil},
     {0x4D3429, 0x4D3476, 0x4D3470}},
    {{kCmdModbusInputRegister}, {0x4D3493, 0x4D3495, 0x4D3498, 0x4D3497}},
    {{kCmdModbusCoilOutput, kCmdModbusCounter, kCmdModbusConfigCoil}, {0x4D3454}},
    {{kCmdModbusCoilInput, kCmdModbusCoilOutput, kCmdModbusInputLatchLow, kCmdModbusInputLatchHigh,
      kCmdModbusCounter},
     {0x4D3474}},
    {{kCmdModbusCoilInput}, {0x4D3479}},
    {{kCmdModbusCoilOutput}, {0x4D3427}},
    {{kCmdModbusOutputRegister}, {0x4D3462}},
};

// The general list, for models in no row: the named commands but 6, 8 and 24.
const std::initializer_list<int> kUnknownModel = {
    kCmdAnalogInput,    kCmdAnalogOutput,   kCmdDigitalInput,  kCmdDigitalOutput, kCmdBitInput,
    kCmdBitOutput,      kCmdCounter,        kCmdAlarmMode,     kCmdAlarmLow,      kCmdAlarmHigh,
    kCmdAlarmOutput,    kCmdAlarmBitOut,    kCmdCntAlarmLimit, kCmdCntAlarmMode0, kCmdCntAlarmMode1,
    kCmdCntAlarmOutput, kCmdCntAlarmBitOut, kCmdCntAlarmMode,  kCmdLatchLowDi,    kCmdLatchLowBitIn,
    kCmdLatchHighDi,    kCmdLatchHighBitIn,
};

// Past the end gives kCmdNone, so a caller can step n up from 0 until that value comes. A negative
// n turns into a huge size_t and ends the same way.
int Nth(std::initializer_list<int> list, int n) {
  return size_t(n) < list.size() ? list.begin()[n] : kCmdNone;
}

}  // namespace

// *unknown becomes 0 when the setting, the controller test or a row decides the answer, even if
// that answer is kCmdNone because n is past the list. It stays 1 for an index out of range and is
// set again for the general list.
int LookupCommandCapability(DWORD code, int n, int *unknown) {
  int dummy;
  if (!unknown) unknown = &dummy;
  *unknown = 1;
  if (n < 0 || n > kCommandCount) return kCmdNone;
  if ((code & 0xFFF00) == 0x5200 || (code & 0xFFF00) == 0x5500)
    code &= 0xFFF00;
  else if ((code & 0xFF0FF) == 0x50E2 || (code & 0xFF0FF) == 0x50E5)
    code &= 0xFF0FF;
  *unknown = 0;
  CAppSettings settings;
  settings.Load();
  // These values win over the model, controllers included: the list has one command, so n = 0
  // gives it and a higher n gives kCmdNone.
  switch (settings.m_multiTagFlag) {
    case 0:
      return Nth({kCmdModbusCoilOutput}, n);
    case 10:
      return Nth({kCmdModbusCoilInput}, n);
    case 30:
      return Nth({kCmdModbusInputRegister}, n);
    case 40:
      return Nth({kCmdModbusOutputRegister}, n);
    default:
      break;
  }
  // A known model without commands, hence kCmdNone for every n while *unknown stays 0.
  if (IsControllerCodeWithGateways(code)) return kCmdNone;
  for (const CapabilityRow &row : kCapabilities)
    for (DWORD c : row.codes)
      if (c == code) return Nth(row.commands, n);
  *unknown = 1;
  return Nth(kUnknownModel, n);
}

// ---- ODeviceParams

ODeviceParams::ODeviceParams() : m_pPort(&m_ownPort) {}

ODeviceParams::~ODeviceParams() = default;

// A cached code is returned without looking at the name, so whoever changes m_moduleName must also
// set m_moduleCode back to 0.
DWORD ODeviceParams::GetModuleTypeCode() {
  // The reader thread and the OPC threads may fill the cache at the same time; both compute
  // the same code, so only the accesses themselves need to be atomic.
  std::atomic_ref<DWORD> cache(m_moduleCode);
  if (DWORD cached = cache.load(std::memory_order_relaxed); cached != 0) return cached;
  std::string_view name = m_moduleName;
  // Only the view is shortened; the stored name keeps its prefix. 'R' is no hex digit and would
  // end the parse at once.
  if (name.size() >= 2 && name[0] == 'R' && name[1] == 'F') name.remove_prefix(2);
  std::string text;
  // 0x4D is the character code of 'M', which keeps these models apart from those with the same
  // number: "M3493" gives 0x4D3493, "3493" gives 0x3493.
  if (!name.empty() && name[0] == 'M') {
    text = "4D";
    text += name.substr(1, 4);
  } else {
    size_t i = 0;
    // The first four characters are taken as they are, later ones only while they are decimal
    // digits. "53490D" thus gives 0x53490; without that limit the suffix 'D' would count as a hex
    // digit.
    for (; i < name.size() && i < 4; ++i) text.push_back(name[i]);
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) text.push_back(name[i]);
  }
  uint64_t value = 0;
  // The first character that is no hex digit ends the number and what was read before it stands:
  // "54-90" gives 0x54.
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    value = value * 16 + uint64_t(d);
    // Checked after each digit, so the 64-bit value itself cannot overflow; "123456789" ends as
    // 0xFFFFFFFF.
    if (value > 0xFFFFFFFFu) {  // too many digits: saturate
      value = 0xFFFFFFFFu;
      break;
    }
  }
  DWORD code = DWORD(value);
  // Replaces the parsed number, which stopped at the 'K': "8K12" would give 8 but becomes 0x50E2.
  if (name.size() >= 4 && name[1] == 'K') {
    if (name[3] == '2')
      code = 0x50E2;
    else if (name[3] == '5')
      code = 0x50E5;
  }
  // A code of 0, as from an empty name, does not count as cached and is worked out again on the
  // next call.
  cache.store(code, std::memory_order_relaxed);
  return code;
}

// Has to agree with BaudRateOfCode in oport.cpp. Code 4 gives 19200; a code outside 0..10 gives 0,
// which the port refuses to set.
DWORD ODeviceParams::GetBaudRate() const {
  static const DWORD kRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                 57600, 115200, 230400, 460800, 921600};
  return m_baudCode >= 0 && m_baudCode <= 10 ? kRates[m_baudCode] : 0;
}

// Changes only the port's field, not the line: the line takes its rate from the argument of
// OpenComPort or SerialTransact. On a port shared by several devices the field holds the rate
// applied last.
void ODeviceParams::ApplyBaudRate() {
  if (m_pPort) m_pPort->m_baudRate = GetBaudRate();
}
