// The start-up and shut-down decisions of the server program, as pure functions: the
// settings check, what the command line and settings make of a start, which document opens,
// what happens when it cannot be opened, the exit status of a registration run and what is
// written at exit. The program's main (server/app) runs the steps; these say which:
//
//   word = FindRegistrationWord(args)            register / unregister: do it, then exit
//                                                 with RegistrationExitStatus(all succeeded)
//   cmd = ParseCommandLine(args)
//   profile.LoadStdProfileSettings(16)            loads the settings first, then the list
//   if (ResetSettingsUnlessValid(settings)) settings.Save()
//   plan = DecideStartup(word, cmd, settings)     by COM: file chooser, tray, auto-exit
//   profile.HandleAppUnregister(cmd)              the unregister command: nothing more written
//   doc = ChooseDocument(cmd, File1, exists)      open; on failure OnDocumentOpenFailed(doc)
//   ... COM thread; the frame's ArmAutoExit() once the class object is registered ...
//   at exit: settings.Load(); w = PlanShutdownWrites(profile.UnregisterRan()) and only the
//   writes it allows (SaveStdProfileSettings, DeleteOtherHiveRecentFileList, settings.Save()).
#pragma once
#include <functional>
#include <string>

#include "tagdb/settings/settings.h"
#include "ui/core/cmdline.h"

namespace ui {

// True when the loaded settings pass: DialogOpenFlag and SystemTrayFlag 1 or 2, MultiTagFlag
// 255, the four counters 1, Vendor "MORVAX Co.,LTD" and Version "3.10" exactly.
bool SettingsPass(const CAppSettings &s);
// Resets the checked values when they do not pass (MType, ClientUpdate, File Source and the
// log values keep theirs). True when it reset them: the caller then saves the settings.
bool ResetSettingsUnlessValid(CAppSettings &s);

enum class StartupAction { kRegister, kUnregister, kRunWindow };
enum class WindowMode { kShowMaximized, kHiddenWithTrayIcon, kHidden };

struct StartupPlan {
  StartupAction action = StartupAction::kRunWindow;
  bool startedByCom = false;    // Embedding or Automation: tray mode, auto-exit, hidden window
  bool runFileChooser = false;  // ask the user for a file first (DialogOpenFlag 2, by COM)
  WindowMode window = WindowMode::kShowMaximized;
};

// The decision of a start. settings must have been loaded and checked (ResetSettingsUnlessValid)
// before: the plan reads DialogOpenFlag and SystemTrayFlag from it.
StartupPlan DecideStartup(RegistrationWord word, const CommandLineInfo &cmd,
                          const CAppSettings &settings);

// Which document start-up creates.
struct DocumentChoice {
  bool open = false;            // false: a new, empty configuration
  std::string file;             // the file to open
  bool fromRecentList = false;  // the file came from the recent-file fallback
};

// The document of a start: the file the command line (or the file chooser) names; else the
// most recent file ("File1") when it is not empty and exists; else a new configuration.
DocumentChoice ChooseDocument(const CommandLineInfo &cmd, const std::string &recentFile1,
                              const std::function<bool(const std::string &)> &fileExists);

// After the chosen file could not be opened: a file named by the user ends start-up; a file
// that only came from the recent-file list gives way to a new configuration.
enum class OpenFailureStep { kEndStartup, kNewDocument };
OpenFailureStep OnDocumentOpenFailed(const DocumentChoice &choice);

// The process exit status of a registration run: 0 when everything succeeded, 1 otherwise.
int RegistrationExitStatus(bool succeeded);

// What shut-down writes. After the unregister command ran nothing is written: neither the
// recent-file list, nor the other hive's deletion, nor the settings (which would create the
// key tree again that the command removed).
struct ShutdownWrites {
  bool saveProfile = true;          // recent-file list and PreviewPages
  bool deleteOtherHiveList = true;  // the recent-file list of the hive not in use
  bool saveSettings = true;         // MultiTagFlag 255, then the settings saved
};
ShutdownWrites PlanShutdownWrites(bool unregisterRan);

}  // namespace ui
