// Emulator of the analog output card Q-5462W (kind "5462").
//
// Registers (offset from the slot's base port):
//   0 write: EEPROM lines (chip select 0x02, clock 0x04, data in 0x08); the card's
//     initialisation ends with 0 then 0xFF
//   1 read: bit 6 EEPROM data out; write: output code bits 0-7 (latched)
//   2 write: output code bits 8-13 in bits 0-5 and the channel in bits 6-7; completes the
//     code of that channel
// Each channel keeps its current code (0x2000, mid-scale, at power-up) and the history of the
// codes written to it (the newest kEmulatorHistoryLimit).
// Backplane-file parameter: eepromN (N 0-63: the raw word at address N); with any other
// setting no card is made.
#pragma once
#include "card_emulator_base.h"

namespace tarnsim {

class Q5462Emulator : public LoggingEmulator {
 public:
  static constexpr int kChannels = 4;
  static constexpr uint16_t kPowerUpCode = 0x2000;

  Q5462Emulator() {
    // A calibrated card: full 14-bit span for +/-10 V and for 0-20 mA.
    for (int c = 0; c < kChannels; ++c) {
      eeprom_.SetLogicalWord(60 + c, 0x3FFF);  // +10 V
      eeprom_.SetLogicalWord(56 + c, 0);       // -10 V
      eeprom_.SetLogicalWord(52 + c, 0x3FFF);  // 20 mA
      eeprom_.SetLogicalWord(48 + c, 0);       // 0 mA
    }
    for (uint16_t &c : code_) c = kPowerUpCode;
  }
  explicit Q5462Emulator(const EmulatorParams &p) : Q5462Emulator() {
    for (int a = 0; a < 64; ++a) {
      const long w = ParamNumber(p, "eeprom" + std::to_string(a), -1);
      if (w >= 0) eeprom_.SetWord(a, uint16_t(w));
    }
  }

  int SlotType() const override { return 1; }
  std::string ModuleName() const override { return "5462"; }

  // --- test API ---
  void SetEepromWord(int address, uint16_t w) {
    Locked([&] { eeprom_.SetWord(address, w); });
  }
  void SetCalibrationWord(int logical, uint16_t w) {
    Locked([&] { eeprom_.SetLogicalWord(logical, w); });
  }
  std::vector<int> EepromReads() const {
    return Locked([&] { return eeprom_.ReadHistory(); });
  }
  uint16_t Code(int channel) const {
    return Locked([&] { return code_[channel & 3]; });
  }
  std::vector<uint16_t> CodeHistory(int channel) const {
    return Locked([&] {
      return std::vector<uint16_t>(history_[channel & 3].begin(), history_[channel & 3].end());
    });
  }
  void ClearHistory() {
    Locked([&] {
      for (auto &h : history_) h.clear();
    });
  }

 protected:
  uint8_t Read(uint32_t offset) override {
    if (offset == 1) return eeprom_.DataOut() ? 0x40 : 0x00;
    return 0xFF;
  }
  void Write(uint32_t offset, uint8_t value) override {
    switch (offset) {
      case 0:
        eeprom_.SetLines(value & 0x02, value & 0x04, value & 0x08);
        break;
      case 1:
        low_ = value;
        break;
      case 2: {
        const int channel = value >> 6;
        const uint16_t code = uint16_t(low_ | (value & 0x3F) << 8);
        code_[channel] = code;
        AppendBounded(history_[channel], code, kEmulatorHistoryLimit);
        break;
      }
      default:
        break;
    }
  }

 private:
  SerialEepromModel eeprom_;
  uint8_t low_ = 0;
  uint16_t code_[kChannels] = {};
  std::deque<uint16_t> history_[kChannels];
};

}  // namespace tarnsim
