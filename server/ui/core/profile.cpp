// The profile and recent-file list (see ui/core/profile.h).
#include "ui/core/profile.h"

#include <cstdio>
#include <memory>

#include "ui/core/tables.h"

namespace ui {

namespace {

// Keeps the recent-file list and the preview page count in the registry, using a new chain of keys
// for each access. The load reads both into memory, the list is edited there, and the save writes
// them back. The hive is worked out again at every access, so a load and a later save can use
// different hives. Once the unregister flag is set, the write and delete methods that test it
// return early.
constexpr REGSAM kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

// A null parent gives null, so calls can be chained and only the last result needs a test.
HKEY CreateKey(HKEY parent, const char *name) {
  if (!parent) return nullptr;
  HKEY k = nullptr;
  if (RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return k;
}

// Unlike CreateKey, this adds nothing to the registry when the key is missing.
HKEY OpenKey(HKEY parent, const char *name) {
  if (!parent) return nullptr;
  HKEY k = nullptr;
  if (RegOpenKeyExA(parent, name, 0, kAccess, &k) != ERROR_SUCCESS) return nullptr;
  return k;
}

struct KeyCloser {
  void operator()(RegKeyObject *k) const {
    if (k) RegCloseKey(k);
  }
};
using Key = std::unique_ptr<RegKeyObject, KeyCloser>;

std::string EntryName(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, CProfile::kRecentEntryFormat, n);
  return buf;
}

}  // namespace

void CRecentFileList::Add(const std::string &path) {
  if (path.empty() || m_entries.empty()) return;
  // The search stops at the last slot even without a match, so a new path pushes the oldest entry
  // out. With a, b, c: adding b gives b, a, c; adding d gives d, a, b.
  size_t i = 0;
  while (i + 1 < m_entries.size() && m_entries[i] != path) ++i;
  for (; i > 0; --i) m_entries[i] = std::move(m_entries[i - 1]);
  m_entries[0] = path;
}

void CRecentFileList::Remove(int i) {
  if (i < 0 || i >= Size()) return;
  for (size_t k = size_t(i); k + 1 < m_entries.size(); ++k)
    m_entries[k] = std::move(m_entries[k + 1]);
  // The last slot still holds the removed entry or a moved-from string, so it is cleared.
  m_entries.back().clear();
}

int CRecentFileList::Count() const {
  // Counts back from the end, so an empty slot between two files is included: a, empty, b gives 3.
  int n = Size();
  while (n > 0 && m_entries[size_t(n - 1)].empty()) --n;
  return n;
}

std::string CRecentFileList::MenuText(int i) const {
  // There is no range check here: i must be from 0 to Size() - 1.
  return RecentFileMenuText(i, m_entries[size_t(i)], kDisplayLength);
}

HKEY CProfile::Hive() const {
  return m_settings.m_fileSource == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

HKEY CProfile::OtherHive() const {
  return Hive() == HKEY_LOCAL_MACHINE ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

HKEY CProfile::GetAppRegistryKey() const {
  // The holders close the intermediate keys on return; the key returned stays open and belongs to
  // the caller.
  Key software(CreateKey(Hive(), "Software"));
  Key company(CreateKey(software.get(), kRegistryKey));
  return CreateKey(company.get(), kProfileName);
}

HKEY CProfile::GetSectionKey(const std::string &section) const {
  // Creates a missing section, even when the caller only wants to read.
  Key app(GetAppRegistryKey());
  return CreateKey(app.get(), section.c_str());
}

std::string CProfile::GetProfileString(const std::string &section, const std::string &entry,
                                       const std::string &defaultValue) const {
  Key key(GetSectionKey(section));
  if (!key) return defaultValue;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and gets only the type and size; the second fills a buffer of
  // that size.
  if (RegQueryValueExA(key.get(), entry.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return defaultValue;
  std::string buf(size, '\0');
  if (size > 0 && RegQueryValueExA(key.get(), entry.c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE *>(buf.data()), &size) != ERROR_SUCCESS)
    return defaultValue;
  buf.resize(size);
  // The stored size normally counts the terminating null: "abc" comes back as 4 bytes and is cut
  // to 3.
  if (!buf.empty() && buf.back() == '\0') buf.pop_back();
  return buf;
}

int CProfile::GetProfileInt(const std::string &section, const std::string &entry,
                            int defaultValue) const {
  Key key(GetSectionKey(section));
  if (!key) return defaultValue;
  DWORD type = 0, value = 0, size = sizeof value;
  // A longer value fails the call and a shorter one fails the size test; both give the default.
  if (RegQueryValueExA(key.get(), entry.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&value),
                       &size) != ERROR_SUCCESS ||
      size != sizeof value)
    return defaultValue;
  return int(value);
}

bool CProfile::WriteProfileString(const char *section, const char *entry, const char *value) {
  if (m_unregistered) return false;
  // Handled before GetSectionKey, which would create the section about to be deleted.
  if (!entry) {
    Key app(GetAppRegistryKey());
    if (!app) return false;
    LONG rc = RegDeleteTreeA(app.get(), section);
    // A section that was already missing counts as deleted.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  Key key(GetSectionKey(section));
  if (!key) return false;
  if (!value) return RegDeleteValueA(key.get(), entry) == ERROR_SUCCESS;
  return RegSetValueExA(key.get(), entry, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                        DWORD(std::char_traits<char>::length(value) + 1)) == ERROR_SUCCESS;
}

bool CProfile::WriteProfileInt(const char *section, const char *entry, int value) {
  if (m_unregistered) return false;
  Key key(GetSectionKey(section));
  if (!key) return false;
  // Negative numbers survive the round trip: -1 is stored as 0xFFFFFFFF and GetProfileInt casts it
  // back.
  DWORD v = DWORD(value);
  return RegSetValueExA(key.get(), entry, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v),
                        sizeof v) == ERROR_SUCCESS;
}

void CProfile::LoadStdProfileSettings(int count) {
  // The hive of the list follows File Source: the settings are read from the registry first.
  m_settings.Load();
  // With a count of 0 no list is created here, and the list methods return early while there is
  // none.
  if (count > 0) {
    m_recent = std::make_unique<CRecentFileList>(count);
    ReadRecentFileList();
  }
  m_previewPages = GetProfileInt(kSettingsSection, kPreviewPages, 0);
}

void CProfile::ReadRecentFileList() {
  if (!m_recent) return;
  for (int n = 1; n <= m_recent->Size(); ++n)
    m_recent->Set(n - 1, GetProfileString(kRecentSection, EntryName(n), ""));
}

void CProfile::WriteRecentFileList() {
  if (!m_recent || m_unregistered) return;
  // Clears the whole section first, otherwise entries no longer in the list would remain in the
  // registry and be read back.
  WriteProfileString(kRecentSection, nullptr, nullptr);
  for (int n = 1; n <= m_recent->Size(); ++n) {
    const std::string &e = (*m_recent)[n - 1];
    if (!e.empty()) WriteProfileString(kRecentSection, EntryName(n).c_str(), e.c_str());
  }
}

void CProfile::SaveStdProfileSettings() {
  if (m_unregistered) return;
  if (m_recent) WriteRecentFileList();
  if (m_previewPages != 0) WriteProfileInt(kSettingsSection, kPreviewPages, m_previewPages);
}

void CProfile::DeleteOtherHiveRecentFileList() {
  if (m_unregistered) return;
  HKEY hive = OtherHive();
  // Opens level by level without creating, so a missing level ends in a null list and nothing is
  // deleted.
  Key software(OpenKey(hive, "SOFTWARE"));
  Key company(OpenKey(software.get(), kRegistryKey));
  Key product(OpenKey(company.get(), kProfileName));
  Key list(OpenKey(product.get(), kRecentSection));
  if (!list) return;
  // Closes the handle to the section before deleting it.
  list.reset();
  // The path repeats the key names used above as a literal, so the two must change together.
  RegDeleteTreeA(hive, "SOFTWARE\\MORVAX\\QUOVINSvr\\Recent File List");
}

bool CProfile::HandleAppUnregister(const CommandLineInfo &cmd) {
  if (cmd.shellCommand != CommandLineInfo::kAppUnregister) return true;
  DeleteRegistryTree();
  return false;
}

bool CProfile::DeleteRegistryTree() {
  // Set before the deletion and whatever its result, so that a later save cannot create the keys
  // again.
  m_unregistered = true;
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr");
  Key company(OpenKey(HKEY_LOCAL_MACHINE, "Software\\MORVAX"));
  if (company) {
    char name[256];
    DWORD len = sizeof name;
    // Asking for subkey 0 is enough: success means that at least one other key is left under the
    // parent.
    bool hasSubKey = RegEnumKeyExA(company.get(), 0, name, &len, nullptr, nullptr, nullptr,
                                   nullptr) == ERROR_SUCCESS;
    company.reset();
    if (!hasSubKey) RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\MORVAX");
  }
  return true;
}

}  // namespace ui
