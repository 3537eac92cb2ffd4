// Analog input and output commands.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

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

// Builds the text commands for analog modules, sends them through Exchange and turns the replies
// into values and range flags. A command addresses either a module directly or a sub-module in a
// slot, and the channel count given by the caller decides how the channel is written into it.
// Arguments are checked before anything is sent, and a nonzero status from Exchange is returned
// unchanged. Replies that carry all channels are parsed into a local structure first, so a
// malformed one leaves the caller's data untouched. Output pointers of the read calls may be null.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The fields of an all-channel reply, parsed before anything is stored.
struct AllChannels {
  // Only one of values and hex is filled, depending on the format; flags and count are valid for
  // both.
  std::array<float, VELK_AI_MAX_CHANNELS> values{};
  std::array<uint16_t, VELK_AI_MAX_CHANNELS> hex{};
  std::array<uint32_t, VELK_AI_MAX_CHANNELS> flags{};
  size_t count = 0;
};

// Hexadecimal fields from position 1: "+xxxx" is over range (7FFF), "-xxxx" under range
// (8000), anything else four hexadecimal digits.
bool ParseHexFields(const Reply &reply, AllChannels *out) {
  const std::string_view text = reply.text();
  // Position 0 holds the reply's lead character. For ">7FFF8000+0000" the fields are 7FFF, 8000
  // and 7FFF again, flagged over, under and over range.
  size_t pos = 1;
  while (pos < text.size() && out->count < VELK_AI_MAX_CHANNELS) {
    uint32_t v = 0;
    if (text[pos] == '+' || text[pos] == '-') {
      if (text.size() - pos < 5) return false;
      v = text[pos] == '+' ? 0x7FFFu : 0x8000u;
      pos += 5;
    } else {
      if (text.size() - pos < 4 || !velk::ScanHex(text.substr(pos, 4), 4, &v)) return false;
      pos += 4;
    }
    const uint16_t h = static_cast<uint16_t>(v);
    out->hex[out->count] = h;
    // The flag follows from the value, so a plain 7FFF or 8000 is flagged just like a signed
    // field.
    out->flags[out->count] = h == 0x8000   ? VELK_STATUS_UNDER_RANGE
                             : h == 0x7FFF ? VELK_STATUS_OVER_RANGE
                                           : 0;
    ++out->count;
  }
  return out->count > 0;
}

// Engineering-unit fields: a field ends at the next '+' or '-', at a blank in positions 1, 8,
// 15, ... of the reply, or at its end; the character that ends a field starts the next one.
bool ParseDecimalFields(const Reply &reply, AllChannels *out) {
  const std::string_view text = reply.text();
  size_t pos = 1;
  while (pos < text.size() && out->count < VELK_AI_MAX_CHANNELS) {
    // Starting one past pos keeps a field's own sign from ending it and makes every pass advance.
    size_t end = pos + 1;
    while (end < text.size() && text[end] != '+' && text[end] != '-' &&
           !(text[end] == ' ' && (end - 1) % 7 == 0))
      ++end;
    std::string_view field = text.substr(pos, end - pos);
    pos = end;
    uint32_t flag = 0;
    // A bare "-0000" is the under-range mark, not a zero, so -9999 is stored for it. The test is
    // for equality, so "-0000.0" stays an ordinary reading.
    if (field == "-0000") {
      field = "-9999";
      flag = VELK_STATUS_UNDER_RANGE;
    } else if (StartsWith(field, "+9999") || StartsWith(field, "+999.99")) {
      flag = VELK_STATUS_OVER_RANGE;
    } else if (StartsWith(field, "-999.99") || StartsWith(field, "-9999.9")) {
      flag = VELK_STATUS_UNDER_RANGE;
    }
    float v = 0;
    if (!velk::ScanFloat(field, &v)) return false;
    out->values[out->count] = v;
    out->flags[out->count] = flag;
    ++out->count;
  }
  return out->count > 0;
}

bool ParseAllChannels(const Reply &reply, int16_t format, AllChannels *out) {
  return format == VELK_FORMAT_HEX ? ParseHexFields(reply, out) : ParseDecimalFields(reply, out);
}

