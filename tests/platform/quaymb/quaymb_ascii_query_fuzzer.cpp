// Fuzz entry point for the ASCII query receiver: the input is what the line brings, in
// pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quaymb::AsciiReceiver rx;
  std::vector<uint8_t> frame;
  quaymbfuzz::InPieces(data, size, [&](const uint8_t *p, size_t n, bool) {
    rx.Feed(p, n);
    while (rx.Next(&frame)) {
      quaymbfuzz::Require(frame.size() >= 2 && 2 * frame.size() + 5 <= modbus::kMaxAsciiFrame);
      quaymbfuzz::ServeFrame(frame[0], frame.data() + 1, frame.size() - 1);
    }
    quaymbfuzz::Require(rx.Buffered() <= modbus::kMaxAsciiFrame);
  });
  return 0;
}
