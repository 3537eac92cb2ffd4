// Per-COM-port I/O channels and the backplane routing of COM1.
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/iochannel/model_number.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "comlyn/comlyn.h"
#include "tarnsdk/tarnsdk.h"
#include "velk_pc.h"
#include "vex_q5462W.h"
#include "vex_q5493HW.h"
#include "win32/progdir.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

constexpr SlotKind kKindUnknown = SlotKindUnknown;
constexpr SlotKind kKindParallel = SlotKindParallel;
constexpr SlotKind kKindSerialBus = SlotKindSerialBus;
constexpr WORD kBadArgument = VELK_STATUS_BAD_ARGUMENT;
constexpr WORD kBadReply = VELK_STATUS_BAD_REPLY;
constexpr WORD kCardFailed = 1;

bool ValidPort(int port) { return ValidComNumber(port); }
// The address goes into commands as two hexadecimal digits (%02X), so 255 (FF) is the largest that
// keeps the field at its fixed width.
bool ValidAddress(int address) { return address >= 0 && address <= 255; }
bool ValidCount(int n) { return n >= 0 && n <= VELK_MAX_COUNT; }
// Guards the int16_t casts in the serial lambdas: 65537 would otherwise be cut to 1 and address a
// different channel or slot.
bool Fits16(int v) { return v >= INT16_MIN && v <= INT16_MAX; }

// Bit i of value becomes bits[i], lowest channel first: value 5 with count 4 gives 1, 0, 1, 0. A
// null array is skipped because the callers' bit arrays are optional. The count must stay within
// 0-32, since a shift by 32 or more is undefined; callers check it with ValidCount beforehand.
void FillBits(DWORD value, int count, BYTE *bits) {
  if (!bits) return;
  for (int i = 0; i < count; ++i) bits[i] = BYTE((value >> i) & 1u);
}

// Returns -1 for a character that is no hexadecimal digit, which FixedHexField uses to reject a
// damaged reply.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Clamps to the range of the output type: with type 0, 12.5 becomes 10 and -12.5 becomes -10; with
// type 1, -1 becomes 0. Another type passes through unchanged, and WriteCardAO then refuses it.
// NaN fails both comparisons and would pass through too, so WriteAO rejects values that are not
// finite before calling this.
float LimitOutput(int type, float v) {
  if (type == 0) return v < -10.0f ? -10.0f : v > 10.0f ? 10.0f : v;
  if (type == 1) return v < 0.0f ? 0.0f : v > 20.0f ? 20.0f : v;
  return v;
}

}  // namespace

