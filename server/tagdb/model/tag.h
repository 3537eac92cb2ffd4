// Tags: one published value each, with its scaling, addressing and reference count.
#pragma once
#include <iterator>
#include <string>
#include <string_view>

#include "com/oleauto.h"
#include "win32/types.h"

class OTagGroup;

// The Modbus table of a tag addressed by area and address (32 bits in memory, 16 in files).
enum ModbusArea : int32_t {
  AreaCoilInput = 0,       // discrete input, reference prefix 1
  AreaCoilOutput = 1,      // coil, reference prefix 0
  AreaRegisterInput = 2,   // input register, reference prefix 3
  AreaRegisterOutput = 3,  // holding register, reference prefix 4
};

// How a tag is addressed (32 bits in memory, 16 in files).
enum TagKind : int32_t {
  TagKindModbus = 0,     // by area and address
  TagKindIoModule = 1,   // by command index and channel (serial modules, backplane cards)
  TagKindMirrored2 = 2,  // mirrored from a remote station's tag of kind 2
  TagKindMirrored4 = 4,  // mirrored from a remote station's tag of kind 3
  TagKindFieldbus = 5,   // by command index and bit
};

// OPC quality words that tags carry.
constexpr WORD kTagQualityNew = 0x40;          // uncertain: never read
constexpr WORD kTagQualityGood = 0xC0;         // last read or write succeeded
constexpr WORD kTagQualityCommFailure = 0x18;  // the Modbus block failed
constexpr WORD kTagQualityBad = 0x00;          // a module, fieldbus or write failure

// Command indexes: 0 to 24 are named by CommandNameTable, 24 to 36 are the commands of
// Modbus I/O modules (no name), 37 means none or past the end.
constexpr int kCommandCount = 37;
constexpr int kNamedCommandCount = 25;
constexpr size_t kCommandNameSize = 20;

// The command indexes by name. 24 is both the last named command and the first command of the
// Modbus I/O modules; 28 and 29 are never generated.
enum CommandIndex : int {
  kCmdAnalogInput = 0,
  kCmdAnalogOutput = 1,
  kCmdDigitalInput = 2,
  kCmdDigitalOutput = 3,
  kCmdBitInput = 4,
  kCmdBitOutput = 5,
  kCmdDiCounter = 6,
  kCmdCounter = 7,
  kCmdCounterStatus = 8,
  kCmdAlarmMode = 9,
  kCmdAlarmLow = 10,
  kCmdAlarmHigh = 11,
  kCmdAlarmOutput = 12,
  kCmdAlarmBitOut = 13,
  kCmdCntAlarmLimit = 14,
  kCmdCntAlarmMode0 = 15,
  kCmdCntAlarmMode1 = 16,
  kCmdCntAlarmOutput = 17,
  kCmdCntAlarmBitOut = 18,
  kCmdCntAlarmMode = 19,
  kCmdLatchLowDi = 20,
  kCmdLatchLowBitIn = 21,
  kCmdLatchHighDi = 22,
  kCmdLatchHighBitIn = 23,
  kCmdEndCommand = 24,
  // The commands of Modbus I/O modules, addressed by area and address.
  kCmdModbusCoilInput = 24,       // a coil-input channel
  kCmdModbusCoilOutput = 25,      // a coil-output channel
  kCmdModbusInputRegister = 26,   // an input-register channel
  kCmdModbusOutputRegister = 27,  // an output-register channel
  kCmdModbusInputLatchLow = 30,
  kCmdModbusInputLatchHigh = 31,
  kCmdModbusOutputLatchLow = 32,
  kCmdModbusOutputLatchHigh = 33,
  kCmdModbusInputCounter = 34,
  kCmdModbusCounter = 35,
  kCmdModbusConfigCoil = 36,  // the configuration coil
  kCmdNone = 37,              // none, or past the end of a list
};
constexpr int kCommandNone = kCmdNone;

