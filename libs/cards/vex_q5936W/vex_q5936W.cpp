// Driver of the Kolbus master card Q-5936W.
#include "vex_q5936W.h"

#include <tarnsdk/tarnsdk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Exchanges 16-bit group words with remote digital and analog modules through a master card with
// two ports of eight groups each. Writes keep a shadow of the last word per group, so that a
// single bit can be changed without reading the outputs back; a mutex per group covers both the
// shadow and the registers. Analog words carry a channel number beside a 12-bit value, or a full
// 16-bit value, and the analog reads poll until the wanted channel has appeared or a timeout
// expires. Pure conversion between codes and engineering values is kept apart from port access.
constexpr int kSlots = 8;
constexpr int kPorts = 2;
constexpr int kGroups = 8;
constexpr uint8_t kCardId = 0x20;
constexpr int kStableReads = 128;
constexpr uint32_t kAiTimeoutMs = 50;
constexpr uint32_t kAiAllTimeoutMs = 100;

// Last word written to each output group; shared by every thread without a lock, so each
// word is an atomic of its own.
std::atomic<uint16_t> g_shadow[kSlots][kPorts][kGroups];
// Held from a write's shadow update to its last register write, so that the card always ends
// with the shadow: without it a write that updated the shadow first could reach the card last
// and put an older word (one bit less) on the outputs.
std::mutex g_groupWrite[kSlots][kPorts][kGroups];

uint32_t Base(int slot) { return 2048u * uint32_t(slot + 4); }
// Groups are two bytes apart and ports 0x10 apart: slot 0, port 1, group 3 is at 0x2036. Inputs
// and outputs use the same addresses, so a read does not tell what was last written.
uint32_t GroupPort(int slot, int port, int group) {
  return Base(slot) + 0x20u + 0x10u * uint32_t(port) + 2u * uint32_t(group);
}
uint32_t StatusPort(int slot, int port) { return Base(slot) + (port == 0 ? 2u : 4u); }

bool ValidCard(int slot, int port) {
  return slot >= 0 && slot < kSlots && port >= 0 && port < kPorts;
}
bool ValidWrite(int slot, int port, int group) {
  return ValidCard(slot, port) && group >= 0 && group < kGroups;
}
// The reads take the group modulo 8; a negative group names none.
bool ReadGroup(int group, int *g) {
  if (group < 0) return false;
  *g = group % kGroups;
  return true;
}

