/*
 * Moves the members of a settings object to and from the values of one registry key. Save and Load
 * both run Transfer, which opens the key, calls the subclass's Exchange with the direction and
 * closes the key again. The Exchange helpers share the open key and a failure flag through the
 * base class, so they work only during a Transfer.
 */
#include "tagdb/settings/settings.h"

#include <string>

// Transfer closes the key itself; one is left here only if Exchange threw.
CRegistrySection::~CRegistrySection() {
  if (m_key) RegCloseKey(m_key);
}

bool CRegistrySection::Save() { return Transfer(true); }
bool CRegistrySection::Load() { return Transfer(false); }

bool CRegistrySection::Transfer(bool save) {
  HKEY key = nullptr;
  // Loading also creates a missing key and asks for full access, so it fails for an account that
  // may not write there.
  if (RegCreateKeyExA(m_root, m_subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  if (m_key) RegCloseKey(m_key);
  m_key = key;
  m_failed = false;
  Exchange(save);
  RegCloseKey(m_key);
  m_key = nullptr;
  return !m_failed;
}

void CRegistrySection::ExchangeDword(bool save, const char *name, DWORD *member) {
  if (!m_key) return;
  if (save) {
    // A failed write is only noted; Exchange goes on to the remaining values and Save returns
    // false at the end.
    if (RegSetValueExA(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(member), 4) !=
        ERROR_SUCCESS)
      m_failed = true;
    return;
  }
  // Read into a local, so a missing value, another type or another size leaves the member's
  // present value.
  DWORD type = 0, size = 4, value = 0;
  LONG rc = RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
  if (rc == ERROR_SUCCESS && type == REG_DWORD && size == 4) *member = value;
}

void CRegistrySection::ExchangeString(bool save, const char *name, std::string &member) {
  if (!m_key) return;
  if (save) {
    if (RegSetValueExA(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(member.c_str()),
                       DWORD(member.size() + 1)) != ERROR_SUCCESS)
      m_failed = true;
    return;
  }
  // The first query gets the size, the second the text. If the value grows in between, the second
  // fails and the member is kept.
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return;
  std::string buf(size, '\0');
  if (RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return;
  // "C:\" is saved as 4 bytes with its NUL; loading gets 4 and drops the last, leaving 3.
  buf.resize(size);
  if (!buf.empty() && buf.back() == '\0') buf.pop_back();
  member = buf;
}

// The base cannot be copied, so the copy starts with no open key and takes over the values alone.
CAppSettings::CAppSettings(const CAppSettings &other)
    : CRegistrySection(HKEY_LOCAL_MACHINE, kSubkey) {
  CopyValues(other);
}

CAppSettings &CAppSettings::operator=(const CAppSettings &other) {
  if (this != &other) CopyValues(other);
  return *this;
}

void CAppSettings::CopyValues(const CAppSettings &o) {
  m_dialogOpenFlag = o.m_dialogOpenFlag;
  m_systemTrayFlag = o.m_systemTrayFlag;
  m_multiTagFlag = o.m_multiTagFlag;
  m_counterF = o.m_counterF;
  m_counterO = o.m_counterO;
  m_counterT = o.m_counterT;
  m_counterS = o.m_counterS;
  m_mType = o.m_mType;
  m_clientUpdate = o.m_clientUpdate;
  m_fileSource = o.m_fileSource;
  m_version = o.m_version;
  m_vendor = o.m_vendor;
  m_logPath = o.m_logPath;
  m_logFile = o.m_logFile;
}

// One list serves both directions. A new setting needs a line here and in CopyValues; changing a
// name, including the space in "File Source", orphans the stored value.
void CAppSettings::Exchange(bool save) {
  ExchangeDword(save, "DialogOpenFlag", &m_dialogOpenFlag);
  ExchangeDword(save, "SystemTrayFlag", &m_systemTrayFlag);
  ExchangeDword(save, "MultiTagFlag", &m_multiTagFlag);
  ExchangeDword(save, "CounterF", &m_counterF);
  ExchangeDword(save, "CounterO", &m_counterO);
  ExchangeDword(save, "CounterT", &m_counterT);
  ExchangeDword(save, "CounterS", &m_counterS);
  ExchangeDword(save, "MType", &m_mType);
  ExchangeDword(save, "ClientUpdate", &m_clientUpdate);
  ExchangeDword(save, "File Source", &m_fileSource);
  ExchangeString(save, "Version", m_version);
  ExchangeString(save, "Vendor", m_vendor);
  ExchangeString(save, "LogPath", m_logPath);
  ExchangeString(save, "LogFile", m_logFile);
}
