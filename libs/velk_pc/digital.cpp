// Digital output, counter, input/output and latch commands.
#include <algorithm>
#include <cstdint>
#include <string>

#include "frame.h"
#include "number_text.h"
#include "velk_pc.h"

using velk::CountValid;
using velk::Exchange;
using velk::Format;
using velk::InRange;
using velk::kBadArgument;
using velk::kBadReply;
using velk::Reply;
using velk::Target;

namespace {

// Keeps the lowest bits of value, so 0x1FF with 4 bits gives 0xF. Counts of 32 and above return
// early because shifting a 32-bit value by its full width is undefined in C++.
uint32_t MaskLow(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return value;
  return value & ((1u << bits) - 1u);
}

// Spreads value over one byte per channel, channel 0 from bit 0: value 5 with count 4 stores 1, 0,
// 1, 0. A null array means the caller does not want the bits; otherwise it must have room for
// count bytes.
void StoreBits(uint32_t value, int count, uint8_t *bits) {
  if (!bits) return;
  for (int i = 0; i < count; ++i) bits[i] = static_cast<uint8_t>((value >> i) & 1u);
}

// Lets callers pass null for a result they do not need.
template <typename T>
void Store(T *out, T value) {
  if (out) *out = value;
}

// Exactly `digits` hexadecimal digits at the start of text.
bool FixedHex(std::string_view text, size_t digits, uint32_t *out) {
  // Stricter than velk::ScanHex: blanks, signs and short fields are refused, so fields that follow
  // each other without separators keep their positions. *out is written on success alone.
  if (text.size() < digits) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = velk::HexDigit(text[i]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits, so "1F" becomes 0x1F; eight digits fill
    // the result.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// A channel written with "%01X" or "%02X", chosen by the DI count (above 16: two digits).
bool CounterChannelValid(int16_t channel, int16_t diCount) {
  // The channel is held to the width of its text field, not compared with diCount. A negative
  // channel must be refused because %X would print it as eight digits.
  return InRange(channel, 0, diCount > 16 ? 0xFF : 0xF);
}

}  // namespace

extern "C" {

// Sets all outputs with one command whose digit count follows doCount. A negative slot addresses
// the module itself, and a slot from 0 to 9 addresses a sub-module, which uses other command
// forms.
VELK_API uint32_t VELK_Write_DO(uint32_t port, int16_t address, int16_t slot, int16_t doCount,
                                uint32_t value, uint32_t checksum, uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(doCount)) return kBadArgument;
  const int n = doCount;
  std::string cmd;
  if (!t.SubModule()) {
    // Bits above the channel count are cleared first, because %01X sets a minimum width and would
    // print a larger value with more digits. Address 1, doCount 4 and value 0x1F give "@01F". A
    // doCount of 0 reaches the last branch with the value 0.
    uint32_t v = MaskLow(value, n);
    if (n >= 1 && n <= 4)
      cmd = Format("@%02X%01X", address, v);
    else if (n >= 5 && n <= 8)
      cmd = Format("@%02X%02X", address, v);
    else if (n >= 9 && n <= 16)
      cmd = Format("@%02X%04X", address, v);
    else
      cmd = Format("@%02X%08X", address, v);
  } else if (n == 8) {
    // The mask keeps the value within its two digits; the 16-channel form below does the same for
    // four. With 32 channels the whole value is sent, under a different leading character.
    cmd = Format("#%02XS%01d00%02X", address, slot, value & 0xFFu);
  } else if (n == 16) {
    cmd = Format("#%02XS%01d00%04X", address, slot, value & 0xFFFFu);
  } else if (n == 32) {
    cmd = Format("@%02XS%01d%08X", address, slot, value);
  } else {
    return kBadArgument;  // a sub-module has no command for this count
  }
  // The reply carries no data for the caller here; Exchange checks its first character and the
  // reply is then dropped.
  Reply reply;
  return Exchange(t, cmd, ">", &reply);
}

// Sets one output. On the module itself the channel becomes a bank letter and a position within
// the bank, while a sub-module takes the channel number in hexadecimal.
VELK_API uint32_t VELK_Write_DO_Bit(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                    int16_t doCount, int16_t bitValue, uint32_t checksum,
                                    uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(doCount) || channel < 0) return kBadArgument;
  const int n = doCount, c = channel;
  std::string cmd;
  if (!t.SubModule()) {
    // Banks hold eight channels each, and doCount decides how many banks are considered. With
    // doCount 32, channel 19 becomes bank C, position 3; with doCount 8 or less the bank stays A.
    char bank = 'A';
    int inBank = c;
    if (n >= 9 && n <= 16) {
      if (c >= 8) bank = 'B', inBank = c - 8;
    } else if (n >= 17) {
      if (c >= 24)
        bank = 'D', inBank = c - 24;
      else if (c >= 16)
        bank = 'C', inBank = c - 16;
      else if (c >= 8)
        bank = 'B', inBank = c - 8;
    }
    // The position has one decimal digit and the value two, so larger numbers would lengthen the
    // command. With doCount 16, channel 20 becomes bank B, position 12, and is refused here.
    if (!InRange(inBank, 0, 9) || !InRange(bitValue, 0, 99)) return kBadArgument;
    cmd = Format("#%02X%c%01d%02d", address, bank, inBank, bitValue);
  } else if (n <= 16) {
    if (!InRange(c, 0, 0xF) || !InRange(bitValue, 0, 9)) return kBadArgument;
    // Address 1, slot 2, channel 10 and value 1 give "#01S21A01".
    cmd = Format("#%02XS%01d1%01X0%01d", address, slot, c, bitValue);
  } else {
    // Above 16 channels the command has a different layout with a two-digit channel, hence the
    // wider range.
    if (!InRange(c, 0, 0xFF) || !InRange(bitValue, 0, 9)) return kBadArgument;
    cmd = Format("@%02XS%01dSC%02X%01d", address, slot, c, bitValue);
  }
  Reply reply;
  return Exchange(t, cmd, ">", &reply);
}

// Reads one input counter. diCount does not limit the channel to existing inputs; it selects the
// one-digit or two-digit channel form, and must match the choice CounterChannelValid makes.
VELK_API uint32_t VELK_Read_DI_Counter(uint32_t port, int16_t address, int16_t slot,
                                       int16_t channel, int16_t diCount, uint32_t checksum,
                                       uint32_t timeout, uint32_t *counter) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(diCount) || !CounterChannelValid(channel, diCount))
    return kBadArgument;
  std::string cmd;
  if (!t.SubModule())
    cmd = diCount <= 16 ? Format("#%02X%01X", address, channel)
                        : Format("#%02X%02X", address, channel);
  else
    cmd = diCount <= 16 ? Format("#%02XS%01dC%01X", address, slot, channel)
                        : Format("#%02XS%01dC%02X", address, slot, channel);
  Reply reply;
  uint32_t st = Exchange(t, cmd, "!", &reply);
  if (st != 0) return st;
  // "!AA" then a signed decimal counter, kept as its 32-bit image.
  int64_t v = 0;
  // The range covers both signed and unsigned 32-bit numbers, so "-1" and "4294967295" both end up
  // as 0xFFFFFFFF. A number outside it is a bad reply, and *counter then keeps its old value.
  if (!velk::ScanSigned(reply.from(3), INT32_MIN, UINT32_MAX, &v)) return kBadReply;
  Store(counter, static_cast<uint32_t>(v));
  return VELK_STATUS_OK;
}

