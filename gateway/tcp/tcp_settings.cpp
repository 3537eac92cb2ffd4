#include "tcp/tcp_settings.h"

#include "ui/gateway_files.h"

namespace {
// The key's number (0 when it does not start with one), or def when the key is missing or
// empty.
long ReadNumber(const std::string &file, const char *key, long def) {
  const std::string text = ReadProfileString(file, kTcpConfigSection, key);
  return text.empty() ? def : ReadDecimal(text);
}
}  // namespace

TcpGatewaySettings ReadSettingsRecord(const std::string &file) {
  TcpGatewaySettings s;
  s.autoImport = static_cast<int>(ReadNumber(file, "AutoImport", 0) & 0xFF);
  s.updateRate = static_cast<int>(ReadNumber(file, "Updaterate", 300) & 0xFFFF);
  s.active = static_cast<int>(ReadNumber(file, "Active", 0) & 0xFF);
  s.bindAddress = ReadProfileString(file, kTcpConfigSection, "BindAddress");
  s.port = static_cast<int>(ReadNumber(file, "Port", 502));
  return s;
}

bool WriteAutoImport(const std::string &file, bool on) {
  return WriteProfileValue(file, kTcpConfigSection, "AutoImport", on ? "1" : "0");
}
