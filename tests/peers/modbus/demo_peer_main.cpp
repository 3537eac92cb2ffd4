// The libmodbus peer of the demo configuration: a Modbus TCP slave on 127.0.0.1:<port>
// (default 1502) whose holding register 0 counts up once a second and register 1 holds 1234.
// Runs until SIGINT or SIGTERM. Prints "listening on <port>" once it serves.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "modbus_peers.h"

int main(int argc, char **argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  peers::LibmodbusServer server;
  if (!server.StartTcp(argc > 1 ? std::atoi(argv[1]) : 1502)) {
    std::fprintf(stderr, "demo Modbus peer: cannot listen\n");
    return 1;
  }
  std::printf("listening on %d\n", server.Port());
  std::fflush(stdout);
  server.SetHoldingRegister(1, 1234);
  for (uint16_t n = 0;; ++n) {
    server.SetHoldingRegister(0, n);
    timespec wait = {1, 0};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  server.Stop();
  return 0;
}
