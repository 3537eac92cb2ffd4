// The server's program settings, kept as values of one registry key.
#pragma once
#include <string>

#include "win32/registry.h"
#include "win32/types.h"

// A registry key whose values a subclass exchanges with its members in both directions.
class CRegistrySection {
 public:
  CRegistrySection(HKEY root, std::string subkey) : m_root(root), m_subkey(std::move(subkey)) {}
  virtual ~CRegistrySection();
  CRegistrySection(const CRegistrySection &) = delete;
  CRegistrySection &operator=(const CRegistrySection &) = delete;

  // Writes every value of the subclass. False when the key cannot be created or a value
  // cannot be written (the values written before the failure stay written).
  bool Save();
  // Reads every value that exists into the members; missing values keep the members.
  // False when the key cannot be opened or created.
  bool Load();

  HKEY Root() const { return m_root; }
  const std::string &Subkey() const { return m_subkey; }

 protected:
  virtual void Exchange(bool save) = 0;
  // One value in the direction of the flag. Loading reads only a REG_DWORD of 4 bytes.
  void ExchangeDword(bool save, const char *name, DWORD *member);
  // Saving writes the text and its NUL; loading strips exactly one trailing NUL (a string
  // stored without one loads whole) and reads only REG_SZ values.
  void ExchangeString(bool save, const char *name, std::string &member);

 private:
  bool Transfer(bool save);

  HKEY m_root;
  std::string m_subkey;
  HKEY m_key = nullptr;
  bool m_failed = false;
};

// The Settings key of the server: HKLM\Software\MORVAX\QUOVINSvr\Settings.
class CAppSettings : public CRegistrySection {
 public:
  static constexpr const char *kSubkey = "Software\\MORVAX\\QUOVINSvr\\Settings";
  CAppSettings() : CRegistrySection(HKEY_LOCAL_MACHINE, kSubkey) {}
  CAppSettings(const CAppSettings &other);
  CAppSettings &operator=(const CAppSettings &other);

  DWORD m_dialogOpenFlag =
      1;  // 1 open the most recent file, 2 let the user choose on a start by COM
  DWORD m_systemTrayFlag = 1;  // after a start by COM: 1 hide with icon, 2 hide without icon
  DWORD m_multiTagFlag =
      255;  // Modbus prototype of the Add Multi Tags dialog: 0, 10, 30, 40; 255 none
  DWORD m_counterF = 1;
  DWORD m_counterO = 1;
  DWORD m_counterT = 1;
  DWORD m_counterS = 1;
  DWORD m_mType = 1;         // multi-tag data type: 0 BOOL, 1 I2, 2 I4, 3 R4, 4 UI2, 5 UI4
  DWORD m_clientUpdate = 0;  // 0 "Multi-Thread", 1 "Single-Thread"
  DWORD m_fileSource = 1;    // 1 recent files under the local machine, 0 under the current user
  std::string m_version = "1.16";
  std::string m_vendor = "MORVAX Co.,LTD";
  std::string m_logPath = "C:\\";
  std::string m_logFile = "OPCDbg.log";

 protected:
  void Exchange(bool save) override;

 private:
  void CopyValues(const CAppSettings &other);
};