// Shared by both write exports. A direct module with one output gets no channel digit, and the
// channel argument is then ignored.
uint32_t WriteAO(uint32_t port, int16_t address, int16_t slot, int16_t channel, int16_t aoCount,
                 float value, uint32_t checksum, uint32_t timeout) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(aoCount) || !std::isfinite(value) ||
      !(std::fabs(value) < VELK_AO_MAX_MAGNITUDE))
    return kBadArgument;
  const int n = aoCount;
  const bool channelInCommand = t.SubModule() || n != 1;
  if (channelInCommand && !InRange(channel, 0, 9)) return kBadArgument;
  // The sign tests and the formatting below work on this double. With more than two outputs the
  // sign is a character of its own and the magnitude follows: -5 on channel 2 of address 1 starts
  // with "#012-".
  const double v = value;
  std::string cmd;
  if (!t.SubModule()) {
    if (n > 2)
      cmd = Format("#%02X%01d%c", address, channel, v < 0 ? '-' : '+') +
            velk::FormatFixed3Width6(std::fabs(v));
    else if (n == 1)
      cmd = Format("#%02X", address) + velk::FormatFixed3Width6(v);
    else
      cmd = Format("#%02X%01d", address, channel) + velk::FormatFixed3Width6(v);
  } else {
    // A sub-module takes a zero value with '-'.
    if (n > 2)
      cmd = Format("#%02XS%01dC%01d%c", address, slot, channel, v <= 0 ? '-' : '+') +
            velk::FormatFixed3Width6(std::fabs(v));
    else
      cmd = Format("#%02XS%01dC%01d", address, slot, channel) + velk::FormatFixed3Width6(v);
  }
  Reply reply;
  return Exchange(t, cmd, ">", &reply);
}

}  // namespace

extern "C" {

VELK_API uint32_t VELK_Read_AI(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                               int16_t aiCount, uint32_t checksum, uint32_t timeout, int16_t format,
                               float *value, uint16_t *hexValue) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(aiCount)) return kBadArgument;
  // For a direct module the count picks the form of the command: none, one or two hexadecimal
  // channel digits, or a request for all channels. Address 2, channel 10 is "#020A" with 16
  // channels and "#02A" with 10.
  const int n = aiCount;
  std::string cmd;
  bool allChannels = false;
  if (t.SubModule()) {
    // A sub-module command names its channel in every case, so the count has no influence on it.
    if (channel < 0) return kBadArgument;
    cmd = Format("#%02XS%dC%d", address, slot, channel);
  } else if (n <= 1) {
    cmd = Format("#%02X", address);
  } else if (n <= 10) {
    if (!InRange(channel, 0, 0xF)) return kBadArgument;
    cmd = Format("#%02X%01X", address, channel);
  } else if (n <= 20) {
    if (!InRange(channel, 0, 0xFF)) return kBadArgument;
    cmd = Format("#%02X%02X", address, channel);
  } else {
    // The module answers with every channel; the channel picks its field.
    if (!InRange(channel, 0, VELK_AI_MAX_CHANNELS - 1)) return kBadArgument;
    cmd = Format("#%02X", address);
    allChannels = true;
  }
  Reply reply;
  uint32_t st = Exchange(t, cmd, ">", &reply);
  if (st != 0) return st;

  if (allChannels) {
    AllChannels all;
    // The reply may hold fewer fields than the permitted channel range, so the index is checked
    // against the parsed count before use.
    if (!ParseAllChannels(reply, format, &all) || static_cast<size_t>(channel) >= all.count)
      return kBadReply;
    if (format == VELK_FORMAT_HEX) {
      if (hexValue) *hexValue = all.hex[channel];
    } else if (value) {
      *value = all.values[channel];
    }
    // Only the chosen channel's flag is returned; flags of its neighbours are dropped.
    return all.flags[channel];
  }

  const std::string_view text = reply.text();
  if (format == VELK_FORMAT_HEX) {
    uint32_t h = 0;
    if (!velk::ScanHex(reply.from(1), 4, &h)) return kBadReply;
    if (hexValue) *hexValue = static_cast<uint16_t>(h);
    if (StartsWith(text, ">-0000") || StartsWith(text, ">8000")) return VELK_STATUS_UNDER_RANGE;
    if (StartsWith(text, ">+9999") || StartsWith(text, ">7FFF")) return VELK_STATUS_OVER_RANGE;
    return VELK_STATUS_OK;
  }
  float v = 0;
  if (!velk::ScanFloat(reply.from(1), &v)) return kBadReply;
  // Stored before the range tests, so an out-of-range reading still reaches the caller along with
  // its status.
  if (value) *value = v;
  // The length separates a reading such as ">-0000.0", with 8 characters, from the bare mark
  // ">-0000". The scanned value is kept here, without the -9999 that ParseDecimalFields puts in.
  if (StartsWith(text, ">-0000") && text.size() != 8) return VELK_STATUS_UNDER_RANGE;
  if (StartsWith(text, ">+9999") || StartsWith(text, ">+999.99")) return VELK_STATUS_OVER_RANGE;
  return VELK_STATUS_OK;
}