// Uses the same channel-width rule as VELK_Read_DI_Counter. The slot is printed with %X here and
// %d there, which gives the same text because TargetValid limits it to 9.
VELK_API uint32_t VELK_Clear_DI_Counter(uint32_t port, int16_t address, int16_t slot,
                                        int16_t channel, int16_t diCount, uint32_t checksum,
                                        uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(diCount) || !CounterChannelValid(channel, diCount))
    return kBadArgument;
  std::string cmd;
  if (!t.SubModule())
    cmd = diCount <= 16 ? Format("$%02XC%01X", address, channel)
                        : Format("$%02XC%02X", address, channel);
  else
    cmd = diCount <= 16 ? Format("$%02XS%01XC%01X", address, slot, channel)
                        : Format("$%02XS%01XC%02X", address, slot, channel);
  Reply reply;
  return Exchange(t, cmd, "!", &reply);
}

// Reads a counter whose channel is always one hexadecimal digit, so no channel count is needed.
// Unlike VELK_Read_DI_Counter it expects a reply starting with '>', and the number follows that
// character directly.
VELK_API uint32_t VELK_Read_Counter(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                    uint32_t checksum, uint32_t timeout, uint32_t *counter) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !InRange(channel, 0, 0xF)) return kBadArgument;
  std::string cmd = t.SubModule() ? Format("#%02XS%01XC%01X", address, slot, channel)
                                  : Format("#%02X%01X", address, channel);
  Reply reply;
  uint32_t st = Exchange(t, cmd, ">", &reply);
  if (st != 0) return st;
  // The length is measured after the checksum cut. ">00000000031" has 12 characters and is read as
  // decimal 31; ">0000001F" has 9 and is read as hexadecimal, also 31.
  uint32_t v = 0;
  // A reply of exactly 12 characters carries a decimal counter, any other a hexadecimal one.
  bool ok = reply.size() == 12 ? velk::ScanUnsigned32(reply.from(1), &v)
                               : velk::ScanHex(reply.from(1), 8, &v);
  if (!ok) return kBadReply;
  Store(counter, v);
  return VELK_STATUS_OK;
}