uint32_t Ticks() {
  using namespace std::chrono;
  // The steady clock is immune to changes of the system time. The count wraps at 32 bits, but
  // unsigned differences between two calls stay right across the wrap.
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The two halves are separate port reads, so the word may change between them; the analog path
// guards against this by comparing successive words.
uint16_t ReadWord(int slot, int port, int group) {
  const uint32_t p = GroupPort(slot, port, group);
  const unsigned lo = _vex_inp(p);
  const unsigned hi = _vex_inp(p + 1);
  return uint16_t(lo + 256u * hi);
}

void WriteWord(int slot, int port, int group, uint16_t word) {
  const uint32_t p = GroupPort(slot, port, group);
  _vex_outp(p, word & 0xFFu);
  _vex_outp(p + 1, (word >> 8) & 0xFFu);
}

// Puts the same byte on both halves of the group, as the DIO variants need; the upper half of the
// shadow does not reach the card this way.
void WriteByteTwice(int slot, int port, int group, uint8_t byte) {
  const uint32_t p = GroupPort(slot, port, group);
  _vex_outp(p, byte);
  _vex_outp(p + 1, byte);
}

// The fetch operations return the word from before the change, so the mask is applied again to get
// the new one. Only on == 1 sets the bit; any other value clears it. The caller holds the group's
// mutex.
uint16_t ChangeBit(std::atomic<uint16_t> &shadow, int bit, int on) {
  const uint16_t mask = uint16_t(1u << bit);
  if (on == 1) return uint16_t(shadow.fetch_or(mask) | mask);
  return uint16_t(shadow.fetch_and(uint16_t(~mask)) & uint16_t(~mask));
}

struct AiRange {
  short code;
  bool bipolar;
  // Engineering values at the lowest and highest count of the range.
  double lo, hi;
};
constexpr AiRange kAiRanges[] = {
    {0x07, false, 4, 20},    {0x08, true, -10, 10},   {0x09, true, -5, 5},   {0x0A, true, -1, 1},
    {0x0B, true, -500, 500}, {0x0C, true, -150, 150}, {0x0D, true, -20, 20}, {0x1A, false, 0, 20},
};

const AiRange *FindAiRange(short code) {
  for (const AiRange &r : kAiRanges)
    if (r.code == code) return &r;
  return nullptr;
}

// Maps the count interval a..b linearly onto lo..hi. In 12-bit mode, 0x800 in range 0x07 gives 20
// - 2047/4095 * 16, about 12.002. An unknown range gives 0, which the caller cannot tell from a
// measured zero.
float HexToFloat(uint16_t hex, short range, short mode) {
  const AiRange *r = FindAiRange(range);
  if (r == nullptr) return 0.0f;
  double a, b, x;
  if (mode == 16) {
    if (r->bipolar) {
      a = -32768, b = 32767, x = int16_t(hex);
    } else {
      a = 0, b = 65535, x = hex;
    }
  } else if (r->bipolar) {
    a = -2048, b = 2047;
    // Counts above 0x7FF are negative in 12-bit two's complement: 0xC00 is -1024, about -5 in a
    // range of -10 to 10.
    x = hex > 0x7FF ? int(hex & 0xFFF) - 0x1000 : int(hex);
  } else {
    a = 0, b = 0xFFF, x = hex & 0xFFF;
  }
  return float(r->hi - (b - x) / (b - a) * (r->hi - r->lo));
}

// Output code of a value in a remote analog output range; false for an unknown code.
bool OutputCode(short range, short flag, float value, int *code) {
  // Each factor is a single-precision constant; the product is formed in double precision and
  // truncated toward zero before any subtraction from 0x1000.
  auto scaled = [](float v, float factor) { return int(double(v) * double(factor)); };
  // A NaN fails both comparisons and would pass through unchanged, so callers must rule it out
  // before the integer conversion.
  auto clamp = [](float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); };
  // Values are limited to the range before scaling, so the top of range 0x30 is 20 * 204.75 =
  // 4095. Range 0x31 subtracts its lower end first: 12 gives 8 * 255.9375 = 2047.5, truncated to
  // 2047.
  switch (range) {
    case 0x30:
      *code = scaled(clamp(value, 0, 20), 204.75f);
      return true;
    case 0x31:
      *code = scaled(clamp(value, 4, 20) - 4.0f, 255.9375f);
      return true;
    case 0x32:
      *code = scaled(clamp(value, 0, 10), 409.5f);
      return true;
    case 0x33: {
      // Negative values become 12-bit two's complement: -5 gives 0x1000 - 1024 = 0xC00. A tiny
      // negative value scales to 0 and yields 0x1000, which the mask in WriteAnalogOut turns back
      // into 0.
      const float v = clamp(value, -10, 10);
      *code = v >= 0 ? scaled(v, 204.7f) : 0x1000 - scaled(-v, 204.8f);
      return true;
    }
    case 0x34:
      if (flag != 0) return false;  // the flag has no defined meaning: refused like an unknown code
      *code = scaled(clamp(value, 0, 5), 819.0f);
      return true;
    case 0x35: {
      const float v = clamp(value, -5, 5);
      *code = v >= 0 ? scaled(v, 409.4f) : 0x1000 - scaled(-v, 409.6f);
      return true;
    }
    default:
      return false;
  }
}

int WriteAnalogOut(int slot, int port, int group, short channel, int code, short wait) {
  // The value takes the upper 12 bits and the channel the lower four: code 0x7FF on channel 2
  // becomes 0x7FF2.
  const uint16_t word = uint16_t((code & 0xFFF) * 16 + channel);
  {
    std::lock_guard<std::mutex> lock(g_groupWrite[slot][port][group]);
    g_shadow[slot][port][group].store(word);
    WriteWord(slot, port, group, word);
  }
  // The channels of a module share one group word, so the next channel's write replaces this one.
  // The wait leaves the word in place before the caller goes on, and it runs after the lock is
  // released so that other writers are not held up.
  if (wait != 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return 0;
}

}  // namespace

