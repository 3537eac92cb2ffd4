// Emulator of the analog input card Q-5493HW (kind "5493").
//
// Registers (offset from the slot's base port):
//   0 read: identification (3); write: control (0x80 starts a conversion; EEPROM lines chip
//     select 0x02, clock 0x04, data in 0x08)
//   1 read: result low byte; write: channel and range select (bits 0-2 channel, bits 3-4 the
//     select code, bit 7 the upper bank of channels 8-15)
//   2 read: result high byte; write: LED pattern low byte
//   3 read: bit 0 jumper, bits 1-5 firmware version, bit 6 EEPROM data out, bit 7 conversion
//     ready; write: LED pattern high byte
// A conversion latches the result set for the selected channel and select code; its ready bit
// comes after a number of status reads that tests choose, or never.
// Backplane-file parameters: id (0-255), jumper (0-1), firmware (0-31) and eepromN (N 0-63:
// the raw word at address N); with any other setting no card is made.
#pragma once
#include <optional>

#include "card_emulator_base.h"

namespace tarnsim {

class Q5493Emulator : public LoggingEmulator {
 public:
  static constexpr int kChannels = 16;
  static constexpr int kSelectCodes = 4;

  Q5493Emulator() {
    // A calibrated card: unit gain (0x8000) and no offset for every range.
    for (int r = 0; r < 5; ++r) {
      eeprom_.SetLogicalWord(r, 0x8000);
      eeprom_.SetLogicalWord(5 + r, 0);
    }
  }
  explicit Q5493Emulator(const EmulatorParams &p) : Q5493Emulator() {
    id_ = uint8_t(ParamNumber(p, "id", id_));
    jumper_ = ParamNumber(p, "jumper", 0) != 0;
    firmware_ = uint8_t(ParamNumber(p, "firmware", firmware_) & 0x1F);
    for (int a = 0; a < 64; ++a) {
      const long w = ParamNumber(p, "eeprom" + std::to_string(a), -1);
      if (w >= 0) eeprom_.SetWord(a, uint16_t(w));
    }
  }

  int SlotType() const override { return 1; }
  std::string ModuleName() const override { return "5493H"; }

  // --- test API ---
  void SetId(uint8_t id) {
    Locked([&] { id_ = id; });
  }
  void SetJumper(bool singleEnded) {
    Locked([&] { jumper_ = singleEnded; });
  }
  void SetFirmware(uint8_t version) {
    Locked([&] { firmware_ = version & 0x1F; });
  }
  // The raw conversion result of a channel (0-15) for a select code (0-3).
  void SetResult(int channel, int selectCode, int16_t raw) {
    Locked([&] { result_[channel & 15][selectCode & 3] = raw; });
  }
  // Status reads after a conversion start before the ready bit shows; nullopt: never.
  void SetReadyDelay(std::optional<int> reads) {
    Locked([&] { readyDelay_ = reads; });
  }
  void SetEepromWord(int address, uint16_t w) {
    Locked([&] { eeprom_.SetWord(address, w); });
  }
  void SetCalibrationWord(int logical, uint16_t w) {
    Locked([&] { eeprom_.SetLogicalWord(logical, w); });
  }
  std::vector<int> EepromReads() const {
    return Locked([&] { return eeprom_.ReadHistory(); });
  }
  uint8_t SelectRegister() const {
    return Locked([&] { return select_; });
  }
  uint16_t Leds() const {
    return Locked([&] { return uint16_t(ledLow_ | ledHigh_ << 8); });
  }
  int64_t Conversions() const {
    return Locked([&] { return int64_t(conversions_); });
  }

 protected:
  uint8_t Read(uint32_t offset) override {
    switch (offset) {
      case 0:
        return id_;
      case 1:
        return uint8_t(uint16_t(latched_) & 0xFF);
      case 2:
        return uint8_t(uint16_t(latched_) >> 8);
      case 3: {
        if (converting_ && readyDelay_ && pollsSinceStart_++ >= *readyDelay_) converting_ = false;
        uint8_t v = uint8_t((jumper_ ? 1 : 0) | (firmware_ << 1));
        if (eeprom_.DataOut()) v |= 0x40;
        if (!converting_) v |= 0x80;
        return v;
      }
      default:
        return 0xFF;
    }
  }
  void Write(uint32_t offset, uint8_t value) override {
    switch (offset) {
      case 0: {
        const bool start = (value & 0x80) && !(control_ & 0x80);
        control_ = value;
        eeprom_.SetLines(value & 0x02, value & 0x04, value & 0x08);
        if (start) {
          const int channel = (select_ & 7) + ((select_ & 0x80) ? 8 : 0);
          latched_ = result_[channel][(select_ >> 3) & 3];
          converting_ = true;
          pollsSinceStart_ = 0;
          ++conversions_;
        }
        break;
      }
      case 1:
        select_ = value;
        break;
      case 2:
        ledLow_ = value;
        break;
      case 3:
        ledHigh_ = value;
        break;
      default:
        break;
    }
  }

 private:
  uint8_t id_ = 3;
  bool jumper_ = false;
  uint8_t firmware_ = 5;
  int16_t result_[kChannels][kSelectCodes] = {};
  std::optional<int> readyDelay_ = 0;
  SerialEepromModel eeprom_;
  uint8_t control_ = 0, select_ = 0, ledLow_ = 0, ledHigh_ = 0;
  int16_t latched_ = 0;
  bool converting_ = false;
  int pollsSinceStart_ = 0;
  uint64_t conversions_ = 0;
};

}  // namespace tarnsim