// Slots 0 to 24 hold "Analog Input" ... "End Command"; slots 25 to 36 are empty.
inline constexpr char CommandNameTable[kCommandCount][kCommandNameSize] = {
    "Analog Input",   "Analog Output",  "Digital Input",   "Digital Output",  "Bit Input",
    "Bit Output",     "DI Counter",     "Counter",         "Counter Status",  "Alarm Mode",
    "Alarm Low",      "Alarm High",     "Alarm Output",    "Alarm BitOut",    "CntAlarm Limit",
    "CntAlarm Mode0", "CntAlarm Mode1", "CntAlarm Output", "CntAlarm BitOut", "CntAlarm Mode",
    "LatchLow DI",    "LatchLow BitIn", "LatchHigh DI",    "LatchHigh BitIn", "End Command",
    // 25 to 36: the commands of Modbus I/O modules have no names.
};

namespace command_table {
// Each named command with the text of its slot: the enumerators and the table stay in step.
struct Named {
  CommandIndex index;
  std::string_view name;
};
inline constexpr Named kNamed[] = {
    {kCmdAnalogInput, "Analog Input"},
    {kCmdAnalogOutput, "Analog Output"},
    {kCmdDigitalInput, "Digital Input"},
    {kCmdDigitalOutput, "Digital Output"},
    {kCmdBitInput, "Bit Input"},
    {kCmdBitOutput, "Bit Output"},
    {kCmdDiCounter, "DI Counter"},
    {kCmdCounter, "Counter"},
    {kCmdCounterStatus, "Counter Status"},
    {kCmdAlarmMode, "Alarm Mode"},
    {kCmdAlarmLow, "Alarm Low"},
    {kCmdAlarmHigh, "Alarm High"},
    {kCmdAlarmOutput, "Alarm Output"},
    {kCmdAlarmBitOut, "Alarm BitOut"},
    {kCmdCntAlarmLimit, "CntAlarm Limit"},
    {kCmdCntAlarmMode0, "CntAlarm Mode0"},
    {kCmdCntAlarmMode1, "CntAlarm Mode1"},
    {kCmdCntAlarmOutput, "CntAlarm Output"},
    {kCmdCntAlarmBitOut, "CntAlarm BitOut"},
    {kCmdCntAlarmMode, "CntAlarm Mode"},
    {kCmdLatchLowDi, "LatchLow DI"},
    {kCmdLatchLowBitIn, "LatchLow BitIn"},
    {kCmdLatchHighDi, "LatchHigh DI"},
    {kCmdLatchHighBitIn, "LatchHigh BitIn"},
    {kCmdEndCommand, "End Command"},
};
constexpr bool MatchesTable() {
  if (std::size(kNamed) != size_t(kNamedCommandCount)) return false;
  for (size_t i = 0; i < std::size(kNamed); ++i)
    if (kNamed[i].index != int(i) || kNamed[i].name != std::string_view(CommandNameTable[i]))
      return false;
  for (int i = kNamedCommandCount; i < kCommandCount; ++i)
    if (CommandNameTable[i][0] != '\0') return false;
  return true;
}
}  // namespace command_table
static_assert(command_table::MatchesTable(),
              "CommandIndex and CommandNameTable must name the same slots");
static_assert(kCmdModbusConfigCoil + 1 == kCommandCount && kCmdNone == kCommandCount);

// The first slot whose name equals name (case-sensitive): the empty name gives 25, a name
// found nowhere gives 37.
int FindCommandIndex(std::string_view name);
// The name of a command index: empty for 25 to 36 and for anything out of range.
std::string_view CommandName(int commandIndex);

// The scaling settings of one tag.
class OAnalogData {
 public:
  OAnalogData() = default;
  OAnalogData(const OAnalogData &) = default;
  OAnalogData &operator=(const OAnalogData &) = default;
  virtual ~OAnalogData() = default;

