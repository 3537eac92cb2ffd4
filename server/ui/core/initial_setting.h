// The Initial Setting dialog's model: how the program starts (DialogOpenFlag), how its window
// hides after a start by COM (SystemTrayFlag), how the devices are read (ClientUpdate: the
// poll threads or each OPC group by itself) and which hive keeps the recent-file list
// (File Source). It edits a settings object of its own, loaded from the registry store when
// the dialog opens and saved, all values, when it is confirmed; Cancel saves nothing.
//
// Every radio button stands alone; the click handlers keep the two of each pair exclusive.
// The communication mechanism reaches the running document only on a confirmed save and only
// while no OPC client object is alive (a group reads the document's copy while it runs);
// otherwise it takes effect at the next start. The debug-log path (a hidden edit with a hidden
// check box) is split into folder and file name only when the check box made it editable; the
// folder is then created when it is an absolute path. Nothing writes a log: the two values are
// only stored. Window thread only.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "tagdb/settings/settings.h"

namespace ui {

namespace initial_setting {
inline constexpr std::string_view kCaption = "Initial Setting Dialog";
inline constexpr int kDialogId = 264;
inline constexpr int kLastOne = 1192;        // DialogOpenFlag 1
inline constexpr int kUserSelect = 1190;     // DialogOpenFlag 2
inline constexpr int kAdministrator = 1283;  // File Source 1
inline constexpr int kCurrentUser = 1282;    // File Source 0
inline constexpr int kHide = 1214;           // SystemTrayFlag 2
inline constexpr int kMinimize = 1213;       // SystemTrayFlag 1
inline constexpr int kSingleThread = 1257;   // ClientUpdate 1
inline constexpr int kMultiThread = 1258;    // ClientUpdate 0
inline constexpr int kLogPathCheck = 1226;
inline constexpr int kLogPathEdit = 1220;
inline constexpr int kLogPathMaxChars = 255;
inline constexpr std::string_view kDefaultLogFile = "OPCDbg.log";
inline constexpr std::string_view kLogPathHint = "Default: C:\\OPCDbg.log";
inline constexpr std::string_view kSaveFailedText =
    "The settings could not be saved. They stay as they were; correct the registry store and "
    "press OK again, or Cancel.";

// A group box and its two radio buttons, top to bottom as the dialog shows them.
struct RadioPair {
  std::string_view title;
  int upper, lower;
  std::string_view upperText, lowerText;
};
inline constexpr std::array<RadioPair, 4> kPairs = {{
    {"File Open Dialog", kLastOne, kUserSelect, "Last One (Auto-load, No Ask)",
     "User Select (Manually)"},
    {"Recent File Source", kAdministrator, kCurrentUser, "Administrator Account",
     "Current User Account"},
    {"System Tray", kHide, kMinimize, "Hide (Hide in Background)",
     "Minimize (Show Icon on System Tray)"},
    {"Communication Mechanism", kSingleThread, kMultiThread, "Single-Thread", "Multi-Thread"},
}};
}  // namespace initial_setting

// The debug-log text split into its stored values: a text that is empty or ends with a
// separator ('\' or '/') is the folder, with the file "OPCDbg.log"; otherwise the file is the
// part after the last separator and the folder the part up to and including it ("" when there
// is none).
struct LogPathSplit {
  std::string logPath;
  std::string logFile;
};
LogPathSplit SplitLogPath(std::string_view text);
// The text the edit shows: the folder and the file, with a separator between them when the
// folder does not end with one ('\' when the folder holds only backslashes, else '/').
std::string JoinLogPath(std::string_view logPath, std::string_view logFile);
// Creates folder and its missing parents, outermost first, at most 100 levels. Only an
// absolute path is created; false for any other, and when a level cannot be made.
bool CreateLogFolder(const std::string &folder);

class InitialSettingModel {
 public:
  // Loads the settings from the registry store and sets the radio buttons and the log text
  // from them. False when the store could not be read (the defaults are shown).
  bool Load();

  bool Checked(int id) const;
  // A radio button (or the log-path check box) was clicked.
  void Click(int id);
  bool LogPathEditable() const { return m_logPathEditable; }
  const std::string &LogPathText() const { return m_logPathText; }
  void SetLogPathText(std::string text) { m_logPathText = std::move(text); }

  // What OK did.
  struct OkResult {
    bool close = false;              // saved: the dialog ends with OK
    std::string message;             // not saved: shown, and the dialog stays open
    bool applyClientUpdate = false;  // put clientUpdate into the running document now
    DWORD clientUpdate = 0;
  };
  // Splits the log text (when editable), saves every value to the registry store. opcObjectsAlive:
  // some OPC client object lives, so the running document keeps its communication mechanism.
  OkResult OnOk(bool opcObjectsAlive);

  const CAppSettings &Settings() const { return m_dialogSettings; }

 private:
  void Set(int id, bool on);
  void SetTrayPairFromFlag();
  void SetOpenPairFromFlag();

  CAppSettings m_dialogSettings;
  std::array<bool, 8> m_checked{};  // by the order of the ids in kPairs
  bool m_logPathEditable = false;
  std::string m_logPathText;
};

}  // namespace ui
