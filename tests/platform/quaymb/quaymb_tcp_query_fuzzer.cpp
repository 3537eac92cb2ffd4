// Fuzz entry point for the TCP query receiver of one connection: the input is the stream, in
// pieces; a stream the receiver calls bad ends the connection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quaymb::TcpReceiver rx;
  std::vector<uint8_t> pdu;
  bool closed = false;
  quaymbfuzz::InPieces(data, size, [&](const uint8_t *p, size_t n, bool) {
    if (closed) return;
    rx.Feed(p, n);
    for (;;) {
      modbus::MbapHeader h;
      const auto r = rx.Next(&h, &pdu);
      if (r == quaymb::TcpReceiver::Result::kBad) {
        closed = true;
        return;
      }
      if (r == quaymb::TcpReceiver::Result::kNeedMore) break;
      quaymbfuzz::Require(h.protocol == 0 && pdu.size() + 1 == h.length);
      quaymbfuzz::ServeFrame(h.unit, pdu.data(), pdu.size());
    }
  });
  return 0;
}
