// Driver of the analog output card Q-5462W.
#include "vex_q5462W.h"

#include <tarnsdk/tarnsdk.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "serial_eeprom.h"

namespace {

// Converts volts, milliamperes or signed 16-bit values into 14-bit output codes for a four-channel
// card in one of eight slots. Initialisation reads four calibration codes per channel from the
// EEPROM and derives the factors the output calls scale with, so it has to run first: while the
// factors are still zero, an output call writes code 0. An output call checks its arguments,
// remembers the requested value, limits the code and sends it as two register writes. The read
// calls return the remembered value without touching the card. No lock guards the slot table, so
// calls on one slot must not overlap.
constexpr int kSlots = 8;
constexpr int kChannels = 4;
constexpr int kMaxCode = 0x3FFF;

// Register offsets from the slot's base port.
constexpr uint32_t kControl = 0;   // EEPROM lines; 0 then 0xFF ends the initialisation
constexpr uint32_t kCodeLow = 1;   // write: code bits 0-7; read: bit 6 EEPROM data out
constexpr uint32_t kCodeHigh = 2;  // write: code bits 8-13 and the channel in bits 6-7
constexpr uint8_t kEepromOut = 0x40;

// EEPROM logical words of each channel's calibration codes.
constexpr int kWordP[kChannels] = {60, 61, 62, 63};  // +10 V
constexpr int kWordQ[kChannels] = {56, 57, 58, 59};  // -10 V
constexpr int kWordR[kChannels] = {52, 53, 54, 55};  // 20 mA
constexpr int kWordS[kChannels] = {48, 49, 50, 51};  // 0 mA

struct Channel {
  int32_t p = 0, q = 0, r = 0, s = 0;  // calibration codes, signed 16-bit
  // Factors of the float calls, in codes per volt or per milliampere; the integers below serve the
  // hex calls, which avoid floating point.
  float voltageGain = 0, voltageOffset = 0, currentGain = 0, currentOffset = 0;
  int32_t pMinusQ = 0, midPQ = 0, rMinusS = 0;
  // Request of the last float call as given, before the code is limited; voltage and current calls
  // share it, so the later one wins.
  float lastValue = 0;
  short lastHex = 0;
};

struct Slot {
  Channel channel[kChannels];
  uint8_t eepromShadow = 0;
};

Slot g_slot[kSlots];

// Slot 0 starts at 0x2000 and slot 7 at 0x5800.
uint32_t Base(int slot) { return 2048u * uint32_t(slot + 4); }
bool Valid(int slot, int channel) {
  return slot >= 0 && slot < kSlots && channel >= 0 && channel < kChannels;
}

int32_t ClampCode(int64_t code) {
  return int32_t(code < 0 ? 0 : (code > kMaxCode ? kMaxCode : code));
}

// Truncates toward zero and limits to the card's code range; the value is finite.
int32_t CodeOf(float value) {
  // Both limits are tested before the cast, because converting a float outside the int32_t range
  // is undefined. A product that overflowed to infinity is caught here too.
  if (value <= 0.0f) return 0;
  if (value >= float(kMaxCode)) return kMaxCode;
  return int32_t(value);
}

void WriteCode(int slot, int channel, int32_t code) {
  const uint32_t base = Base(slot);
  _vex_outp(base + kCodeLow, uint32_t(code) & 0xFFu);
  // Code 12100 (0x2F44) for channel 2 goes out as 0x44, then 0x2F | 0x80 = 0xAF. The channel
  // number travels only in this second byte.
  _vex_outp(base + kCodeHigh, ((uint32_t(code) >> 8) & 0x3Fu) | (uint32_t(channel) << 6));
  _vex_us_delay(6);
}

int Initialise(int slot, bool zeroOutputs) {
  if (slot < 0 || slot >= kSlots) return 0;
  Slot &s = g_slot[slot];
  const cards::EepromBus bus{Base(slot) + kControl, Base(slot) + kCodeLow, kEepromOut};
  // The cast through int16_t restores the sign of a stored code: 0xFFFE becomes -2.
  auto word = [&](int logical) {
    uint16_t w = 0;
    cards::ReadCalibrationWord(bus, s.eepromShadow, logical, &w);
    return int32_t(int16_t(w));
  };
  for (int c = 0; c < kChannels; ++c) s.channel[c].p = word(kWordP[c]);
  for (int c = 0; c < kChannels; ++c) s.channel[c].q = word(kWordQ[c]);
  for (int c = 0; c < kChannels; ++c) s.channel[c].r = word(kWordR[c]);
  for (int c = 0; c < kChannels; ++c) s.channel[c].s = word(kWordS[c]);
  for (Channel &c : s.channel) {
    // The span from -10 V to +10 V is 20 V, hence 0.05. With p = 16000 and q = 400 the gain is 780
    // and the offset 8200.5, so 5 V gives 12100.5 and code 12100.
    c.voltageGain = float((c.p - c.q) * 0.05);
    // The added half makes the truncation in CodeOf round to the nearest code; the current offset
    // has no such half.
    c.voltageOffset = float((c.p + c.q) / 2 + 0.5);
    c.currentGain = float((c.r - c.s) * 0.05);
    c.currentOffset = float(c.s);
    c.pMinusQ = c.p - c.q;
    c.midPQ = (c.p + c.q) / 2;
    c.rMinusS = c.r - c.s;
  }
  // Has to follow the loop above, since the voltage call scales with the new gain and offset; 0 V
  // becomes the midpoint code, not code 0.
  if (zeroOutputs)
    for (int c = 0; c < kChannels; ++c) vex_q5462W_VoltageOut(slot, c, 0.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  _vex_outp(Base(slot) + kControl, 0);
  _vex_outp(Base(slot) + kControl, 0xFF);
  return 0;
}

int ClampHex(int hex) { return hex < -32768 ? -32768 : (hex > 32767 ? 32767 : hex); }

}  // namespace

extern "C" {

int vex_q5462W_Initial(int slot) { return Initialise(slot, true); }

int vex_q5462W_Initial_Not_Zero(int slot) { return Initialise(slot, false); }

void vex_q5462W_VoltageOut(int slot, int channel, float volts) {
  if (!Valid(slot, channel) || !std::isfinite(volts)) return;
  Channel &c = g_slot[slot].channel[channel];
  const float code = volts * c.voltageGain + c.voltageOffset;
  c.lastValue = volts;
  WriteCode(slot, channel, CodeOf(code));
}

void vex_q5462W_CurrentOut(int slot, int channel, float milliamperes) {
  if (!Valid(slot, channel) || !std::isfinite(milliamperes)) return;
  Channel &c = g_slot[slot].channel[channel];
  const float code = milliamperes * c.currentGain + c.currentOffset;
  c.lastValue = milliamperes;
  WriteCode(slot, channel, CodeOf(code));
}

void vex_q5462W_VoltageOut_Hex(int slot, int channel, int hex) {
  if (!Valid(slot, channel)) return;
  Channel &c = g_slot[slot].channel[channel];
  // Clamping first bounds the product below. Full scale spans 65536 steps around the midpoint,
  // hence the shift by 16: with p = 16000 and q = 400, hex 16384 gives 3900 + 8200 = 12100.
  hex = ClampHex(hex);
  // |hex| <= 32768 and |P - Q| <= 65535: the product fits in 32 bits.
  const int32_t code = ((int32_t(hex) * c.pMinusQ) >> 16) + c.midPQ;
  c.lastHex = short(hex);
  WriteCode(slot, channel, ClampCode(code));
}

void vex_q5462W_CurrentOut_Hex(int slot, int channel, int hex) {
  if (!Valid(slot, channel)) return;
  Channel &c = g_slot[slot].channel[channel];
  hex = ClampHex(hex);
  // Zero to 32767 covers the whole current span, so the shift is 15 and the base is the 0 mA code.
  // A negative hex lands below s and is then limited at code 0.
  const int32_t code = ((int32_t(hex) * c.rMinusS) >> 15) + c.s;
  c.lastHex = short(hex);
  WriteCode(slot, channel, ClampCode(code));
}

float vex_q5462W_ReadVoltage(int slot, int channel) {
  return Valid(slot, channel) ? g_slot[slot].channel[channel].lastValue : 0.0f;
}
// An alias for the same function body, so it returns the last float request whether that was volts
// or milliamperes.
float vex_q5462W_ReadCurrent(int slot, int channel)
    __attribute__((alias("vex_q5462W_ReadVoltage")));

short vex_q5462W_ReadVoltageHex(int slot, int channel) {
  return Valid(slot, channel) ? g_slot[slot].channel[channel].lastHex : short(0);
}
short vex_q5462W_ReadCurrentHex(int slot, int channel)
    __attribute__((alias("vex_q5462W_ReadVoltageHex")));

uint16_t vex_q5462W_GetLibVersion(void) { return 0x0205; }

void vex_q5462W_GetLibDate(char *buffer) {
  static const char kDate[] = "Jul 12 2010";
  // Copies 12 bytes, terminator included; the caller's buffer must hold them.
  if (buffer != nullptr) std::memcpy(buffer, kDate, sizeof kDate);
}

}  // extern "C"
