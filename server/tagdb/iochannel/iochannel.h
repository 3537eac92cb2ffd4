// Per-COM-port I/O channels: one CIoChannel per COM number. A channel keeps the port's
// settings and open state in the serial-port library, serialises every transaction on its
// port with its lock, forwards the serial-module operations to the command library and sends
// a few commands of its own. The channel of COM1 also reaches the backplane slots: serial-bus
// cards after routing COM1 to their slot, parallel modules through the controller SDK's slot
// calls, and the analog cards through their drivers, configured from Q5KConfig.ini beside
// the program.
//
// Statuses are 16-bit: 0 success, 12 bad reply, 19/20 under/over range, 1 for a failed
// analog card operation, 87 (VELK_STATUS_BAD_ARGUMENT) for an argument that cannot be
// carried (COM number outside 1-255, slot outside -1..9 on COM1, counts outside 0-32, an
// unknown module code, a value that is not finite); nothing is sent then. Other values come
// from the command library, the controller SDK or the serial-port library unchanged.
#pragma once
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "halio/halio.h"
#include "tagdb/iochannel/slot_kind.h"
#include "tagdb/settings/settings.h"
#include "win32/sync.h"
#include "win32/types.h"

// COM numbers that name a port: 1 to 255 (channels, poll records and the document's ports).
constexpr bool ValidComNumber(long com) { return com >= 1 && com <= 255; }

// The block of 14 words the module search hands to the module queries (layout: halio.h).
struct ModuleQueryBlock {
  WORD words[HALIO_BLOCK_WORDS] = {};
};

constexpr int kBackplaneSlots = 10;  // slots 0-9 of the controller
constexpr int kAnalogCardSlots = 8;  // the analog cards sit in slots 0-7
constexpr int kAoChannels = 4;
constexpr int kAiRangeChannels = 8;
constexpr int kAnalogInputModel = 5493;
constexpr int kAnalogOutputModel = 5462;

// The slot tables of the backplane cards (used on the channel of COM1).
class CSlotTables {
 public:
  virtual ~CSlotTables() = default;
  std::string m_programPath;  // the program's own file; Q5KConfig.ini sits in its folder
  int m_aoType[kAnalogCardSlots][kAoChannels] = {};        // 0 voltage, 1 current
  float m_aoValue[kAnalogCardSlots][kAoChannels] = {};     // initial values, then last written
  int m_aiRange[kAnalogCardSlots][kAiRangeChannels] = {};  // range codes 0-4
  int m_configured[kBackplaneSlots] = {};
};

class CIoChannel {
 public:
  CIoChannel();
  ~CIoChannel();
  CIoChannel(const CIoChannel &) = delete;
  CIoChannel &operator=(const CIoChannel &) = delete;

  // --- Port ---------------------------------------------------------------------------
  WORD Open();
  void Close();
  // Opens the port with the baud (or changes the baud of the open port). Under the lock.
  // The serial-port library's status; COMLYN_BAD_SETTINGS for a COM number outside 1-255 or
  // a baud the line cannot take (the channel then keeps the baud it had).
  WORD EnsureOpen(int port, DWORD baud);
  bool IsOpen() const { return m_open.load() != 0; }