VELK_API uint32_t VELK_Clear_Counter(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                     uint32_t checksum, uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !InRange(channel, 0, 0xF)) return kBadArgument;
  // The 6 follows the channel for a sub-module but precedes it for the module itself: address 1,
  // slot 2, channel 3 gives "$01S2C36", and without a slot "$0163".
  std::string cmd = t.SubModule() ? Format("$%02XS%01XC%01X6", address, slot, channel)
                                  : Format("$%02X6%01X", address, channel);
  Reply reply;
  return Exchange(t, cmd, "!", &reply);
}

// Reads a counter's overflow figure with the command layout of VELK_Clear_Counter, using 7 in
// place of 6.
VELK_API uint32_t VELK_Read_Overflow(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                     uint32_t checksum, uint32_t timeout, int32_t *overflow) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !InRange(channel, 0, 0xF)) return kBadArgument;
  std::string cmd = t.SubModule() ? Format("$%02XS%01XC%01X7", address, slot, channel)
                                  : Format("$%02X7%01X", address, channel);
  Reply reply;
  uint32_t st = Exchange(t, cmd, "!", &reply);
  if (st != 0) return st;
  // The reply's length tells the field: one decimal digit, a decimal number or four
  // hexadecimal digits after "!AA".
  int64_t v = 0;
  uint32_t h = 0;
  bool ok = false;
  // The sizes include the three characters of "!AA": 4 leaves one digit, 9 leaves six characters
  // and 7 leaves four. "!01000A" therefore yields 10. Any other length leaves ok false and is
  // reported as a bad reply.
  switch (reply.size()) {
    case 4:
      ok = velk::ScanSigned(reply.from(3).substr(0, 1), INT32_MIN, INT32_MAX, &v);
      break;
    case 9:
      ok = velk::ScanSigned(reply.from(3), INT32_MIN, INT32_MAX, &v);
      break;
    case 7:
      ok = velk::ScanHex(reply.from(3), 4, &h);
      v = static_cast<int32_t>(h);
      break;
    default:
      break;
  }
  if (!ok) return kBadReply;
  Store(overflow, static_cast<int32_t>(v));
  return VELK_STATUS_OK;
}

// Reads inputs and outputs together and offers each as a word and as one byte per channel. The
// reply does not describe its own layout, so diCount and doCount decide how it is cut up.
VELK_API uint32_t VELK_Read_DIO(uint32_t port, int16_t address, int16_t slot, int16_t diCount,
                                int16_t doCount, uint32_t checksum, uint32_t timeout, uint32_t *di,
                                uint32_t *dout, uint8_t *diBits, uint8_t *doBits) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(diCount) || !CountValid(doCount)) return kBadArgument;
  std::string cmd;
  if (t.SubModule())
    cmd = Format("@%02XS%01d", address, slot);
  else
    cmd = diCount == 1 ? Format("@%02XDI", address) : Format("@%02X", address);
  Reply reply;
  // Either '>' or '!' is accepted as the first character.
  uint32_t st = Exchange(t, cmd, ">!", &reply);
  if (st != 0) return st;

  // Counts are rounded up to whole bytes: 12 channels take 2 bytes, which is four digits, and 0
  // channels take none.
  const size_t doBytes = (static_cast<size_t>(doCount) + 7) / 8;
  const size_t diBytes = (static_cast<size_t>(diCount) + 7) / 8;
  // Data normally starts right after the first character. For a single input on the module itself,
  // a '0' at position 3 moves the start to position 4. Reply::at gives NUL past the end, so a
  // short reply keeps start at 1.
  const size_t start = (!t.SubModule() && diCount == 1 && reply.at(3) == '0') ? 4 : 1;
  const std::string_view data = reply.from(start);
  uint32_t inputs = 0, outputs = 0;
  // With 32 or more channels of one kind and none of the other, ScanHex takes up to eight digits
  // and also accepts fewer, unlike the fixed fields below.
  if (doCount >= 32 && diCount == 0) {
    if (!velk::ScanHex(data, 8, &outputs)) return kBadReply;
  } else if (diCount >= 32 && doCount == 0) {
    if (!velk::ScanHex(data, 8, &inputs)) return kBadReply;
  } else {
    // The output digits come first, then the input digits, two per byte.
    if (doBytes > 0 && !FixedHex(data, 2 * doBytes, &outputs)) return kBadReply;
    // With 8 outputs and 8 inputs, ">0F03" gives outputs 0x0F and inputs 0x03.
    if (diBytes > 0 &&
        !FixedHex(data.substr(std::min(data.size(), 2 * doBytes)), 2 * diBytes, &inputs))
      return kBadReply;
  }
  // Nothing is stored until both fields have parsed, so a bad reply leaves the caller's variables
  // as they were.
  Store(di, inputs);
  Store(dout, outputs);
  StoreBits(inputs, diCount, diBits);
  StoreBits(outputs, doCount, doBits);
  return VELK_STATUS_OK;
}

