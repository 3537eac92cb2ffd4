// The exchange that every export shares: send one command, cut the checksum, check the first
// character. Parsing and storing the outputs is left to the export.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velk_pc.h"

namespace velk {

constexpr size_t kReplySize = 1024;

// Arguments shared by every command: the target module and the exchange settings.
struct Target {
  uint32_t port;
  int16_t address;
  int16_t slot;
  uint32_t checksum;
  uint32_t timeout;

  bool SubModule() const { return slot >= 0; }
  bool ChecksumMode() const { return (checksum & 0xFFFFu) != 0; }
};

// Checks what every command carries: port 0-255, address 0-255 and slot at most 9.
bool TargetValid(const Target &t);

// Holds one reply. text() is the reply without its checksum once Exchange returned 0.
class Reply {
 public:
  std::string_view text() const { return std::string_view(buf_, len_); }
  // The character at pos, or NUL beyond the end.
  char at(size_t pos) const { return pos < len_ ? buf_[pos] : '\0'; }
  std::string_view from(size_t pos) const {
    return pos < len_ ? text().substr(pos) : std::string_view();
  }
  size_t size() const { return len_; }

 private:
  friend uint32_t Exchange(const Target &, const std::string &, const char *, Reply *);
  char buf_[kReplySize] = {};
  size_t len_ = 0;
};

// Sends command and receives the reply. Returns the serial-port library's status when it is
// not 0; VELK_STATUS_BAD_REPLY when the reply (after the checksum cut) is empty or does not
// start with one of the characters of firstChars; else 0.
uint32_t Exchange(const Target &t, const std::string &command, const char *firstChars,
                  Reply *reply);

constexpr uint32_t kBadArgument = VELK_STATUS_BAD_ARGUMENT;
constexpr uint32_t kBadReply = VELK_STATUS_BAD_REPLY;

// Argument checks shared by the exports.
inline bool CountValid(int16_t n) { return n >= 0 && n <= VELK_MAX_COUNT; }
inline bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// printf into a std::string; the command texts are short and use only integer conversions.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velk
