// Driver of the analog input card Q-5493HW.
#include "vex_q5493HW.h"

#include <tarnsdk/tarnsdk.h>

#include <cstring>

#include "serial_eeprom.h"

namespace {

// Reads an analog input card: selects a channel and range, starts a conversion, polls for its end
// and corrects the result with gain and offset words from the card's EEPROM. The exports validate
// their slot through one check that also confirms the card's identification and records the error
// code, or 0 on success. Initialisation has to come before the two reading calls, which are
// refused until the slot is marked calibrated. The per-slot table also keeps the jumper state,
// which sets the channel limit, and the last selection, which lets repeated reads skip the select
// step. It has no lock, so calls on one slot must not overlap.
constexpr int kSlots = 8;
constexpr int kRanges = 5;
constexpr uint8_t kCardId = 3;
constexpr int kReadyPolls = 1000;

// Register offsets from the slot's base port.
constexpr uint32_t kControl = 0;  // read: identification
// Offsets 1 to 3 mean one thing when written and another when read, so a written value cannot be
// read back from them.
constexpr uint32_t kSelect = 1;   // read: result low byte
constexpr uint32_t kLedLow = 2;   // read: result high byte
constexpr uint32_t kLedHigh = 3;  // read: status
constexpr uint32_t kResultLow = 1;
constexpr uint32_t kResultHigh = 2;
constexpr uint32_t kStatus = 3;

constexpr uint8_t kStatusJumper = 0x01;
constexpr uint8_t kStatusEepromOut = 0x40;
constexpr uint8_t kStatusReady = 0x80;
constexpr uint8_t kStartConversion = 0x80;

// Select code and value per count of each range.
constexpr int kSelectCode[kRanges] = {0, 1, 2, 3, 2};
// Ranges 2 and 4 share select code 2 and differ in scale and calibration words: 16384 counts are
// 1.25 in range 2 and 10 in range 4.
constexpr float kPerCount[kRanges] = {10.0f / 32768, 5.0f / 32768, 2.5f / 32768, 1.25f / 32768,
                                      20.0f / 32768};

// EEPROM logical words of each range's gain and offset.
constexpr int kGainWord[kRanges] = {0, 1, 2, 3, 4};
constexpr int kOffsetWord[kRanges] = {5, 6, 7, 8, 9};

struct SlotTables {
  int jumper = 0;
  uint32_t gain[kRanges] = {};
  int16_t offset[kRanges] = {};
  bool calibrated = false;
  // No valid channel or range equals -1, so the first conversion on a slot does the full select
  // step.
  int selectedChannel = -1;
  int selectedRange = -1;
  uint8_t eepromShadow = 0;
};

SlotTables g_slot[kSlots];

uint32_t Base(int slot) { return 2048u * uint32_t(slot + 4); }

bool Fail(uint32_t code) {
  TarnSDK_RecordError(code);
  return false;
}

// The argument check every export begins with; the first failing test decides. Reads nothing
// but the identification port and writes nothing.
bool Check(int slot, int channel, int range, int mode, bool needCalibration = false) {
  // The slot test comes first because the tests below use the slot to form a port address and to
  // index the table.
  if (slot < 0 || slot >= kSlots || slot > TarnSDK_GetMaxSlot()) return Fail(VEX_Q5493HW_ERR_SLOT);
  if (_vex_inp(Base(slot) + kControl) != kCardId) return Fail(VEX_Q5493HW_ERR_NO_CARD);
  // The limit follows the jumper state last stored by initialisation or by the jumper call, not a
  // fresh read of the card.
  const int maxChannel = g_slot[slot].jumper == 1 ? 15 : 7;
  if (channel < 0 || channel > maxChannel) return Fail(VEX_Q5493HW_ERR_CHANNEL);
  if (range < 0 || range >= kRanges) return Fail(VEX_Q5493HW_ERR_RANGE);
  if (mode < 0 || mode > 1) return Fail(VEX_Q5493HW_ERR_MODE);
  if (needCalibration && !g_slot[slot].calibrated) return Fail(VEX_Q5493HW_ERR_NOT_CALIBRATED);
  TarnSDK_RecordError(0);
  return true;
}

cards::EepromBus Eeprom(int slot) {
  return cards::EepromBus{Base(slot) + kControl, Base(slot) + kStatus, kStatusEepromOut};
}

// Selects, converts and calibrates; false (with the error recorded) when the card never
// reports the conversion ready.
bool Convert(int slot, int channel, int range, int *calibrated) {
  SlotTables &t = g_slot[slot];
  const uint32_t base = Base(slot);
  // A repeated read of the same channel and range skips the select write and its delay. Code that
  // writes the select port elsewhere must reset these two fields, or the next read would convert
  // the wrong input.
  if (channel != t.selectedChannel || range != t.selectedRange) {
    t.selectedChannel = channel;
    t.selectedRange = range;
    const int code = kSelectCode[range];
    // Bits 0-2 hold the channel within its bank of eight, bits 3-4 the range code and bit 7 the
    // upper bank. In range 2, channel 3 gives 0x13 and channel 11 gives 0x93.
    const uint32_t select =
        channel < 8 ? uint32_t(channel + 8 * code) : uint32_t((channel - 8) + 8 * code + 0x80);
    _vex_outp(base + kSelect, select);
    _vex_outp(base + kControl, 0);
    _vex_us_delay(10);
  }

  _vex_outp(base + kControl, kStartConversion);
  _vex_outp(base + kControl, 0);
  bool ready = false;
  // The limit counts polls, not time; the loop ends at the first poll with the ready bit set.
  for (int i = 0; i < kReadyPolls && !ready; ++i)
    ready = (_vex_inp(base + kStatus) & kStatusReady) != 0;
  if (!ready) return Fail(VEX_Q5493HW_ERR_NOT_READY);

  const unsigned lo = _vex_inp(base + kResultLow);
  const unsigned hi = _vex_inp(base + kResultHigh);
  // The narrowing to 16 bits gives the sign: low 0x00 and high 0x80 make -32768.
  const int32_t raw = int16_t(uint16_t(lo + 256u * hi));
  // The shifts add up to 15, so a gain word of 32768 means a factor of one. Dropping two bits
  // first keeps the product within 32 bits even for gain 65535. Raw 12000 with gain 33000 gives
  // 3000 * 33000 >> 13 = 12084, and an offset of -4 makes it 12080.
  int32_t v = ((raw >> 2) * int32_t(t.gain[range])) >> 13;
  v += t.offset[range];
  // Keeps the corrected value in 16 bits, so that the hex call can narrow it to short without
  // loss.
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  *calibrated = v;
  return true;
}

}  // namespace