  // --- Routed operations (serial module, or a backplane slot on COM1) -------------------
  WORD ReadAI(int port, int address, int slot, int channel, int aiCount, DWORD checksum,
              DWORD timeout, float *value, SlotKind *kind);
  WORD ReadAO(int port, int address, int slot, int channel, int aoCount, DWORD checksum,
              DWORD timeout, float *value, SlotKind *kind);
  WORD WriteAO(int port, int address, int slot, int channel, int aoCount, float value,
               DWORD checksum, DWORD timeout, SlotKind *kind);
  WORD ReadDI(int port, int address, int slot, int diCount, int doCount, DWORD checksum,
              DWORD timeout, DWORD *inputs, BYTE *inputBits, SlotKind *kind);
  WORD ReadDO(int port, int address, int slot, int diCount, int doCount, DWORD checksum,
              DWORD timeout, DWORD *outputs, BYTE *outputBits, SlotKind *kind);
  WORD WriteDOBit(int port, int address, int slot, int channel, int doCount, int bitValue,
                  DWORD checksum, DWORD timeout, SlotKind *kind);
  WORD WriteDO(int port, int address, int slot, int doCount, DWORD value, DWORD checksum,
               DWORD timeout, SlotKind *kind);
  WORD ReadLatch(int port, int address, int slot, int diCount, int doCount, int latchType,
                 DWORD checksum, DWORD timeout, DWORD *inputLatch, BYTE *inputLatchBits,
                 SlotKind *kind);
  WORD ClearLatch(int port, int address, int slot, DWORD checksum, DWORD timeout, SlotKind *kind);
  WORD ReadCounter(int port, int address, int slot, int channel, DWORD checksum, DWORD timeout,
                   DWORD *counter, SlotKind *kind);
  WORD ClearCounter(int port, int address, int slot, int channel, DWORD checksum, DWORD timeout,
                    SlotKind *kind);
  WORD ReadDICounter(int port, int address, int slot, int channel, int diCount, DWORD checksum,
                     DWORD timeout, DWORD *counter, SlotKind *kind);
  WORD ClearDICounter(int port, int address, int slot, int channel, int diCount, DWORD checksum,
                      DWORD timeout, SlotKind *kind);

  // --- The channel's own commands, for modules whose replies the command library does not
  // parse (module codes 0x3447, 0x3454, 0x53491) --------------------------------------------
  WORD ReadDIRaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int unused,
                 DWORD *value, DWORD moduleCode);
  WORD ReadDORaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int unused,
                 DWORD *value, DWORD moduleCode);
  // Sends the value with its sign and three decimals; |value| above 99.999 is refused.
  WORD WriteAORaw(int port, int address, int slot, float value, DWORD checksum, DWORD timeout);
  // Values above 63 are refused with status 20; nothing is sent.
  WORD WriteDORaw(int port, int address, int slot, DWORD checksum, DWORD timeout, int unused,
                  DWORD value);

  // --- Analog output card ----------------------------------------------------------------
  // Type 0 volts, 1 milliamperes. The value becomes the channel's stored output value only
  // when it was output; false (nothing output or stored) for a slot outside 0-7, a channel
  // outside 0-3, another type or a value that is not finite.
  bool WriteCardAO(int slot, int channel, int type, float value);

  // --- Module queries (no lock; for the module search) -------------------------------------
  WORD ReadModuleName(ModuleQueryBlock &block, char *name);  // name: HALIO_NAME_SIZE bytes
  // Words 0-5 of counts from module.ini in the current directory at construction.
  int LookupModuleIoCounts(WORD *counts, const char *model);
  WORD ReadExpansionInfo(ModuleQueryBlock &block, BYTE *info);  // info: HALIO_INFO_SIZE bytes
  WORD ReadSlotModuleName(ModuleQueryBlock &block, char *name);
  // 1 when a parallel module or analog card sits in the slot; its name (20 bytes) is left in name.
  int IsLocalModuleSlot(int slot, char *name);
  // Points COM1 at the card in backplane slot `slot` (-1: COM1's own line) for the module
  // queries that follow, and records it, so the routed operations route again when they need
  // another slot. Under the lock.
  void RouteCom1ToSlot(int slot);

  // --- Slot configuration file ------------------------------------------------------------
  std::string SlotConfigPath() const;
  // Writes the slot's tables to its section (slot 1-7; models 5493 and 5462). False when
  // nothing was written.
  bool WriteSlotConfig(const char *name, int slot);
  int LoadSlotConfig(int model, int slot);
  int LoadSlotConfigAndInit(int model, int slot);
  // Makes the next analog access load and initialise the slot again.
  void ClearSlotConfigured(int slot);

  // The members the slot card dialogs and the application use.
  CSlotTables m_slots;         // [port]
  std::atomic<int> m_open{0};  // [atomic]
  CRITICAL_SECTION m_lock{LockRank::kPort, "CIoChannel::m_lock"};
  std::string m_currentDir;  // [RO] the module database module.ini is looked for here
  // The line's settings: [port].
  BYTE m_port = 1;
  DWORD m_baud = 9600;
  BYTE m_parity = 0;
  BYTE m_dataBits = 8;
  BYTE m_stopBits = 0;
  CAppSettings m_settings;  // [RO]

 private:
  enum class Route { Bad, Serial, SerialBus, Slot };
  Route RouteFor(int port, int slot, SlotKind *kind, int *serialSlot);
  template <class SerialOp, class SlotOp>
  WORD Routed(int port, int address, int slot, SlotKind *kind,
              std::initializer_list<int> serialArgs, SerialOp serial, SlotOp onSlot);
  void ConfigureAnalogSlot(int slot);
  int LoadSlotTables(int model, int slot, bool init);
  WORD SendOwnCommand(int port, int slot, const char *command, char *reply, DWORD checksum,
                      DWORD timeout);
  // Points COM1 at a slot's card (-1: COM1's own line) when it points elsewhere now.
  void RouteCom1(int slot);
  int m_routedSlot = -1;  // [port] where this channel last pointed COM1
};