extern "C" {

int vex_q5936W_Init(int slot) {
  if (slot < 0 || slot >= kSlots) return -1;
  // Only compares the identification; the shadows are left as they are.
  return _vex_inp(Base(slot)) == kCardId ? 0 : -1;
}

void vex_q5936W_WriteDOGroup(int slot, int port, int group, uint16_t value) {
  if (!ValidWrite(slot, port, group)) return;
  std::lock_guard<std::mutex> lock(g_groupWrite[slot][port][group]);
  g_shadow[slot][port][group].store(value);
  WriteWord(slot, port, group, value);
}

void vex_q5936W_WriteDOBit(int slot, int port, int group, int bit, int on) {
  if (!ValidWrite(slot, port, group) || bit < 0 || bit > 15) return;
  std::lock_guard<std::mutex> lock(g_groupWrite[slot][port][group]);
  // The bit is changed in the shadow and the whole word is written, so the other 15 bits repeat
  // what was last written through this driver.
  WriteWord(slot, port, group, ChangeBit(g_shadow[slot][port][group], bit, on));
}

void vex_q5936W_WriteDOGroupInDIO(int slot, int port, int group, uint16_t value) {
  if (!ValidWrite(slot, port, group)) return;
  std::lock_guard<std::mutex> lock(g_groupWrite[slot][port][group]);
  g_shadow[slot][port][group].store(value);
  WriteByteTwice(slot, port, group, uint8_t(value & 0xFFu));
}

void vex_q5936W_WriteDOBitInDIO(int slot, int port, int group, int bit, int on) {
  if (!ValidWrite(slot, port, group) || bit < 0 || bit > 15) return;
  std::lock_guard<std::mutex> lock(g_groupWrite[slot][port][group]);
  // These groups have eight usable bits; bits 8 to 15 are taken as bit 7 rather than refused.
  if (bit > 7) bit = 7;
  WriteByteTwice(slot, port, group,
                 uint8_t(ChangeBit(g_shadow[slot][port][group], bit, on) & 0xFFu));
}

uint16_t vex_q5936W_ReadDIGroup(int slot, int port, int group) {
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g)) return 0;
  return ReadWord(slot, port, g);
}

int vex_q5936W_ReadDIBit(int slot, int port, int group, int bit) {
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g) || bit < 0 || bit > 15) return 0;
  return (ReadWord(slot, port, g) >> bit) & 1;
}

uint16_t vex_q5936W_ReadDIGroupInDIO(int slot, int port, int group) {
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g)) return 0;
  return _vex_inp(GroupPort(slot, port, g));
}

int vex_q5936W_ReadDIBitInDIO(int slot, int port, int group, int bit) {
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g) || bit < 0 || bit > 15) return 0;
  if (bit > 7) bit = 7;
  return (_vex_inp(GroupPort(slot, port, g)) >> bit) & 1;
}

int vex_q5936W_ReadInputGroupStatus(int slot, int port, int group) {
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g)) return 0;
  // One status byte serves a port, with one bit for each group: group 3 is bit 3.
  return (_vex_inp(StatusPort(slot, port)) >> g) & 1;
}

int vex_q5936W_ReadAIHex(int slot, int port, int group, short mode, uint16_t *channel,
                         uint16_t *hex) {
  int g = 0;
  if (channel == nullptr || hex == nullptr || !ValidCard(slot, port) || !ReadGroup(group, &g))
    return -1;
  // A word counts only when two successive reads agree, which filters out one caught while
  // changing. Success returns the number of rereads, 1 to 127; -1 means that no two neighbours
  // among 128 reads matched.
  uint16_t previous = ReadWord(slot, port, g);
  for (int i = 1; i < kStableReads; ++i) {
    const uint16_t word = ReadWord(slot, port, g);
    if (word == previous) {
      // Mode 16 has no channel field, so the channel is reported as 0. Otherwise word 0x8013
      // splits into channel 3 and value 0x801.
      if (mode == 16) {
        *channel = 0;
        *hex = word;
      } else {
        *channel = word & 0x0Fu;
        *hex = uint16_t(word >> 4);
      }
      return i;
    }
    previous = word;
  }
  return -1;
}