// Reads the digits at the start of the name and stops at the first other character: "5493HW" gives
// 5493, and a null name or one without a leading digit gives 0.
int LeadingModelNumber(const char *name) {
  if (!name) return 0;
  int n = 0;
  // The limit of nine digits keeps n at 999999999 or less, so the multiplication cannot overflow a
  // 32-bit int.
  for (int i = 0; i < 9 && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
  return n;
}

CIoChannel::CIoChannel() {
  InitializeCriticalSection(&m_lock);
  m_slots.m_programPath = GetProgramPath();
  char cwd[4096];
  // The directory is captured once, so a later change of the working directory does not move the
  // place where module.ini is looked for. If getcwd fails, "." is used, and the path then follows
  // the directory current at each lookup.
  m_currentDir = getcwd(cwd, sizeof cwd) ? cwd : ".";
}

// The port is closed without taking the lock, so no other thread may still be using the channel
// when it is destroyed.
CIoChannel::~CIoChannel() {
  if (m_open.load()) Comlyn_ClosePort(m_port);
  DeleteCriticalSection(&m_lock);
}

// --- Port ------------------------------------------------------------------------------

WORD CIoChannel::Open() {
  // EnsureOpen calls this while it already holds the same lock, so the lock has to allow re-entry
  // by its own thread. The wait below happens under the lock, which keeps other transactions on
  // this port waiting as well.
  CLockGuard guard(m_lock);
  Sleep(100);  // let the line settle after a close
  WORD st = Comlyn_OpenPort(m_port, m_baud, m_dataBits, m_parity, m_stopBits);
  // A failed open also clears the flag, so the next EnsureOpen tries a complete open again rather
  // than a change of baud.
  m_open.store(st == COMLYN_OK ? 1 : 0);
  if (st != COMLYN_OK)
    QTRACE(kTraceIo, "COM%u: open at %u baud failed, status %u", unsigned(m_port), unsigned(m_baud),
           st);
  return st;
}

void CIoChannel::Close() {
  CLockGuard guard(m_lock);
  if (m_open.load()) Comlyn_ClosePort(m_port);
  m_open.store(0);
}

// A closed channel takes over the port number and baud and is opened with fixed line settings; an
// open one has at most its baud changed. With the same baud nothing is sent to the library, so
// this is cheap to call before each transaction.
WORD CIoChannel::EnsureOpen(int port, DWORD baud) {
  CLockGuard guard(m_lock);
  if (!ValidPort(port)) {
    QTRACE(kTraceIo, "COM%d: no such port, not opened", port);
    return COMLYN_BAD_SETTINGS;
  }
  if (!m_open.load()) {
    // Open takes its parameters from these members, so they must all be set before the call. The
    // number was checked to be 1-255 above, so the cast to BYTE loses nothing.
    m_port = BYTE(port);
    m_baud = baud;
    m_parity = 0;
    m_dataBits = 8;
    m_stopBits = 0;
    return Open();
  }
  if (baud == m_baud) return COMLYN_OK;
  WORD st = Comlyn_ChangePortSettings(BYTE(port), baud, m_dataBits, m_parity, m_stopBits);
  if (st == COMLYN_OK) {
    m_baud = baud;
  } else if (st == COMLYN_REOPEN) {
    // The new baud is stored before Open because Open reads m_baud; in the other order the port
    // would come back at its old rate.
    m_baud = baud;
    Open();
  }
  // Any other status leaves the port on its old baud, which the channel keeps.
  if (st != COMLYN_OK && st != COMLYN_REOPEN)
    QTRACE(kTraceIo, "COM%d: rate %u refused (status %u), the line stays at %u", port,
           unsigned(baud), st, unsigned(m_baud));
  return st;
}

// --- Routing ---------------------------------------------------------------------------

CIoChannel::Route CIoChannel::RouteFor(int port, int slot, SlotKind *kind, int *serialSlot) {
  *serialSlot = slot;
  // Ports other than 1 have no backplane, so their slot is handed on unchanged as the slot
  // argument of the serial command. Only on COM1 does the slot select a card.
  if (!ValidPort(port)) return Route::Bad;
  if (port != 1) return Route::Serial;
  if (slot == -1) {
    // A module on COM1's own line: after a serial-bus card was reached, point COM1 back.
    RouteCom1(-1);
    return Route::Serial;
  }
  if (slot < 0 || slot >= kBackplaneSlots) return Route::Bad;
  SlotKind local = kKindUnknown;
  // The caller's kind acts as a cache: while it is unknown the controller is asked and the answer
  // stored there, and later calls with the same variable skip the query. With a null pointer the
  // query is repeated on each call. A caller that moves to another slot must reset the kind to
  // unknown, or the old card's path is taken.
  SlotKind &k = kind ? *kind : local;
  if (k == kKindUnknown) {
    char name[20] = {};
    // 255 is the controller's answer for a serial-bus card; any other answer selects the slot
    // calls.
    k = TarnSDK_GetSlotModule(slot, name) == 255 ? kKindSerialBus : kKindParallel;
  }
  if (k == kKindSerialBus) {
    // The card is selected before the command is sent, even when it was the last one recorded. The
    // recorded slot is what lets RouteCom1(-1) notice later that COM1 must be pointed back to its
    // own line. Once routed, the card is addressed like a module without slots, hence the serial
    // slot -1.
    TarnSDK_RouteComToSlot(slot);
    m_routedSlot = slot;
    *serialSlot = -1;
    return Route::SerialBus;
  }
  if (k == kKindParallel) return Route::Slot;
  return Route::Bad;
}

void CIoChannel::RouteCom1ToSlot(int slot) {
  CLockGuard guard(m_lock);
  // An out-of-range slot is ignored without a status, and COM1 stays pointed where it was.
  if (slot < -1 || slot >= kBackplaneSlots) return;
  RouteCom1(slot);
}

// Expects the caller to hold the lock, since m_routedSlot has no other protection. The SDK is
// called only when the target changes, so repeated operations on COM1's own line cost no extra
// routing call.
void CIoChannel::RouteCom1(int slot) {
  if (m_routedSlot == slot) return;
  TarnSDK_RouteComToSlot(slot);
  m_routedSlot = slot;
}

// Runs before each analog card access, but does its work only until the slot's entry becomes 1.
// Any other result of the load is stored as it is, so the next access tries again. The slot must
// be 0-9 here; the callers have already limited it to the analog slots 0-7.
void CIoChannel::ConfigureAnalogSlot(int slot) {
  if (m_slots.m_configured[slot] == 1) return;
  char name[20] = {};
  TarnSDK_GetSlotModule(slot, name);
  // Guarantees a terminated string even if the name fills all 20 bytes.
  name[19] = '\0';
  m_slots.m_configured[slot] = LoadSlotConfigAndInit(LeadingModelNumber(name), slot);
}

// Every routed operation: under the channel's lock, either the serial path (a module on a serial
// line, or a serial-bus card behind COM1, with the slot the command takes) or the backplane
// slot path. The serial arguments are checked to fit the command library's 16-bit parameters
// (and the address 0-255), so a large value never wraps to another one.
template <class SerialOp, class SlotOp>
WORD CIoChannel::Routed(int port, int address, int slot, SlotKind *kind,
                        std::initializer_list<int> serialArgs, SerialOp serial, SlotOp onSlot) {
  // The lock is held from the routing to the end of the transaction. If it were released in
  // between, another thread could point COM1 at a different card and the command would reach the
  // wrong module.
  CLockGuard guard(m_lock);
  int s;
  WORD st;
  switch (RouteFor(port, slot, kind, &s)) {
    case Route::Bad:
      QTRACE(kTraceIo, "COM%d slot %d: no such port or slot, status 87, nothing sent", port, slot);
      return kBadArgument;
    case Route::Serial:
    case Route::SerialBus: {
      bool fits = ValidAddress(address) && Fits16(s);
      // Only the serial path is checked here. The slot lambdas receive the original int values and
      // check the counts and indexes they depend on themselves; they can rely on the slot being
      // 0-9, because RouteFor lets no other through.
      for (int v : serialArgs) fits = fits && Fits16(v);
      if (!fits) {
        QTRACE(kTraceIo, "COM%d module %d: an argument cannot be carried, status 87, nothing sent",
               port, address);
        return kBadArgument;
      }
      st = serial(s);
      if (st != 0) QTRACE(kTraceIo, "COM%d module %d slot %d: status %u", port, address, slot, st);
      return st;
    }
    case Route::Slot:
      break;
  }
  // Reached only for a slot on COM1. The lambda runs under the lock, which is what protects the
  // m_slots tables it reads and changes.
  st = onSlot();
  if (st != 0) QTRACE(kTraceIo, "COM%d slot %d: card status %u", port, slot, st);
  return st;
}

// The pattern of all routed operations: one lambda carries the serial command, the other the
// backplane access, and Routed runs exactly one of them or neither. The int16_t casts in the
// serial lambda are sound only because each cast value is also checked by Routed, so a new cast
// argument must be added to the list in the last line.
WORD CIoChannel::ReadAI(int port, int address, int slot, int channel, int aiCount, DWORD checksum,
                        DWORD timeout, float *value, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_AI(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                             int16_t(aiCount), checksum, timeout, 0, value, nullptr));
  };
  auto onSlot = [&]() -> WORD {
    // Routed admits slots 0-9, but the analog tables have rows for 0-7 only; without this check
    // slots 8 and 9 would index past their end.
    if (slot >= kAnalogCardSlots) return kBadArgument;
    ConfigureAnalogSlot(slot);
    // Channels 8-15 (single-ended inputs) have no configured range and read the default range.
    const int range =
        channel >= 0 && channel < kAiRangeChannels ? m_slots.m_aiRange[slot][channel] : 0;
    float v = 0;
    // The driver reports success as 1, unlike the statuses here, where 0 is success. The caller's
    // value is written only after a successful read, so a failure leaves it untouched.
    if (vex_q5493HW_ReadAI(slot, channel, range, &v) != 1) return kCardFailed;
    if (value) *value = v;
    return 0;
  };
  return Routed(port, address, slot, kind, {channel, aiCount}, serial, onSlot);
}