  // Converts the double of a VT_R8 VARIANT in place, linear or square root. Returns 1, or 0
  // (v unchanged) when v is no VT_R8 or the result is not a finite number (raw low equal to
  // raw high, square root of a value below raw low).
  int Scale(VARIANT &v) const;

  double m_reserved = 0;  // stored and copied, read by nothing
  double m_engLow = 0;
  double m_engHigh = 10.0;
  double m_rawLow = 0;
  double m_rawHigh = 1000.0;
  std::string m_units;
  double m_deadband = 0;  // percent of the engineering range
  double m_logDeadband = 0;
  WORD m_squareRoot = 0;  // 0 linear, otherwise square root
};

// A tag. Value, quality and timestamp are guarded by the tag-value lock; names and tree
// membership by the configuration-tree lock (both held by callers).
class OTag {
 public:
  OTag();
  OTag(const OTag &) = delete;
  // Copies name, description, requested type, enabled flag, timestamp, scaling flag, a new
  // copy of the scaling settings and the value; not quality, parent or reference count.
  OTag &operator=(const OTag &other);
  virtual ~OTag();

  // Count this reference here and in every group up to the nearest device. The result is
  // the parent's (the tag's own count when it has no parent).
  virtual LONG AddRef();
  virtual LONG Release();

  // Stores a value read from a device. With scaling off, or a requested type of VT_BOOL,
  // the value becomes a copy of v; otherwise VT_R8 of v scaled. Returns 1, or 0 (value
  // unchanged) when v cannot be converted to a number or the scaling gives no finite
  // number: the caller then marks the tag bad.
  int SetValue(const VARIANT &v);

  std::string m_name;                  // [tree]
  std::string m_description;           // [values]
  VARTYPE m_requestedType = VT_EMPTY;  // [values]
  VARIANT m_value;                     // [values]
  LONG m_enabled = 1;                  // [values] 0 leaves the tag out of simulation
  FILETIME m_timestamp{0, 0};          // [values]
  WORD m_quality = kTagQualityNew;     // [values]
  LONG m_scaling = 0;                  // [values] 1 routes every stored value through m_pAnalog
  OAnalogData *m_pAnalog;              // [values] owned
  OTagGroup *m_parent = nullptr;       // [tree]
  volatile LONG m_refCount = 0;        // [atomic]
};

// The tag class of every tag list, of the clipboard and of the file.
class ORS485Tag : public OTag {
 public:
  ORS485Tag() = default;
  ORS485Tag(const ORS485Tag &) = delete;
  ORS485Tag &operator=(const ORS485Tag &other);
  ~ORS485Tag() override = default;

  // Six digits: prefix 1, 0, 3 or 4 of the area and the one-based address ("400001");
  // longer when the address makes it so ("165536"); empty for an area outside 0 to 3.
  std::string FormatModbusReference() const;
  // The channel in decimal, or empty for the commands that address a whole module.
  std::string FormatChannelText() const;
  // "Coil Input", "Coil Output", or "Reg Input"/"Reg Output" with the suffix of the current
  // value's type ("[Short]", "[Long]", "[Float]", "[Word]", "[DWord]"); otherwise empty.
  std::string GetModbusKindName() const;

  // The tag's settings: [values].
  WORD m_tagId = 0;
  ModbusArea m_area = AreaRegisterInput;
  WORD m_address = 0;  // zero-based
  std::string m_commandName;
  LONG m_commandIndex = kCommandNone;
  SHORT m_simSignal = 0;  // 0 sine, 1 ramp, 2 random
  LONG m_channel = 0;     // channel or bit
  TagKind m_kind = TagKindIoModule;
  LONG m_aoMode = 0;  // analog output: 0 voltage, 1 current; not stored
};

// The tag made for an item ID that names no configured tag. It stands in no list and
// deletes itself in the Release that brings its count to 0.
class OTransientTag : public ORS485Tag {
 public:
  OTransientTag() = default;
  ~OTransientTag() override = default;
  LONG Release() override;
};
