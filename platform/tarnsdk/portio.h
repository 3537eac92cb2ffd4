// Real x86 port I/O (iopl + inb/outb), chosen by QUOVIN_TARNSDK_BACKEND=portio or the registry
// value HKLM\SOFTWARE\Tarn\TarnSDK "Backend" = "portio"; only in builds with
// QUOVIN_REAL_PORT_IO on x86. Otherwise the simulated backplane serves every port.
#pragma once
#include <cstdint>

namespace tarnsdk {
bool UsePortIo();
uint8_t PortIn(uint32_t port);
void PortOut(uint32_t port, uint8_t value);
}  // namespace tarnsdk
