// The TCP gateway's settings file, Config.ini beside the program, section "Configure":
// AutoImport (connect at start and import the item list), Updaterate (the OPC group's update
// rate in ms, 300 when the key is missing), Active (read, used by nothing), and where the
// Modbus TCP slave listens: BindAddress (an IPv4 address; missing or empty: every interface)
// and Port (missing: 502). Only AutoImport is ever written, by a click on Auto Connect.
#pragma once
#include <string>

struct TcpGatewaySettings {
  int autoImport = 0;       // low 8 bits of the number read
  int updateRate = 300;     // 16 bits
  int active = 1;           // low 8 bits; no effect
  std::string bindAddress;  // "" for every interface
  int port = 502;           // as read; the slave refuses what is no TCP port
};

constexpr const char *kTcpConfigFile = "Config.ini";
constexpr const char *kTcpConfigSection = "Configure";

// Reads the settings file (a missing file, key or empty value gives the defaults above; a
// value that does not start with a number reads as 0).
TcpGatewaySettings ReadSettingsRecord(const std::string &file);
// Writes "AutoImport" as "1" or "0". False when the file cannot be written.
bool WriteAutoImport(const std::string &file, bool on);