extern "C" {

uint8_t vex_q5493HW_Init(int slot) {
  // The calibration test is left off, as this call is what satisfies it.
  if (!Check(slot, 0, 0, 0)) return 0;
  SlotTables &t = g_slot[slot];
  const uint32_t base = Base(slot);
  t.jumper = _vex_inp(base + kStatus) & kStatusJumper;
  const cards::EepromBus bus = Eeprom(slot);
  for (int r = 0; r < kRanges; ++r) {
    uint16_t gain = 0, offset = 0;
    cards::ReadCalibrationWord(bus, t.eepromShadow, kGainWord[r], &gain);
    cards::ReadCalibrationWord(bus, t.eepromShadow, kOffsetWord[r], &offset);
    t.gain[r] = gain;
    t.offset[r] = int16_t(offset);
  }
  _vex_outp(base + kLedLow, 0);
  _vex_outp(base + kLedHigh, 0);
  t.calibrated = true;
  return 1;
}

uint8_t vex_q5493HW_ReadAI(int slot, int channel, int range, float *value) {
  // Tested before the card check, so a null pointer is reported without any port access.
  if (value == nullptr) return Fail(VEX_Q5493HW_ERR_NULL_POINTER);
  if (!Check(slot, channel, range, 0, true)) return 0;
  int v = 0;
  if (!Convert(slot, channel, range, &v)) return 0;
  *value = float(v) * kPerCount[range];
  return 1;
}

uint8_t vex_q5493HW_ReadAIHex(int slot, int channel, int range, short *value) {
  if (value == nullptr) return Fail(VEX_Q5493HW_ERR_NULL_POINTER);
  if (!Check(slot, channel, range, 0, true)) return 0;
  int v = 0;
  if (!Convert(slot, channel, range, &v)) return 0;
  *value = short(v);
  return 1;
}

uint8_t vex_q5493HW_GetFirmwareVersion(int slot, uint16_t *version) {
  if (version == nullptr) return Fail(VEX_Q5493HW_ERR_NULL_POINTER);
  // Works without initialisation: the version is read live from bits 1-5 of the status port, so
  // status 0x8B yields 5.
  if (!Check(slot, 0, 0, 0)) return 0;
  *version = uint16_t((_vex_inp(Base(slot) + kStatus) >> 1) & 0x1F);
  return 1;
}

uint8_t vex_q5493HW_GetSingleEndJumper(int slot, uint16_t *jumper) {
  if (jumper == nullptr) return Fail(VEX_Q5493HW_ERR_NULL_POINTER);
  if (!Check(slot, 0, 0, 0)) return 0;
  const int j = _vex_inp(Base(slot) + kStatus) & kStatusJumper;
  // Refreshes the stored state too, so the channel limit of later calls changes with it: 15 when
  // the jumper bit is set, 7 otherwise.
  g_slot[slot].jumper = j;
  *jumper = uint16_t(j);
  return 1;
}

uint8_t vex_q5493HW_ReadGainOffset_Info(int slot, int range, uint16_t *gain, uint16_t *offset) {
  if (gain == nullptr || offset == nullptr) return Fail(VEX_Q5493HW_ERR_NULL_POINTER);
  // Calibration is not required here; before initialisation both words come back as 0. A negative
  // offset is returned as its 16-bit pattern, -4 as 0xFFFC.
  if (!Check(slot, 0, range, 0)) return 0;
  *gain = uint16_t(g_slot[slot].gain[range] & 0xFFFFu);
  *offset = uint16_t(g_slot[slot].offset[range]);
  return 1;
}

uint8_t vex_q5493HW_SetLED(int slot, uint16_t pattern) {
  if (!Check(slot, 0, 0, 0)) return 0;
  _vex_outp(Base(slot) + kLedLow, pattern & 0xFFu);
  _vex_outp(Base(slot) + kLedHigh, (pattern >> 8) & 0xFFu);
  return 1;
}

uint16_t vex_q5493HW_GetLibVersion(void) { return 0x1060; }

void vex_q5493HW_GetLibDate(char *buffer) {
  static const char kDate[] = "Sep 10 2009";
  if (buffer == nullptr) {
    TarnSDK_RecordError(VEX_Q5493HW_ERR_NULL_POINTER);
    return;
  }
  std::memcpy(buffer, kDate, sizeof kDate);
}

}  // extern "C"
