/*
 * Maps COM port numbers to Linux device paths through the registry's SERIALCOMM key, where a
 * value's name is the device path and its data the port name. A lookup takes the first device
 * stored for the port, or a ttyS default when there is none. A change deletes the port's old
 * entries before it adds the new one.
 */
#include "win32/comports.h"

#include <strings.h>

#include <vector>

#include "win32/registry.h"

namespace {

const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The value names (device paths) of an open SERIALCOMM key whose data names port n.
std::vector<std::string> DevicesOfPort(HKEY key, int n) {
  std::string want = "COM" + std::to_string(n);
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    // The call overwrites both lengths, so each pass sets them back to the full buffer sizes.
    DWORD nameLen = sizeof name;
    BYTE data[64];
    DWORD dataLen = sizeof data, type = 0;
    LONG rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    // An entry too long for the buffers is skipped; it does not end the list.
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    std::string port(reinterpret_cast<char *>(data), dataLen);
    while (!port.empty() && port.back() == '\0') port.pop_back();
    if (strcasecmp(port.c_str(), want.c_str()) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace

std::string ComPortDevicePath(int n) {
  if (n < 1) return "";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    std::vector<std::string> devices = DevicesOfPort(key, n);
    RegCloseKey(key);
    if (!devices.empty()) return devices.front();
  }
  // COM numbers start at 1 and ttyS numbers at 0: COM1 is /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(n - 1);
}

bool SetComPortDevicePath(int n, const std::string &devicePath) {
  if (n < 1) return false;
  std::string port = "COM" + std::to_string(n);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // Remove every entry that names this port, then add the new one.
  bool ok = true;
  // The names are collected before the first deletion, because deleting shifts the indexes that
  // enumeration uses. The call stands to the left of "&& ok" so that it runs even after an earlier
  // failure.
  for (auto &stale : DevicesOfPort(key, n))
    ok = RegDeleteValueA(key, stale.c_str()) == ERROR_SUCCESS && ok;
  // An empty path leaves the port without an entry, back on its default. If the device already has
  // an entry for another port, that entry is overwritten and the device moves here.
  if (!devicePath.empty())
    ok = RegSetValueExA(key, devicePath.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE *>(port.c_str()),
                        DWORD(port.size() + 1)) == ERROR_SUCCESS &&
         ok;
  RegCloseKey(key);
  return ok;
}
