/*
 * Chooses the port backend once, from the environment or else the registry, and serves byte-wide
 * x86 port access through it; UsePortIo has to run first, because PortIn and PortOut test the flag
 * it sets without running the choice themselves.
 */
#include "portio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/registry.h"

#if defined(QUOVIN_REAL_PORT_IO) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#define TARNSDK_HAVE_PORTIO 1
#endif

namespace tarnsdk {

namespace {
std::once_flag g_once;
bool g_portio = false;                  // the port-I/O backend was chosen
[[maybe_unused]] bool g_ready = false;  // and iopl succeeded

std::string ChosenBackend() {
  // A variable that is set wins even when it is empty; the registry is then not asked.
  if (const char *e = std::getenv("QUOVIN_TARNSDK_BACKEND")) return e;
  std::string v;
  if (reg::ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarn\\TarnSDK", "Backend", &v)) return v;
  return "";
}

void Init() {
  std::call_once(g_once, [] {
    if (ChosenBackend() != "portio") return;
#ifdef TARNSDK_HAVE_PORTIO
    // Set before iopl is tried: if iopl fails, UsePortIo still returns true, so callers stay on
    // this backend and read 0xFF instead of moving to the simulation.
    g_portio = true;
    if (iopl(3) == 0) {
      g_ready = true;
    } else {
      std::fprintf(stderr, "TarnSDK: port I/O unavailable (iopl: %s); ports read 0xFF\n",
                   std::strerror(errno));
    }
#else
    std::fprintf(stderr, "TarnSDK: built without port I/O; using the simulated backplane\n");
#endif
  });
}
}  // namespace

bool UsePortIo() {
  Init();
  return g_portio;
}

uint8_t PortIn(uint32_t port) {
#ifdef TARNSDK_HAVE_PORTIO
  // inb takes a 16-bit port, so a larger number is answered with 0xFF rather than cut down to some
  // other port.
  if (g_ready && port <= 0xFFFF) return inb(uint16_t(port));
#endif
  return 0xFF;
}

void PortOut(uint32_t port, uint8_t value) {
#ifdef TARNSDK_HAVE_PORTIO
  if (g_ready && port <= 0xFFFF) outb(value, uint16_t(port));
#endif
}

}  // namespace tarnsdk