WORD CIoChannel::ReadAO(int port, int address, int slot, int channel, int aoCount, DWORD checksum,
                        DWORD timeout, float *value, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_AO(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                             int16_t(aoCount), checksum, timeout, value));
  };
  auto onSlot = [&]() -> WORD {
    if (slot >= kAnalogCardSlots || channel < 0 || channel >= kAoChannels) return kBadArgument;
    ConfigureAnalogSlot(slot);
    // The card itself is not read: the result is the stored output value, which comes from the
    // slot configuration until WriteCardAO replaces it. That is why the slot must be configured
    // first.
    if (value) *value = m_slots.m_aoValue[slot][channel];
    return 0;
  };
  return Routed(port, address, slot, kind, {channel, aoCount}, serial, onSlot);
}

WORD CIoChannel::WriteAO(int port, int address, int slot, int channel, int aoCount, float value,
                         DWORD checksum, DWORD timeout, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Write_AO(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                              int16_t(aoCount), value, checksum, timeout));
  };
  auto onSlot = [&]() -> WORD {
    if (slot >= kAnalogCardSlots || channel < 0 || channel >= kAoChannels || !std::isfinite(value))
      return kBadArgument;
    // The configuration must be loaded first because it supplies the output type, and the type
    // decides both the limits and the driver call.
    ConfigureAnalogSlot(slot);
    const int type = m_slots.m_aoType[slot][channel];
    // The limited value is the one output and stored: writing 12.5 to a voltage channel succeeds,
    // and ReadAO then returns 10.
    return WriteCardAO(slot, channel, type, LimitOutput(type, value)) ? 0 : kCardFailed;
  };
  return Routed(port, address, slot, kind, {channel, aoCount}, serial, onSlot);
}

