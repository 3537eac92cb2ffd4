// The COM-port name map: "COMn" to the device path of the serial line.
//
// The map lives in the registry key HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: each value's name
// is a device path and its data the port name ("COM3"), as Windows keeps it. A port that
// the map does not name is /dev/ttyS{n-1}.
#pragma once
#include <string>

// Device path of COM port n (n >= 1). Returns "" for n < 1.
std::string ComPortDevicePath(int n);
// Points COM port n at a device path (tests use socat pty links); an empty path removes it.
bool SetComPortDevicePath(int n, const std::string &devicePath);
