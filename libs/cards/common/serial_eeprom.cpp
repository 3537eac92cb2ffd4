/*
 * Reads calibration words by toggling the EEPROM's lines one port write at a time.
 * ReadCalibrationWord turns a logical index into a stored address and reverses the bits
 * ReadEepromWord clocks in. Each line change goes through SetLine, which updates the caller's
 * shadow before writing it, and no lock is taken here, so callers must keep reads on one card
 * apart.
 */
#include "serial_eeprom.h"

#include <tarnsdk/tarnsdk.h>

namespace cards {
namespace {

void SetLine(const EepromBus &bus, uint8_t &shadow, uint8_t line, bool on) {
  if (on)
    shadow = uint8_t(shadow | line);
  else
    shadow = uint8_t(shadow & ~line);
  _vex_outp(bus.controlPort, shadow);
}

}  // namespace

int ReadEepromWord(const EepromBus &bus, uint8_t &shadow, int address, uint16_t *word) {
  if (address < 0 || address > 63 || word == nullptr) return -1;

  // Start bit.
  shadow = 0;
  SetLine(bus, shadow, kEepromDataIn, true);
  SetLine(bus, shadow, kEepromChipSelect, true);
  SetLine(bus, shadow, kEepromClock, true);
  SetLine(bus, shadow, kEepromClock, false);

  // Opcode 1 0 and the six address bits.
  shadow = 0x0F;
  // 0x80 puts the opcode above the address: address 5 gives 0x85, sent as 1000 0101.
  const unsigned instruction = unsigned(address) | 0x80u;
  for (int bit = 7; bit >= 0; --bit) {
    SetLine(bus, shadow, kEepromClock, false);
    // Data changes while the clock is low, so it is settled before the rising edge.
    SetLine(bus, shadow, kEepromDataIn, (instruction >> bit) & 1u);
    SetLine(bus, shadow, kEepromClock, true);
  }

  // Dummy bit.
  SetLine(bus, shadow, kEepromDataIn, false);
  SetLine(bus, shadow, kEepromClock, false);
  SetLine(bus, shadow, kEepromClock, true);
  SetLine(bus, shadow, kEepromClock, false);

  // Sixteen data bits, most significant first.
  shadow = 0x0F;
  uint16_t value = 0;
  for (int i = 0; i < 16; ++i) {
    SetLine(bus, shadow, kEepromClock, false);
    value = uint16_t(value << 1);
    if (_vex_inp(bus.dataOutPort) & bus.dataOutMask) value = uint16_t(value | 1u);
    SetLine(bus, shadow, kEepromClock, true);
  }

  SetLine(bus, shadow, kEepromClock, false);
  // Leaves shadow at 0x09.
  SetLine(bus, shadow, kEepromChipSelect, false);
  *word = value;
  return 0;
}

int ReadCalibrationWord(const EepromBus &bus, uint8_t &shadow, int logical, uint16_t *word) {
  if (logical < 0 || logical > 63 || word == nullptr) return -1;
  uint16_t raw = 0;
  // Logical word 1 is read from address 32, and a raw 0x0001 becomes 0x8000.
  if (ReadEepromWord(bus, shadow, EepromAddressOfWord(logical), &raw) != 0) return -1;
  *word = Reverse16(raw);
  return 0;
}

}  // namespace cards
