// Reader of the 64-word, 16-bit serial EEPROM that holds the calibration words of the analog
// backplane cards. The EEPROM's chip select, clock and data-in lines are bits of a card's
// control register; its data-out line is one bit of a status register that differs per card.
#pragma once
#include <cstdint>

namespace cards {

// Control-register lines of the EEPROM.
constexpr uint8_t kEepromChipSelect = 0x02;
constexpr uint8_t kEepromClock = 0x04;
constexpr uint8_t kEepromDataIn = 0x08;

struct EepromBus {
  uint32_t controlPort;  // written with the line states
  uint32_t dataOutPort;  // read for the data-out line
  uint8_t dataOutMask;   // the data-out bit of dataOutPort
};

// Reads the word at address 0-63 with the READ instruction (start bit, opcode 1 0, six address
// bits, most significant first; one dummy clock; sixteen data bits, most significant first).
// shadow is the caller's copy of the control register's line states, updated by every write.
// Returns 0 with *word set, or -1 (nothing read, nothing written) for any other address or a
// null word pointer.
int ReadEepromWord(const EepromBus &bus, uint8_t &shadow, int address, uint16_t *word);

// The calibration words are stored bit-reversed at bit-reversed addresses.
constexpr uint16_t Reverse16(uint16_t w) {
  uint16_t r = 0;
  for (int i = 0; i < 16; ++i)
    if (w & (1u << i)) r |= uint16_t(1u << (15 - i));
  return r;
}
constexpr int EepromAddressOfWord(int logical) {
  int r = 0;
  for (int i = 0; i < 6; ++i)
    if (logical & (1 << i)) r |= 1 << (5 - i);
  return r;
}

// Reads logical calibration word `logical` (0-63): the word at its reversed address, reversed.
int ReadCalibrationWord(const EepromBus &bus, uint8_t &shadow, int logical, uint16_t *word);

}  // namespace cards
