#include "win32/comports.h"

#include <strings.h>

#include <vector>

#include "win32/registry.h"

static const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::string ComPortDevicePath(int n) {
  if (n < 1) return "";
  std::string want = "COM" + std::to_string(n);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[1024];
      DWORD nameLen = sizeof name;
      BYTE data[64];
      DWORD dataLen = sizeof data, type = 0;
      LONG rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
      if (rc == ERROR_NO_MORE_ITEMS || rc == ERROR_BADDB) break;
      if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
      std::string port(reinterpret_cast<char *>(data), dataLen);
      while (!port.empty() && port.back() == '\0') port.pop_back();
      if (strcasecmp(port.c_str(), want.c_str()) == 0) {
        RegCloseKey(key);
        return name;
      }
    }
    RegCloseKey(key);
  }
  return "/dev/ttyS" + std::to_string(n - 1);
}

bool SetComPortDevicePath(int n, const std::string &devicePath) {
  if (n < 1) return false;
  std::string want = "COM" + std::to_string(n);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // Remove every entry that names this port, then add the new one.
  std::vector<std::string> stale;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameLen = sizeof name;
    BYTE data[64];
    DWORD dataLen = sizeof data, type = 0;
    LONG rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    std::string port(reinterpret_cast<char *>(data), dataLen);
    while (!port.empty() && port.back() == '\0') port.pop_back();
    if (strcasecmp(port.c_str(), want.c_str()) == 0) stale.push_back(name);
  }
  bool ok = true;
  for (auto &s : stale) ok = RegDeleteValueA(key, s.c_str()) == ERROR_SUCCESS && ok;
  if (!devicePath.empty())
    ok = RegSetValueExA(key, devicePath.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(want.c_str()),
                        DWORD(want.size() + 1)) == ERROR_SUCCESS && ok;
  RegCloseKey(key);
  return ok;
}
