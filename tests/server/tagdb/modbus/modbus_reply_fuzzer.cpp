// Fuzz entry point for the Modbus reply parsers: the first byte picks the framing and the
// request, the rest is the reply as it came off the wire.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tagdb/modbus/modbus_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const int kFramings[] = {kFramingRtu, kFramingAscii, kFramingTcp};
  const int framing = kFramings[data[0] % 3];
  const int area = (data[0] >> 2) % 5;  // 4 = no function
  const uint16_t count = static_cast<uint16_t>(1 + (data[0] >> 4) * 9);
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(framing, 1, area, 0, count));
  m->NoteRequest();
  m->Reset();
  for (size_t i = 1; i < size; ++i) {
    if (!m->AppendReceived(data[i])) break;
    if (m->IsReplyComplete()) break;
  }
  m->SetState(kMsgComplete);
  volatile unsigned sink = m->GetSlaveAddress() + m->GetFunctionCode();
  sink = sink + static_cast<unsigned>(m->CheckReply());
  for (int n = -1; n < 2100; n += 7) sink = sink + m->GetBit(n) + m->GetRegister(n / 2);
  (void)sink;
  return 0;
}