WORD CIoChannel::ReadDI(int port, int address, int slot, int diCount, int doCount, DWORD checksum,
                        DWORD timeout, DWORD *inputs, BYTE *inputBits, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_DIO(DWORD(port), int16_t(address), int16_t(s), int16_t(diCount),
                              int16_t(doCount), checksum, timeout, inputs, nullptr, inputBits,
                              nullptr));
  };
  auto onSlot = [&]() -> WORD {
    // Counts within 0-32 keep the shifts in FillBits defined and the results within one 32-bit
    // word.
    if (!ValidCount(diCount) || !ValidCount(doCount)) return kBadArgument;
    TARN_DWORD in = 0, out = 0;
    WORD st = WORD(TarnSDK_ReadSlotDIO(0, slot, diCount, doCount, &in, &out));
    // On failure the caller's word and bit array keep their earlier contents, so the status must
    // be checked before they are used.
    if (st != 0) return st;
    if (inputs) *inputs = in;
    FillBits(in, diCount, inputBits);
    return 0;
  };
  return Routed(port, address, slot, kind, {diCount, doCount}, serial, onSlot);
}

WORD CIoChannel::ReadDO(int port, int address, int slot, int diCount, int doCount, DWORD checksum,
                        DWORD timeout, DWORD *outputs, BYTE *outputBits, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_DIO(DWORD(port), int16_t(address), int16_t(s), int16_t(diCount),
                              int16_t(doCount), checksum, timeout, nullptr, outputs, nullptr,
                              outputBits));
  };
  auto onSlot = [&]() -> WORD {
    // Checked before the one-time switch-off, so a call with bad counts neither touches the
    // outputs nor uses up that step.
    if (!ValidCount(diCount) || !ValidCount(doCount)) return kBadArgument;
    // A parallel module's outputs are switched off once, at the first read before any write.
    if (m_slots.m_configured[slot] == 0) {
      TarnSDK_WriteSlotDO(0, slot, doCount, 0);
      // For a parallel module this entry means that its outputs have been set or switched off
      // once; for an analog card the same table records that its configuration is loaded.
      m_slots.m_configured[slot] = 1;
    }
    TARN_DWORD in = 0, out = 0;
    WORD st = WORD(TarnSDK_ReadSlotDIO(0, slot, diCount, doCount, &in, &out));
    if (st != 0) return st;
    if (outputs) *outputs = out;
    FillBits(out, doCount, outputBits);
    return 0;
  };
  return Routed(port, address, slot, kind, {diCount, doCount}, serial, onSlot);
}