// Reads latched states. latchType goes into the command as one digit and does not affect parsing;
// the position of the digits depends on which counts are zero and on their sum.
VELK_API uint32_t VELK_Read_DIO_Latch(uint32_t port, int16_t address, int16_t slot, int16_t diCount,
                                      int16_t doCount, int16_t latchType, uint32_t checksum,
                                      uint32_t timeout, uint32_t *inputLatch, uint32_t *outputLatch,
                                      uint8_t *inputLatchBits, uint8_t *outputLatchBits) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(diCount) || !CountValid(doCount) ||
      !InRange(latchType, 0, 9))
    return kBadArgument;
  std::string cmd = t.SubModule() ? Format("$%02XS%01dL%01d", address, slot, latchType)
                                  : Format("$%02XL%01d", address, latchType);
  Reply reply;
  uint32_t st = Exchange(t, cmd, "!", &reply);
  if (st != 0) return st;

  // With both counts zero the exchange has still taken place and its errors were returned, but the
  // caller's variables are not written.
  const std::string_view data = reply.from(1);
  uint32_t in = 0, out = 0;
  if (diCount == 0 && doCount == 0) return VELK_STATUS_OK;  // no channels: nothing to store
  if (diCount == 0) {
    if (!velk::ScanHex(data, 8, &out)) return kBadReply;
    // A reply shorter than eight characters has the channel digits at its front, so the rest is
    // shifted away. For "0F0000", up to 8 outputs give 0x0F after a shift by 16; for "123400",
    // more than 8 give 0x1234 after a shift by 8.
    if (data.size() < 8) out >>= doCount <= 8 ? 16 : 8;
  } else if (doCount == 0) {
    if (!velk::ScanHex(data, 8, &in)) return kBadReply;
    // The same shifts as for outputs, with the test written the other way round.
    if (data.size() < 8) in >>= diCount > 8 ? 8 : 16;
  } else {
    const int total = diCount + doCount;
    if (total <= 8) {
      // Outputs are the digit at index 1 and inputs the digit at index 3, so "0A0500" gives out
      // 0xA and in 0x5. The start is clamped because substr throws when it lies beyond the end; a
      // clamped start yields an empty view, which FixedHex refuses.
      if (!FixedHex(data.substr(std::min<size_t>(3, data.size())), 1, &in) ||
          !FixedHex(data.substr(std::min<size_t>(1, data.size())), 1, &out))
        return kBadReply;
    } else if (total <= 16) {
      // Two digits of outputs come first, then two of inputs: "120F00" gives out 0x12 and in 0x0F.
      if (!FixedHex(data.substr(std::min<size_t>(2, data.size())), 2, &in) ||
          !FixedHex(data, 2, &out))
        return kBadReply;
    } else {
      uint32_t v = 0;
      // One character is skipped before the number. The digits 12345678 put 0x1234 in the outputs
      // and 0x5678 in the inputs.
      if (!velk::ScanHex(data.substr(std::min<size_t>(1, data.size())), 8, &v)) return kBadReply;
      in = v & 0xFFFFu;
      out = v >> 16;
    }
  }
  Store(inputLatch, in);
  Store(outputLatch, out);
  StoreBits(in, diCount, inputLatchBits);
  StoreBits(out, doCount, outputLatchBits);
  return VELK_STATUS_OK;
}

// Sends the clear command, "$01S2C" for address 1, slot 2 or "$01C" without a slot, and reports
// whether the reply began with '!'.
VELK_API uint32_t VELK_Clear_DIO_Latch(uint32_t port, int16_t address, int16_t slot,
                                       uint32_t checksum, uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t)) return kBadArgument;
  std::string cmd =
      t.SubModule() ? Format("$%02XS%01dC", address, slot) : Format("$%02XC", address);
  Reply reply;
  return Exchange(t, cmd, "!", &reply);
}

}  // extern "C"
