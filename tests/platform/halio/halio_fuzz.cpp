// Fuzz entry point of the module-reply parsers: the first byte picks the parser and its
// options, the rest is the reply as it came off the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "halio/halio.h"
#include "halio_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 3) == 3) {
    // A Modbus RTU answer, read as the library reads it: three bytes, then what they announce.
    if (size < 3) return 0;
    const size_t want = halio::ReportIdFrameLength(data, uint8_t(mode >> 2));
    if (want == 0 || want > size || want > 260) return 0;
    std::string text;
    if (halio::ParseReportId(data, want, &text) && text.size() > 255) __builtin_trap();
    return 0;
  }
  // A serial-module reply (the serial-port library hands it over NUL-terminated, without CR).
  std::vector<char> reply(data, data + size);
  reply.push_back('\0');
  const size_t length = strnlen(reply.data(), reply.size());
  std::string body;
  if (!halio::ParseVelkReply(reply.data(), length, (mode & 4) != 0, mode >> 3, &body)) return 0;
  if (body.size() + 3 > length) __builtin_trap();
  if ((mode & 3) == 0) {
    (void)halio::ValidName(body, HALIO_NAME_SIZE - 1);
  } else {
    uint32_t codes[HALIO_MAX_EXPANSION_SLOTS];
    if (halio::ParseSlotCodes(body, HALIO_MAX_EXPANSION_SLOTS, codes))
      for (size_t i = 0; i < body.size(); ++i)
        if (codes[i] > 15) __builtin_trap();
  }
  char mid[8];
  Halio_Mid(reply.data(), mode & 7, 4, mid);
  return 0;
}
