// The configuration window's profile: the list of the 16 most recently used configuration
// files and the print-preview page count, kept in the registry store under
// Software\MORVAX\QUOVINSvr of the hive that the File Source setting selects (1 or any value
// but 0: the local machine; 0: the current user):
//
//   Software\MORVAX\QUOVINSvr\Recent File List   "File1".."File16" (REG_SZ, most recent first)
//   Software\MORVAX\QUOVINSvr\Settings           "PreviewPages" (REG_DWORD, written when not 0)
//
// The hive is chosen at every call from the settings object's File Source at that moment, so
// a change made during a run takes effect at exit, where the list is written into the hive
// chosen then and the other hive's list is deleted. Registry failures are never reported: a
// read gives the default, a write is dropped. After the unregister command has removed the
// program's keys, nothing more is written.
//
// Window thread only.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tagdb/settings/settings.h"
#include "ui/core/cmdline.h"
#include "win32/registry.h"

namespace ui {

// The recent-file list: at most Size() entries, most recent first, no empty entry between two
// files.
class CRecentFileList {
 public:
  static constexpr int kDisplayLength = 30;
  explicit CRecentFileList(int size = 16) : m_entries(size) {}
  int Size() const { return int(m_entries.size()); }
  const std::string &operator[](int i) const { return m_entries[size_t(i)]; }
  // Puts path at the top; an entry equal to it moves up instead of repeating.
  void Add(const std::string &path);
  // Removes entry i; the ones below move up.
  void Remove(int i);
  void Set(int i, std::string path) { m_entries[size_t(i)] = std::move(path); }
  int Count() const;  // entries up to the last non-empty one
  // "&1 /srv/plant.tdb", shortened to kDisplayLength characters.
  std::string MenuText(int i) const;

 private:
  std::vector<std::string> m_entries;
};

class CProfile {
 public:
  static constexpr const char *kRegistryKey = "MORVAX";
  static constexpr const char *kProfileName = "QUOVINSvr";
  static constexpr const char *kRecentSection = "Recent File List";
  static constexpr const char *kRecentEntryFormat = "File%d";
  static constexpr const char *kSettingsSection = "Settings";
  static constexpr const char *kPreviewPages = "PreviewPages";

  // settings is the application's settings object; it must outlive this object.
  explicit CProfile(CAppSettings &settings) : m_settings(settings) {}

  // The hive that File Source selects now, and the other one.
  HKEY Hive() const;
  HKEY OtherHive() const;

  // Software\MORVAX\QUOVINSvr (created when missing) in the hive; null on failure. The caller
  // closes it.
  HKEY GetAppRegistryKey() const;
  HKEY GetSectionKey(const std::string &section) const;
  std::string GetProfileString(const std::string &section, const std::string &entry,
                               const std::string &defaultValue = {}) const;
  int GetProfileInt(const std::string &section, const std::string &entry, int defaultValue) const;
  // entry null deletes the whole section; value null deletes the entry.
  bool WriteProfileString(const char *section, const char *entry, const char *value);
  bool WriteProfileInt(const char *section, const char *entry, int value);

  // Loads the settings from the registry first (File Source decides the hive), then creates
  // the recent-file list with count entries (none with 0) and reads it, and the print-preview
  // page count.
  void LoadStdProfileSettings(int count = 16);
  void ReadRecentFileList();
  void WriteRecentFileList();
  // Writes the list (when it exists) and PreviewPages (when not 0). Nothing after unregister.
  void SaveStdProfileSettings();
  // Deletes Software\MORVAX\QUOVINSvr\Recent File List of the hive not in use, when it exists.
  // Nothing after unregister.
  void DeleteOtherHiveRecentFileList();
  // Runs DeleteRegistryTree when the command line asks for the unregister command; false then.
  bool HandleAppUnregister(const CommandLineInfo &cmd);
  // Deletes Software\MORVAX\QUOVINSvr of the local machine, and Software\MORVAX when nothing
  // else is left below it. From then on this profile writes nothing.
  bool DeleteRegistryTree();
  bool UnregisterRan() const { return m_unregistered; }

  CRecentFileList *RecentFiles() { return m_recent.get(); }
  int PreviewPages() const { return m_previewPages; }
  void SetPreviewPages(int n) { m_previewPages = n; }

 private:
  CAppSettings &m_settings;
  std::unique_ptr<CRecentFileList> m_recent;
  int m_previewPages = 0;
  bool m_unregistered = false;
};

}  // namespace ui
