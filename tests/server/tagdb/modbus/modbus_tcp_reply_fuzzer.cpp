// Fuzz entry point for the Modbus TCP reply reader: the first byte picks the request, the
// rest is what the peer sends back on the connection before it closes its side.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "tagdb/modbus/modbus_message.h"
#include "tagdb/modbus/oport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // The peer answers once the request has arrived (bytes waiting before it would be dropped
  // as unasked), then closes its side.
  std::thread peer([&] {
    uint8_t request[260];
    if (read(sv[1], request, sizeof request) > 0) {
      size_t sent = 0;
      while (sent + 1 < size) {
        ssize_t w = send(sv[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
    }
    shutdown(sv[1], SHUT_WR);
  });

  const int area = data[0] % 5;  // 4 = no function
  const uint16_t count = static_cast<uint16_t>(1 + (data[0] >> 3) * 4);
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingTcp, 1, area, 0, count));
  OPort port;  // its first transaction identifier is 1
  port.m_socket = sv[0];
  port.m_connected = 1;
  port.TcpTransact(m.get(), 50, sv[0]);
  // A request that was not sent leaves the peer waiting: end its read.
  shutdown(sv[0], SHUT_WR);
  peer.join();
  volatile unsigned sink =
      static_cast<unsigned>(m->CheckReply()) + m->GetSlaveAddress() + m->GetFunctionCode();
  for (int n = -1; n < 2100; n += 7) sink = sink + m->GetBit(n) + m->GetRegister(n / 2);
  (void)sink;
  port.CloseSocket();  // closes sv[0] unless the transaction did
  close(sv[1]);
  return 0;
}
