#include "tcp/tcp_settings.h"

#include "win32/profile.h"

namespace {
// The key's number (0 when it does not start with one), or def when the key is missing.
int ReadNumber(const std::string &file, const char *key, int def) {
  char buf[200];
  const char *kMissing = "\x01";
  GetPrivateProfileStringA(kTcpConfigSection, key, kMissing, buf, sizeof buf, file.c_str());
  if (std::string(buf) == kMissing) return def;
  return GetPrivateProfileIntA(kTcpConfigSection, key, 0, file.c_str());
}
}  // namespace

TcpGatewaySettings ReadSettingsRecord(const std::string &file) {
  TcpGatewaySettings s;
  s.autoImport = ReadNumber(file, "AutoImport", 0) & 0xFF;
  s.updateRate = ReadNumber(file, "Updaterate", 300) & 0xFFFF;
  s.active = ReadNumber(file, "Active", 0) & 0xFF;
  s.bindAddress = ini::ReadString(file, kTcpConfigSection, "BindAddress", "");
  s.port = ReadNumber(file, "Port", 502);
  return s;
}

bool WriteAutoImport(const std::string &file, bool on) {
  return WritePrivateProfileStringA(kTcpConfigSection, "AutoImport", on ? "1" : "0",
                                    file.c_str()) != FALSE;
}