int vex_q5936W_ReadAI(int slot, int port, int group, short mode, short range, short channel,
                      float *value) {
  // Mode 16 reports channel 0 only, so waiting for another channel could only time out.
  if (value == nullptr || channel < 0 || channel > 15 || (mode == 16 && channel != 0)) return -1;
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g)) return -1;
  const uint32_t start = Ticks();
  for (;;) {
    uint16_t ch = 0, hex = 0;
    // The module presents its channels one after another in the same word; a stable word for
    // another channel is dropped and polling goes on.
    if (vex_q5936W_ReadAIHex(slot, port, g, mode, &ch, &hex) >= 0 && ch == uint16_t(channel)) {
      *value = HexToFloat(hex, range, mode);
      // Success returns the elapsed milliseconds, so 0 is a valid result and only a negative one
      // is a failure.
      return int(Ticks() - start);
    }
    if (Ticks() - start >= kAiTimeoutMs) return -1;
  }
}

int vex_q5936W_ReadAIAll(int slot, int port, int group, short mode, short count, uint16_t ranges[],
                         float values[]) {
  if (ranges == nullptr || values == nullptr || count <= 0) return -1;
  int g = 0;
  if (!ValidCard(slot, port) || !ReadGroup(group, &g)) return -1;
  // Counts of 8 to 16 are awaited as given, others as 8. A count of 3 therefore waits for eight
  // channels but stores three; a count of 20 stores eight and leaves the remaining entries
  // untouched.
  const int n = mode == 16 ? 1 : (count >= 8 && count <= 16 ? count : 8);
  uint16_t latest[16] = {};
  bool seen[16] = {};
  const uint32_t start = Ticks();
  for (;;) {
    uint16_t ch = 0, hex = 0;
    if (vex_q5936W_ReadAIHex(slot, port, g, mode, &ch, &hex) >= 0 && ch < 16) {
      // A channel seen again before the set is complete replaces its earlier word, so the newest
      // one is converted.
      latest[ch] = hex;
      seen[ch] = true;
      bool all = true;
      for (int k = 0; k < n; ++k) all = all && seen[k];
      if (all) {
        // The caller's arrays hold count entries.
        const int stored = n < count ? n : count;
        for (int k = 0; k < stored; ++k) values[k] = HexToFloat(latest[k], short(ranges[k]), mode);
        return int(Ticks() - start);
      }
    }
    if (Ticks() - start >= kAiAllTimeoutMs) return -1;
  }
}

void vex_q5936W_AIHexToFloat(uint16_t hex, short range, short mode, float *value) {
  if (value == nullptr) return;
  *value = HexToFloat(hex, range, mode);
}

int vex_q5936W_WriteAOHex(int slot, int port, int group, int unused, short channel, int hex,
                          short wait) {
  // The hex value is not range checked: WriteAnalogOut keeps its low 12 bits, so 0x1234 is sent as
  // 0x234.
  if (channel < 0 || channel > 3 || !ValidWrite(slot, port, group)) return -3;
  return WriteAnalogOut(slot, port, group, channel, hex, wait);
}

int vex_q5936W_WriteAOFloat(int slot, int port, int group, short flag, short channel, short range,
                            float value, short wait) {
  if (channel < 0 || channel > 3 || !ValidWrite(slot, port, group) || !std::isfinite(value))
    return -3;
  int code = 0;
  // An unknown range code is refused here, before the shadow or the card has changed.
  if (!OutputCode(range, flag, value, &code)) return -3;
  return WriteAnalogOut(slot, port, group, channel, code, wait);
}

uint16_t vex_q5936W_GetLibVersion(void) { return 0x1130; }

void vex_q5936W_GetLibDate(char *buffer) {
  static const char kDate[] = "Jul  5 2010";
  if (buffer != nullptr) std::memcpy(buffer, kDate, sizeof kDate);
}

}  // extern "C"