WORD CIoChannel::WriteDOBit(int port, int address, int slot, int channel, int doCount, int bitValue,
                            DWORD checksum, DWORD timeout, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Write_DO_Bit(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                                  int16_t(doCount), int16_t(bitValue), checksum, timeout));
  };
  auto onSlot = [&]() -> WORD {
    if (!ValidCount(doCount)) return kBadArgument;
    WORD st = WORD(TarnSDK_WriteSlotDOBit(0, slot, doCount, channel, bitValue));
    // Keeps a later ReadDO from treating the slot as never written and switching off the output
    // just set.
    m_slots.m_configured[slot] = 1;
    return st;
  };
  return Routed(port, address, slot, kind, {channel, doCount, bitValue}, serial, onSlot);
}

WORD CIoChannel::WriteDO(int port, int address, int slot, int doCount, DWORD value, DWORD checksum,
                         DWORD timeout, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Write_DO(DWORD(port), int16_t(address), int16_t(s), int16_t(doCount), value,
                              checksum, timeout));
  };
  auto onSlot = [&]() -> WORD {
    if (!ValidCount(doCount)) return kBadArgument;  // the SDK would write nothing
    TarnSDK_WriteSlotDO(0, slot, doCount, value);
    // Marks the slot as written, as in WriteDOBit; otherwise the first ReadDO after this would
    // reset all the outputs to 0.
    m_slots.m_configured[slot] = 1;
    return 0;
  };
  return Routed(port, address, slot, kind, {doCount}, serial, onSlot);
}

WORD CIoChannel::ReadLatch(int port, int address, int slot, int diCount, int doCount, int latchType,
                           DWORD checksum, DWORD timeout, DWORD *inputLatch, BYTE *inputLatchBits,
                           SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_DIO_Latch(DWORD(port), int16_t(address), int16_t(s), int16_t(diCount),
                                    int16_t(doCount), int16_t(latchType), checksum, timeout,
                                    inputLatch, nullptr, inputLatchBits, nullptr));
  };
  // The latch type is passed to the SDK as given, while the counts are checked because diCount
  // drives the loop in FillBits.
  auto onSlot = [&]() -> WORD {
    if (!ValidCount(diCount) || !ValidCount(doCount)) return kBadArgument;
    TARN_DWORD in = 0, out = 0;
    TarnSDK_ReadSlotLatch(0, slot, diCount, doCount, latchType, &in, &out);
    if (inputLatch) *inputLatch = in;
    FillBits(in, diCount, inputLatchBits);
    return 0;
  };
  return Routed(port, address, slot, kind, {diCount, doCount, latchType}, serial, onSlot);
}

WORD CIoChannel::ClearLatch(int port, int address, int slot, DWORD checksum, DWORD timeout,
                            SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Clear_DIO_Latch(DWORD(port), int16_t(address), int16_t(s), checksum, timeout));
  };
  auto onSlot = [&]() -> WORD { return WORD(TarnSDK_ClearSlotLatch(0, slot)); };
  // There are no further serial arguments, so the list is empty; Routed still checks the address
  // and slot.
  return Routed(port, address, slot, kind, {}, serial, onSlot);
}

