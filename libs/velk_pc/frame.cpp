/*
 * Builds command texts and carries them to the serial library, turning its raw buffer into a Reply
 * of known length. Callers check the Target first, since Exchange narrows the port to eight bits
 * without checking it.
 */
#include "frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comlyn/comlyn.h"

namespace velk {

// A negative slot passes on purpose: it means the module itself.
bool TargetValid(const Target &t) {
  return t.port <= 0xFF && t.address >= 0 && t.address <= 0xFF && t.slot <= 9;
}

uint32_t Exchange(const Target &t, const std::string &command, const char *firstChars,
                  Reply *reply) {
  uint16_t scratch = 0;
  std::memset(reply->buf_, 0, sizeof reply->buf_);
  uint16_t status = Comlyn_SendCommand(static_cast<uint8_t>(t.port), command.c_str(), reply->buf_,
                                       t.timeout, t.checksum, &scratch);
  if (status != 0) return status;
  // The forced NUL bounds the strlen below.
  reply->buf_[kReplySize - 1] = '\0';
  size_t len = std::strlen(reply->buf_);
  // The last two characters are the checksum: ">0FA5" becomes ">0F".
  if (t.ChecksumMode()) {
    if (len < 2) return VELK_STATUS_BAD_REPLY;
    len -= 2;
    reply->buf_[len] = '\0';
  }
  reply->len_ = len;
  // The length test is needed because strchr also matches the terminating NUL.
  if (len == 0 || std::strchr(firstChars, reply->buf_[0]) == nullptr) return VELK_STATUS_BAD_REPLY;
  return VELK_STATUS_OK;
}

std::string Format(const char *fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A text that does not fit yields an empty string, not a truncated command.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace velk
