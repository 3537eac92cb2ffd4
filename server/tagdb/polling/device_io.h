// Device read and write: the helpers behind ODevice::ReadTags and ODevice::WriteTag, the
// cutting of Modbus tag lists into block requests, register decoding, write requests and
// the simulation of tag values.
#pragma once
#include <cstddef>
#include <vector>

#include "com/oleauto.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "tagdb/polling/device_values.h"
#include "win32/types.h"

class CModbusMessage;

// The Modbus limits of one read request.
constexpr int kModbusMaxReadBits = 2000;
constexpr int kModbusMaxReadRegisters = 125;
// Neighbouring tags at most this many addresses apart are read in one block.
constexpr int kModbusBlockGap = 24;

// One block read: tags [first, end) of the Modbus tag sequence it was cut from.
struct ModbusBlock {
  size_t first = 0;
  size_t end = 0;
  int area = 0;
  WORD address = 0;
  WORD count = 0;
};

// What block cutting needs of a tag.
struct ModbusTagKey {
  int area = 0;
  WORD address = 0;
  VARTYPE type = VT_EMPTY;
};

// A Modbus tag of a scan list and what block cutting and decoding need of it, copied under
// g_tagValueLock.
struct ModbusTagSnapshot {
  ORS485Tag *tag = nullptr;
  ModbusTagKey key;
};

// ODevice::ReadTags of list. snapshot, when given, holds the tags to read of a Modbus device
// in scan order, copied under g_tagValueLock by the caller; a Modbus read then takes them from
// it instead of from list. Called without g_tagValueLock held.
int ReadDeviceTags(ODevice *dev, OTagList &list, const std::vector<ModbusTagSnapshot> *snapshot);

// True when a tag takes two registers (a 32-bit requested type in a register area).
bool IsWideRegisterTag(const ORS485Tag &tag);
bool IsWideRegisterTag(const ModbusTagKey &key);

// Cuts tags (Modbus-addressed tags in (area, address) order) into blocks: a block takes the
// following tags while each lies at most 24 addresses after the one before, fewer than the
// area's block limit after the block's first tag, and in the same area. The count covers
// the block's addresses, plus one register when the extra-register flag is set or the last
// tag is 32 bits wide. Counts stay within 1 and the Modbus limits (a wide last tag that
// would pass the limit starts the next block), and within the 16-bit address space; a tag
// out of order or in an area outside 0 to 3 gets a block of its own, with count 0 for the
// bad area (nothing is sent for it).
std::vector<ModbusBlock> CutModbusBlocks(const std::vector<ModbusTagKey> &tags, LONG coilBlockLimit,
                                         LONG registerBlockLimit, bool extraRegister);
// The same over tags (their area, address and requested type).
std::vector<ModbusBlock> CutModbusBlocks(const std::vector<ORS485Tag *> &tags, LONG coilBlockLimit,
                                         LONG registerBlockLimit, bool extraRegister);

// Decodes a register value from the register at the tag's offset (first) and the one after
// (second), by requested type: VT_I4, VT_UI4, VT_R4 take both, the first as the low word
// (with wordSwap, as the high word); VT_I2 and VT_UI2 take first. False for other types.
bool DecodeRegisterValue(WORD first, WORD second, VARTYPE type, bool wordSwap, VARIANT *out);

// The value a Modbus write sends, from what the caller stored into the tag: converted to
// the requested type (a VT_R8 further to VT_R4); with scaling on (and a type other than
// VT_BOOL) first taken back to raw units through the inverse of the scaling and rounded
// for integer types. False when it cannot be converted or does not fit the type.
bool ModbusWriteValue(const ORS485Tag &tag, const VARIANT &value, VARIANT *out);

// The request body after the slave id for writing value (already a ModbusWriteValue) to a
// tag of area: FC5 for area 1, FC16 with two registers for 32-bit types in area 3, FC6 for
// other types in area 3. False (nothing to send) for the input areas and unknown areas.
bool BuildModbusWriteBody(int area, WORD address, const VARIANT &value, bool wordSwap,
                          std::vector<BYTE> *body);

// A finished write request in the device's framing: slave id and body (TCP: with a header
// whose length the transaction fills in). The caller deletes it.
CModbusMessage *BuildModbusWriteRequest(int protocolVariant, BYTE slaveId,
                                        const std::vector<BYTE> &body);

// Simulation of a list of tags at tick count tick (milliseconds): every tag good; enabled
// tags other than analog and digital outputs get the next value of their signal (0 sine,
// 1 ramp, 2 random) and a new timestamp. Takes g_tagValueLock for the whole list.
void SimulateTags(OTagList &list, DWORD tick);
// As above at the current tick count.
void SimulateTags(OTagList &list);