WORD CIoChannel::ReadCounter(int port, int address, int slot, int channel, DWORD checksum,
                             DWORD timeout, DWORD *counter, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_Counter(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                                  checksum, timeout, counter));
  };
  auto onSlot = [&]() -> WORD {
    TARN_DWORD c = 0;
    TarnSDK_ReadSlotCounter(0, slot, channel, &c);
    if (counter) *counter = c;
    return 0;
  };
  return Routed(port, address, slot, kind, {channel}, serial, onSlot);
}

WORD CIoChannel::ClearCounter(int port, int address, int slot, int channel, DWORD checksum,
                              DWORD timeout, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Clear_Counter(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                                   checksum, timeout));
  };
  auto onSlot = [&]() -> WORD {
    TarnSDK_ClearSlotCounter(0, slot, channel);
    return 0;
  };
  return Routed(port, address, slot, kind, {channel}, serial, onSlot);
}

WORD CIoChannel::ReadDICounter(int port, int address, int slot, int channel, int diCount,
                               DWORD checksum, DWORD timeout, DWORD *counter, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Read_DI_Counter(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                                     int16_t(diCount), checksum, timeout, counter));
  };
  auto onSlot = [&]() -> WORD {
    // The counter calls that take a DI count check it on the slot path, where Routed's 16-bit
    // check does not apply; the plain counter calls have no count to check.
    if (!ValidCount(diCount)) return kBadArgument;
    TARN_DWORD c = 0;
    TarnSDK_ReadSlotDICounter(0, slot, channel, diCount, &c);
    if (counter) *counter = c;
    return 0;
  };
  return Routed(port, address, slot, kind, {channel, diCount}, serial, onSlot);
}

WORD CIoChannel::ClearDICounter(int port, int address, int slot, int channel, int diCount,
                                DWORD checksum, DWORD timeout, SlotKind *kind) {
  auto serial = [&](int s) {
    return WORD(VELK_Clear_DI_Counter(DWORD(port), int16_t(address), int16_t(s), int16_t(channel),
                                      int16_t(diCount), checksum, timeout));
  };
  auto onSlot = [&]() -> WORD {
    if (!ValidCount(diCount)) return kBadArgument;
    TarnSDK_ClearSlotDICounter(0, slot, channel, diCount);
    return 0;
  };
  return Routed(port, address, slot, kind, {channel, diCount}, serial, onSlot);
}

// --- Own commands ----------------------------------------------------------------------

WORD CIoChannel::SendOwnCommand(int port, int slot, const char *command, char *reply,
                                DWORD checksum, DWORD timeout) {
  // The caller must hold the lock and have passed ValidOwnTarget. Routing comes first so that the
  // command reaches the right card, and the slot is recorded so that the next routed operation
  // knows where COM1 points.
  if (port == 1) {
    TarnSDK_RouteComToSlot(slot);
    m_routedSlot = slot;
  }
  return Comlyn_SendCommand(BYTE(port), command, reply, timeout, checksum, nullptr);
}

namespace {

// The reply's field at [start, start + length) as a hexadecimal number; false when the reply
// is too short or the field holds anything but hexadecimal digits. In checksum mode the last
// two characters are the checksum, never part of a field.
// The slot of an own command is routed only on COM1 (a backplane slot or -1); elsewhere the
// command goes to the module's address and the slot is not used.
bool ValidOwnTarget(int port, int address, int slot) {
  return ValidPort(port) && ValidAddress(address) &&
         (port != 1 || (slot >= -1 && slot < kBackplaneSlots));
}

bool FixedHexField(const char *reply, DWORD checksum, int start, int length, DWORD *value) {
  // strnlen bounds the scan to the reply buffer even if no terminator arrived within
  // COMLYN_MAX_REPLY characters.
  int data = int(strnlen(reply, COMLYN_MAX_REPLY));
  // Only the low 16 bits of checksum select checksum mode. A two-digit field at 3 then needs a
  // reply of 7 characters: 5 up to the field's end and 2 for the checksum. A very short reply
  // makes data negative, which the next test rejects.
  if ((checksum & 0xFFFFu) != 0) data -= 2;
  if (data < start + length) return false;
  char field[8];
  Halio_Mid(reply, start, length, field);
  DWORD v = 0;
  for (int i = 0; i < length; ++i) {
    int d = HexValue(field[i]);
    if (d < 0) return false;
    // Each digit shifts the number by four bits: "1F" gives 1 * 16 + 15 = 31. On a bad digit the
    // function returns before *value is written.
    v = v * 16 + DWORD(d);
  }
  *value = v;
  return true;
}

}  // namespace

