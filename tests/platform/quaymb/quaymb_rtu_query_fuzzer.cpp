// Fuzz entry point for the RTU query receiver: the input is what the line brings, in pieces,
// with a silence after the last.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quaymb::RtuReceiver rx;
  std::vector<uint8_t> frame;
  quaymbfuzz::InPieces(data, size, [&](const uint8_t *p, size_t n, bool last) {
    rx.Feed(p, n);
    while (rx.Next(last, &frame)) {
      quaymbfuzz::Require(frame.size() >= 2 && frame.size() + 2 <= modbus::kMaxRtuFrame);
      quaymbfuzz::ServeFrame(frame[0], frame.data() + 1, frame.size() - 1);
    }
    quaymbfuzz::Require(rx.Buffered() <= 2 * modbus::kMaxRtuFrame);
  });
  return 0;
}
