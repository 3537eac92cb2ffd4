// Emulator of the Kolbus master card Q-5936W (kind "5936").
//
// Registers (offset from the slot's base port):
//   0 read: identification (0x20)
//   2, 4 read: input group status of port 0, port 1 (bit g: input group g is received)
//   0x20 + 0x10 * port + 2 * group, and the next offset: low and high byte of a group. Writing
//     sets the output group's byte; reading gives the input group's byte. Reading the low byte
//     takes the input group's next word; the high byte belongs to that word.
// An input group gives a constant word or a scripted sequence of words (one per low-byte read;
// after the last the sequence starts again, or stays on its last word).
// Backplane-file parameter: id (0-255); with any other setting no card is made.
#pragma once
#include "card_emulator_base.h"

namespace tarnsim {

class Q5936Emulator : public LoggingEmulator {
 public:
  static constexpr int kPorts = 2;
  static constexpr int kGroups = 8;

  Q5936Emulator() = default;
  explicit Q5936Emulator(const EmulatorParams &p) { id_ = uint8_t(ParamNumber(p, "id", id_)); }

  int SlotType() const override { return 1; }
  std::string ModuleName() const override { return "5936"; }

  static constexpr uint32_t GroupOffset(int port, int group) {
    return 0x20u + 0x10u * uint32_t(port) + 2u * uint32_t(group);
  }

  // --- test API ---
  void SetId(uint8_t id) {
    Locked([&] { id_ = id; });
  }
  void SetStatus(int port, uint8_t bits) {
    Locked([&] { status_[port & 1] = bits; });
  }
  void SetInputWord(int port, int group, uint16_t w) { SetInputSequence(port, group, {w}, false); }
  void SetInputSequence(int port, int group, std::vector<uint16_t> words, bool loop) {
    Locked([&] {
      Input &in = input_[port & 1][group & 7];
      in.words = std::move(words);
      in.loop = loop;
      in.next = 0;
    });
  }
  // Low-byte reads of an input group (one per word read).
  int64_t WordReads(int port, int group) const {
    return Locked([&] { return int64_t(input_[port & 1][group & 7].reads); });
  }
  // The output group as last written (low and high byte).
  uint16_t OutputWord(int port, int group) const {
    return Locked([&] {
      return uint16_t(output_[port & 1][group & 7][0] | output_[port & 1][group & 7][1] << 8);
    });
  }

 protected:
  uint8_t Read(uint32_t offset) override {
    if (offset == 0) return id_;
    if (offset == 2) return status_[0];
    if (offset == 4) return status_[1];
    if (offset >= 0x20 && offset < 0x40) {
      const int port = int(offset - 0x20) / 0x10, group = int(offset & 0x0F) / 2;
      Input &in = input_[port][group];
      if ((offset & 1) == 0) {
        ++in.reads;
        if (!in.words.empty()) {
          in.current = in.words[in.next];
          if (in.next + 1 < in.words.size())
            ++in.next;
          else if (in.loop)
            in.next = 0;
        }
        return uint8_t(in.current & 0xFF);
      }
      return uint8_t(in.current >> 8);
    }
    return 0;
  }
  void Write(uint32_t offset, uint8_t value) override {
    if (offset >= 0x20 && offset < 0x40) {
      const int port = int(offset - 0x20) / 0x10, group = int(offset & 0x0F) / 2;
      output_[port][group][offset & 1] = value;
    }
  }

 private:
  struct Input {
    std::vector<uint16_t> words;
    bool loop = false;
    size_t next = 0;
    uint16_t current = 0;
    uint64_t reads = 0;
  };

  uint8_t id_ = 0x20;
  uint8_t status_[kPorts] = {};
  Input input_[kPorts][kGroups];
  uint8_t output_[kPorts][kGroups][2] = {};
};

}  // namespace tarnsim
