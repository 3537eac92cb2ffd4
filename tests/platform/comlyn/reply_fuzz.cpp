// Fuzz entry point of the serial library's reply assembly. The first byte chooses checksum
// mode and how the rest is split into reads.
#include <cstring>

#include "reply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  char reply[COMLYN_MAX_REPLY + 1];
  comlyn::ReplyReader r(reply, data[0] & 1);
  size_t chunk = 1 + (data[0] >> 1);
  const char *p = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  while (left > 0 && !r.Done()) {
    size_t n = left < chunk ? left : chunk;
    r.Feed(p, n);
    p += n;
    left -= n;
  }
  if (!r.Done()) r.Fail(COMLYN_TIMEOUT);
  size_t len = strnlen(reply, sizeof reply);
  if (len == sizeof reply) __builtin_trap();                  // always terminated
  if (r.Status() != COMLYN_OK && len != 0) __builtin_trap();  // failures hand out nothing
  if (r.Status() == COMLYN_OK && (r.Length() > COMLYN_MAX_REPLY || reply[r.Length()] != '\0'))
    __builtin_trap();
  if (r.Status() == COMLYN_OK && len != r.Length())
    __builtin_trap();  // the text is the whole reply
  return 0;
}
