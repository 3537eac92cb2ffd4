// Assembles a reply from the bytes read from the line: up to CR, at most COMLYN_MAX_REPLY
// characters kept, checksum digits checked in checksum mode.
#pragma once
#include <cstddef>
#include <cstdint>

#include "comlyn/comlyn.h"

namespace comlyn {

// 8-bit sum of the characters.
uint8_t Sum8(const char *s, size_t n);

class ReplyReader {
 public:
  // reply must hold COMLYN_MAX_REPLY + 1 bytes; it always holds a NUL-terminated text.
  ReplyReader(char *reply, bool checksum) : reply_(reply), checksum_(checksum) { reply_[0] = '\0'; }
  // Takes bytes; returns true once the CR arrived (bytes after it are not used), with the
  // status in Status().
  bool Feed(const char *data, size_t n);
  bool Done() const { return done_; }
  uint16_t Status() const { return status_; }
  size_t Length() const { return status_ == COMLYN_OK && done_ ? got_ : 0; }
  // Ends an unfinished reply with a failure status: the reply becomes "".
  void Fail(uint16_t status);

 private:
  char *reply_;
  bool checksum_;
  size_t got_ = 0;
  bool overflow_ = false, garbled_ = false, done_ = false;
  uint16_t status_ = COMLYN_TIMEOUT;
};

}  // namespace comlyn
