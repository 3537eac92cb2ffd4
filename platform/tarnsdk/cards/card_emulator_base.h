// Pieces shared by the backplane card emulators: an access log of every register read and
// write, and the model of the 64-word, 16-bit serial EEPROM that holds calibration words.
// Header-only so that tests use the same classes as the SDK library that runs them.
#pragma once
#include <tarnsdk/tarnsdk_sim.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnsim {

// The emulators also run under a long-lived server: their records keep only the newest
// entries, the oldest dropped first.
constexpr size_t kAccessLogLimit = size_t(1) << 16;
constexpr size_t kEmulatorHistoryLimit = 4096;

// Appends to a bounded record, dropping the oldest entry beyond limit.
template <class T>
void AppendBounded(std::deque<T> &record, T entry, size_t limit) {
  record.push_back(std::move(entry));
  while (record.size() > limit) record.pop_front();
}

struct PortAccess {
  bool write;
  uint32_t offset;
  uint8_t value;  // the byte written or read
  bool operator==(const PortAccess &) const = default;
};

// A slot emulator that logs every access (the newest kAccessLogLimit). Subclasses implement
// Read and Write, called with the emulator's mutex held; the test API of a subclass takes the same mutex.
class LoggingEmulator : public SlotEmulator {
 public:
  uint8_t In(uint32_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t v = Read(offset);
    AppendBounded(log_, PortAccess{false, offset, v}, kAccessLogLimit);
    return v;
  }
  void Out(uint32_t offset, uint8_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    AppendBounded(log_, PortAccess{true, offset, value}, kAccessLogLimit);
    Write(offset, value);
  }

  std::vector<PortAccess> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<PortAccess>(log_.begin(), log_.end());
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }
  // The bytes written to one offset, oldest first.
  std::vector<uint8_t> WritesTo(uint32_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out;
    for (const PortAccess &a : log_)
      if (a.write && a.offset == offset) out.push_back(a.value);
    return out;
  }
  size_t ReadsOf(uint32_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PortAccess &a : log_) n += !a.write && a.offset == offset;
    return n;
  }
  size_t WriteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PortAccess &a : log_) n += a.write;
    return n;
  }

 protected:
  virtual uint8_t Read(uint32_t offset) = 0;
  virtual void Write(uint32_t offset, uint8_t value) = 0;
  // Runs f with the emulator's mutex held (for the test API of subclasses).
  template <class F>
  auto Locked(F f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }
  mutable std::mutex mutex_;

 private:
  std::deque<PortAccess> log_;
};

// A 64 x 16-bit serial EEPROM (Microwire, x16 organisation) that answers the READ
// instruction: with chip select high, a start bit 1, opcode 1 0 and six address bits
// (most significant first) are clocked in on rising clock edges; the chip then drives a
// dummy 0 and shifts out the sixteen data bits, most significant first, one per further
// rising edge. Chip select low resets it. Other instructions are ignored.
// While it drives no data the data-out line reads 1 (a pulled-up, undriven line).
class SerialEepromModel {
 public:
  SerialEepromModel() { words_.fill(0xFFFF); }

  uint16_t Word(int address) const { return words_[size_t(address) & 63]; }
  void SetWord(int address, uint16_t w) { words_[size_t(address) & 63] = w; }
  // Stores a calibration word the way the cards keep them: bit-reversed, at the bit-reversed
  // address of its logical number.
  void SetLogicalWord(int logical, uint16_t w) {
    SetWord(ReverseBits(unsigned(logical), 6), uint16_t(ReverseBits(w, 16)));
  }
  // Completed READ instructions, by address (the newest kEmulatorHistoryLimit).
  std::vector<int> ReadHistory() const { return std::vector<int>(reads_.begin(), reads_.end()); }

  void SetLines(bool cs, bool clock, bool dataIn) {
    if (!cs) {
      Reset();
      cs_ = false;
      clock_ = clock;
      return;
    }
    const bool rising = clock && !clock_ && cs_;
    cs_ = true;
    clock_ = clock;
    if (rising) Edge(dataIn);
  }
  bool DataOut() const {
    if (state_ == State::kDummy) return false;
    if (state_ == State::kData) return (Word(address_) >> (15 - bit_)) & 1u;
    return true;
  }

  static unsigned ReverseBits(unsigned v, int bits) {
    unsigned r = 0;
    for (int i = 0; i < bits; ++i)
      if (v & (1u << i)) r |= 1u << (bits - 1 - i);
    return r;
  }

 private:
  enum class State { kIdle, kCommand, kDummy, kData, kDone };

  void Reset() {
    state_ = State::kIdle;
    shift_ = 0;
    count_ = 0;
    bit_ = 0;
  }
  void Edge(bool dataIn) {
    switch (state_) {
      case State::kIdle:
        if (dataIn) {  // leading zeros before the start bit are ignored
          state_ = State::kCommand;
          shift_ = 0;
          count_ = 0;
        }
        break;
      case State::kCommand:
        shift_ = (shift_ << 1) | (dataIn ? 1u : 0u);
        if (++count_ == 8) {
          if ((shift_ >> 6) == 2) {  // READ
            address_ = int(shift_ & 63);
            AppendBounded(reads_, address_, kEmulatorHistoryLimit);
            state_ = State::kDummy;
          } else {
            state_ = State::kDone;
          }
        }
        break;
      case State::kDummy:
        state_ = State::kData;
        bit_ = 0;
        break;
      case State::kData:
        if (++bit_ >= 16) state_ = State::kDone;
        break;
      case State::kDone:
        break;
    }
  }

  std::array<uint16_t, 64> words_{};
  std::deque<int> reads_;
  State state_ = State::kIdle;
  bool cs_ = false, clock_ = false;
  unsigned shift_ = 0;
  int count_ = 0, bit_ = 0, address_ = 0;
};

// Parses a number parameter of the backplane file: decimal, or hexadecimal with 0x.
inline bool ParseParamNumber(const std::string &text, long *value) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *value = v;
  return true;
}
inline long ParamNumber(const EmulatorParams &params, const std::string &key, long fallback) {
  auto it = params.find(key);
  long v = 0;
  return it != params.end() && ParseParamNumber(it->second, &v) ? v : fallback;
}

// A number parameter a card emulator accepts, with its range.
struct ParamRange {
  const char *key;
  long lo, hi;
};

// True when every parameter is one of numbers and within its range, or (when eepromWords is
// set) eepromN with N 0-63 and a 16-bit word. A card with any other setting is not made, so
// that a mistyped backplane file is reported instead of giving a different card.
inline bool ParamsAccepted(const EmulatorParams &params, std::initializer_list<ParamRange> numbers,
                           bool eepromWords) {
  for (const auto &[key, text] : params) {
    long v = 0;
    if (!ParseParamNumber(text, &v)) return false;
    bool known = false;
    for (const ParamRange &r : numbers)
      if (key == r.key) {
        if (v < r.lo || v > r.hi) return false;
        known = true;
      }
    if (!known && eepromWords && key.size() > 6 && key.size() <= 8 &&
        key.compare(0, 6, "eeprom") == 0) {
      long address = 0;
      const std::string digits = key.substr(6);
      // Plain decimal without leading zeros: the cards look the settings up as eeprom0-eeprom63.
      if (digits.find_first_not_of("0123456789") != std::string::npos ||
          (digits.size() > 1 && digits[0] == '0') || !ParseParamNumber(digits, &address) ||
          address > 63 || v < 0 || v > 0xFFFF)
        return false;
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace tarnsim