WORD CIoChannel::ReadDIRaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int,
                           DWORD *value, DWORD moduleCode) {
  CLockGuard guard(m_lock);
  if (!ValidOwnTarget(port, address, slot)) return kBadArgument;
  if (moduleCode != 0x53491) return kBadArgument;
  char cmd[16], reply[COMLYN_MAX_REPLY + 1];
  // The address is written as two uppercase hexadecimal digits: address 10 gives "@0ADI".
  snprintf(cmd, sizeof cmd, "@%02XDI", unsigned(address));
  WORD st = SendOwnCommand(port, slot, cmd, reply, checksum, timeout);
  if (st != 0) return st;
  DWORD v = 0;
  // The input field follows the output field that ReadDORaw takes from the same reply: outputs at
  // positions 4-5, inputs at 6-7. The reply must therefore hold at least 8 characters before any
  // checksum.
  if (reply[0] != '!' || !FixedHexField(reply, checksum, 6, 2, &v)) return kBadReply;
  if (value) *value = v;
  return 0;
}

WORD CIoChannel::ReadDORaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int,
                           DWORD *value, DWORD moduleCode) {
  CLockGuard guard(m_lock);
  if (!ValidOwnTarget(port, address, slot)) return kBadArgument;
  int start, length;
  // The module code selects only where the output field sits in the reply; the command is the same
  // for all three. An unknown code is refused before anything is sent.
  switch (moduleCode) {
    case 0x3447:
      start = 3, length = 2;
      break;
    case 0x3454:
      start = 5, length = 1;
      break;
    case 0x53491:
      start = 4, length = 2;
      break;
    default:
      return kBadArgument;
  }
  char cmd[16], reply[COMLYN_MAX_REPLY + 1];
  // This is the same command as in ReadDIRaw, since one reply carries both outputs and inputs.
  snprintf(cmd, sizeof cmd, "@%02XDI", unsigned(address));
  WORD st = SendOwnCommand(port, slot, cmd, reply, checksum, timeout);
  if (st != 0) return st;
  DWORD v = 0;
  if (reply[0] != '!' || !FixedHexField(reply, checksum, start, length, &v)) return kBadReply;
  if (value) *value = v;
  return 0;
}

WORD CIoChannel::WriteAORaw(int port, int address, int slot, float value, DWORD checksum,
                            DWORD timeout) {
  CLockGuard guard(m_lock);
  if (!ValidOwnTarget(port, address, slot)) return kBadArgument;
  if (!std::isfinite(value)) return kBadArgument;
  // The field is a sign and six characters with three decimals: +dd.ddd.
  const double magnitude = std::fabs(double(value));
  // The test rounds as the format does, so the text cannot grow by a digit: 99.9994 rounds to
  // 99999 and is sent as 99.999, while 99.9996 rounds to 100000 and is refused, because it would
  // print as 100.000.
  if (std::round(magnitude * 1000.0) > 99999.0)
    return value < 0 ? VELK_STATUS_UNDER_RANGE : VELK_STATUS_OVER_RANGE;
  char cmd[32], reply[COMLYN_MAX_REPLY + 1];
  // The sign is written separately and the magnitude padded to six characters with zeros: 5.25 for
  // address 1 gives "$017+05.250", and -0.5 gives "$017-00.500".
  snprintf(cmd, sizeof cmd, "$%02X7%c%06.3f", unsigned(address), value < 0 ? '-' : '+', magnitude);
  WORD st = SendOwnCommand(port, slot, cmd, reply, checksum, timeout);
  if (st != 0) return st;
  size_t len = strnlen(reply, COMLYN_MAX_REPLY);
  // The checksum characters are taken off first, so a reply made of nothing else counts as empty
  // and is reported as a bad reply. A length below 2 becomes 0 rather than wrapping, as size_t is
  // unsigned.
  if ((checksum & 0xFFFFu) != 0) len = len >= 2 ? len - 2 : 0;
  if (len < 1 || reply[0] != '>') return kBadReply;
  return 0;
}