// The fieldbus master object: initialises each Q-5936W card once and reads or writes one
// remote group. Slots 0-7, Kolbus ports 0-1, groups 0-7, receiver addresses 8-15.
class CKolbusMaster {
 public:
  CKolbusMaster() = default;
  virtual ~CKolbusMaster() = default;
  CKolbusMaster(const CKolbusMaster &) = delete;
  CKolbusMaster &operator=(const CKolbusMaster &) = delete;

  // True when the card answers in the slot (then it is not asked again).
  bool InitSlot(int slot);
  bool IsInitialised(int slot) const;
  // 0 written, 1 failure (an argument out of range, nothing written; or a card that did not
  // answer its initialisation, the write still made).
  int WriteOutputGroup(int slot, int port, int group, int inDio, int unused, WORD value);
  // Sets or clears one bit of the group's last written value and writes the group; the read,
  // change and write of concurrent callers never interleave. Result as WriteOutputGroup.
  int WriteOutputBit(int slot, int port, int group, int inDio, int bit, bool on);
  // The last value written to a group (0 before any write).
  WORD OutputShadow(int slot, int port, int group) const;
  // 0 success, 1 failure; *value always written (0 for arguments out of range).
  int ReadInputGroup(int slot, int port, int receiverAddress, int unused, int inDio, WORD *value);

 private:
  bool EnsureInit(int slot);
  static bool ValidOutput(int slot, int port, int group);
  std::atomic<BYTE> m_initialised[kAnalogCardSlots] = {};  // [atomic]
  mutable RankedMutex m_outputLock{LockRank::kFieldbusOutput, "CKolbusMaster::m_outputLock"};
  WORD m_outputs[kAnalogCardSlots][2][8] = {};  // [m_outputLock]
};

// The home of the 256 channels and the fieldbus master object until the application object
// owns them (index = COM number; channel 1 also reaches the backplane slots).
class CIoChannels {
 public:
  static constexpr int kCount = 256;
  // Each channel keeps its own COM number as its port (0 for the channel of no port), so
  // that an Open or Close before its first EnsureOpen reaches only its own line.
  CIoChannels() {
    for (int i = 0; i < kCount; ++i) m_channels[i].m_port = BYTE(i);
  }
  // Null for a COM number outside 0-255.
  CIoChannel *Get(int com) { return com >= 0 && com < kCount ? &m_channels[com] : nullptr; }
  CIoChannel &Backplane() { return m_channels[1]; }
  CKolbusMaster &KolbusMaster() { return m_kolbusMaster; }

 private:
  CIoChannel m_channels[kCount];
  CKolbusMaster m_kolbusMaster;
};
