/*
 * Takes apart module replies already held in memory, and offers C callers a bounded substring
 * copy. A text reply goes through ParseVelkReply, and its body then through ValidName or
 * ParseSlotCodes. A binary answer is sized by ReportIdFrameLength from its first three bytes and,
 * once read whole, checked by ParseReportId with Crc16. The parsers write their output only after
 * the checks have passed, so a refused reply leaves it unchanged.
 */
#include "halio_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "halio/halio.h"

namespace halio {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool ParseVelkReply(const char *reply, size_t length, bool checksum, unsigned address,
                    std::string *body) {
  if (checksum) {
    if (length < 2) return false;
    length -= 2;
  }
  char addr[8];
  snprintf(addr, sizeof addr, "%02X", address & 0xFFu);
  if (length < 3 || reply[0] != '!' ||
      std::toupper(static_cast<unsigned char>(reply[1])) != addr[0] ||
      std::toupper(static_cast<unsigned char>(reply[2])) != addr[1])
    return false;
  body->assign(reply + 3, length - 3);
  return true;
}

bool ValidName(const std::string &text, size_t maxChars) {
  if (text.empty() || text.size() > maxChars) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool ParseSlotCodes(const std::string &text, size_t maxSlots, uint32_t *codes) {
  if (text.empty() || text.size() > maxSlots) return false;
  // A separate pass, so a bad last digit leaves no codes half written.
  for (size_t i = 0; i < text.size(); ++i)
    if (HexDigit(text[i]) < 0) return false;
  for (size_t i = 0; i < text.size(); ++i) codes[i] = uint32_t(HexDigit(text[i]));
  return true;
}

uint16_t Crc16(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

size_t ReportIdFrameLength(const uint8_t *head, uint8_t unit) {
  if (head[0] != unit) return 0;
  if (head[1] == 0x91) return 5;  // exception: unit, function | 0x80, code, CRC
  if (head[1] == 0x11) return size_t(3) + head[2] + 2;
  return 0;
}

bool ParseReportId(const uint8_t *frame, size_t length, std::string *text) {
  if (length < 5) return false;
  if (Crc16(frame, length - 2) != uint16_t(frame[length - 2] | (frame[length - 1] << 8)))
    return false;
  // Data: server ID (one byte), run indicator (0x00 or 0xFF), then the device's text.
  if (frame[1] != 0x11 || length != size_t(3) + frame[2] + 2 || frame[2] < 3) return false;
  if (frame[4] != 0x00 && frame[4] != 0xFF) return false;
  // The byte count includes server ID and run indicator: a count of 10 leaves 8 characters from
  // frame[5] on. The test for at least 3 above keeps the text from being empty.
  text->assign(reinterpret_cast<const char *>(frame + 5), size_t(frame[2]) - 2);
  return true;
}

}  // namespace halio

extern "C" {

// start counts from 0 and the copy stops at the end of source: "abcdef", 4, 10 gives "ef".
// destination needs room for the copied characters and the NUL.
HALIO_API void Halio_Mid(const char *source, int start, int length, char *destination) {
  if (!destination) return;
  destination[0] = '\0';
  if (!source || start < 0 || length <= 0) return;
  size_t len = strlen(source);
  if (size_t(start) >= len) return;
  size_t n = std::min(len - size_t(start), size_t(length));
  memcpy(destination, source + start, n);
  destination[n] = '\0';
}

}  // extern "C"