WORD CIoChannel::WriteDORaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int,
                            DWORD value) {
  CLockGuard guard(m_lock);
  if (!ValidOwnTarget(port, address, slot)) return kBadArgument;
  // Six output channels: a larger value would drive outputs the caller did not name.
  if (value > 63) return VELK_STATUS_OVER_RANGE;
  char cmd[16], reply[COMLYN_MAX_REPLY + 1];
  // The outputs go out as two hexadecimal digits, one bit per channel: value 63 for address 1
  // gives "@01DO3F".
  snprintf(cmd, sizeof cmd, "@%02XDO%02X", unsigned(address), unsigned(value));
  WORD st = SendOwnCommand(port, slot, cmd, reply, checksum, timeout);
  if (st != 0) return st;
  if (reply[0] != '!') return kBadReply;
  return 0;
}

// --- Analog output card ----------------------------------------------------------------

bool CIoChannel::WriteCardAO(int slot, int channel, int type, float value) {
  // WriteAO arrives here with the lock already held, while a direct caller does not, so the lock
  // is taken again and the arguments are checked in full. The value is not limited here; a direct
  // caller must keep it within the range of the type.
  CLockGuard guard(m_lock);
  if (slot < 0 || slot >= kAnalogCardSlots || channel < 0 || channel >= kAoChannels ||
      !std::isfinite(value))
    return false;
  if (type == 0) {
    vex_q5462W_VoltageOut(slot, channel, value);
  } else if (type == 1) {
    vex_q5462W_CurrentOut(slot, channel, value);
  } else {
    return false;
  }
  m_slots.m_aoValue[slot][channel] = value;
  return true;
}

// --- Module queries --------------------------------------------------------------------

WORD CIoChannel::ReadModuleName(ModuleQueryBlock &block, char *name) {
  // Opens a closed channel with the settings it currently holds. If that fails, the name is
  // emptied so that the caller does not go on with the name of an earlier module.
  if (!m_open.load()) {
    WORD st = Open();
    if (st != 0) {
      if (name) name[0] = '\0';
      return st;
    }
  }
  return Halio_ReadModuleName(block.words, name);
}

int CIoChannel::LookupModuleIoCounts(WORD *counts, const char *model) {
  // The library call needs these two outputs, but they are dropped here; the caller gets only the
  // counts and the return value.
  char text[HALIO_TEXT_SIZE];
  int found = 0;
  const std::string path = m_currentDir + "/module.ini";
  return Halio_LookupModule(counts, model, text, &found, path.c_str());
}

WORD CIoChannel::ReadExpansionInfo(ModuleQueryBlock &block, BYTE *info) {
  return Halio_ReadExpansionInfo(block.words, info);
}

WORD CIoChannel::ReadSlotModuleName(ModuleQueryBlock &block, char *name) {
  return Halio_ReadSlotModuleName(block.words, name);
}

int CIoChannel::IsLocalModuleSlot(int slot, char *name) {
  char local[20] = {};
  // A null name is allowed and uses the local buffer. A caller's buffer must have 20 bytes,
  // because the terminator is written at index 19.
  char *n = name ? name : local;
  // Emptied before the range check, so a slot outside 0-9 returns 0 with an empty name rather than
  // an old one.
  n[0] = '\0';
  if (slot < 0 || slot >= kBackplaneSlots) return 0;
  const int type = TarnSDK_GetSlotModule(slot, n);
  n[19] = '\0';
  // 255 marks a serial-bus card, as in RouteFor, and is reached over COM1 rather than by the slot
  // calls, so it does not count as local; neither does type 0.
  return type != 0 && type != 255 ? 1 : 0;
}