VELK_API uint32_t VELK_Read_AI_ALL(uint32_t port, int16_t address, int16_t slot, uint32_t checksum,
                                   uint32_t timeout, int16_t format, float values[],
                                   uint16_t hexValues[]) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t)) return kBadArgument;
  std::string cmd = t.SubModule() ? Format("#%02XS%d", address, slot) : Format("#%02X", address);
  Reply reply;
  uint32_t st = Exchange(t, cmd, ">", &reply);
  if (st != 0) return st;
  AllChannels all;
  if (!ParseAllChannels(reply, format, &all)) return kBadReply;
  uint32_t status = 0;
  // Writes one entry per field of the reply and does not report how many, so the arrays need room
  // for up to VELK_AI_MAX_CHANNELS entries. With channel 0 over range and the last one normal, the
  // hex format returns 0 and the decimal format returns over range.
  for (size_t k = 0; k < all.count; ++k) {
    if (format == VELK_FORMAT_HEX) {
      if (hexValues) hexValues[k] = all.hex[k];
      status = all.flags[k];  // the last channel's
    } else {
      if (values) values[k] = all.values[k];
      if (all.flags[k] != 0) status = all.flags[k];  // the last flagged field's
    }
  }
  return status;
}

VELK_API uint32_t VELK_Write_AO(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                int16_t aoCount, float value, uint32_t checksum, uint32_t timeout) {
  return WriteAO(port, address, slot, channel, aoCount, value, checksum, timeout);
}

VELK_API uint32_t VELK_Write_AO_DOTNET(uint32_t port, int16_t address, int16_t slot,
                                       int16_t channel, int16_t aoCount, const float *value,
                                       uint32_t checksum, uint32_t timeout) {
  // Takes the value by address, so null has to be refused before it is dereferenced; the rest
  // matches VELK_Write_AO.
  if (!value) return kBadArgument;
  return WriteAO(port, address, slot, channel, aoCount, *value, checksum, timeout);
}

VELK_API uint32_t VELK_Read_AO(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                               int16_t aoCount, uint32_t checksum, uint32_t timeout, float *value) {
  Target t{port, address, slot, checksum, timeout};
  if (!velk::TargetValid(t) || !CountValid(aoCount)) return kBadArgument;
  std::string cmd;
  if (t.SubModule()) {
    if (channel < 0) return kBadArgument;
    // The closing 6 belongs to the command, not the channel: address 1, slot 3, channel 2 gives
    // "$01S3C26". The direct form puts the 6 before the channel, as in "$0162".
    cmd = Format("$%02XS%dC%d6", address, slot, channel);
  } else if (aoCount == 1) {
    cmd = Format("$%02X6", address);
  } else {
    if (!InRange(channel, 0, 0xF)) return kBadArgument;
    cmd = Format("$%02X6%01X", address, channel);
  }
  Reply reply;
  uint32_t st = Exchange(t, cmd, "!", &reply);
  if (st != 0) return st;
  float v = 0;
  // The value begins after the lead character and two address digits: in "!01+05.000" it is
  // "+05.000".
  if (!velk::ScanFloat(reply.from(3), &v)) return kBadReply;
  if (value) *value = v;
  return VELK_STATUS_OK;
}

}  // extern "C"
