/*
 * Collects a serial reply from chunks of input until its CR, then checks it. Feed keeps its state
 * between calls and returns true once the reply is settled, ignoring later data. Fail settles it
 * early and empties the caller's buffer, so no partial text remains.
 */
#include "reply_reader.h"

namespace comlyn {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

uint8_t Sum8(const char *s, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(s[i]);
  return static_cast<uint8_t>(sum);
}

bool ReplyReader::Feed(const char *data, size_t n) {
  if (done_) return true;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != '\r') {
      if (data[i] == '\0')
        garbled_ = true;  // the text handed out would end there
      else if (got_ < COMLYN_MAX_REPLY)
        reply_[got_++] = data[i];
      else
        overflow_ = true;
      continue;
    }
    done_ = true;
    reply_[got_] = '\0';
    if (overflow_) {
      Fail(COMLYN_REPLY_OVERFLOW);
      return true;
    }
    if (garbled_) {
      Fail(COMLYN_REPLY_GARBLED);
      return true;
    }
    if (checksum_) {
      int hi = got_ >= 2 ? HexValue(reply_[got_ - 2]) : -1;
      int lo = got_ >= 2 ? HexValue(reply_[got_ - 1]) : -1;
      // The last two characters are the hex sum of those before: "AB" sums to 131, 0x83, so "AB83"
      // passes. The digits stay in the reply.
      if (hi < 0 || lo < 0 || Sum8(reply_, got_ - 2) != uint8_t(hi * 16 + lo)) {
        Fail(COMLYN_REPLY_CHECKSUM);
        return true;
      }
    }
    status_ = COMLYN_OK;
    return true;
  }
  return false;
}

void ReplyReader::Fail(uint16_t status) {
  done_ = true;
  status_ = status;
  reply_[0] = '\0';
}

}  // namespace comlyn
