// The configuration window's fixed texts and tables: main and context menus, accelerators,
// status-bar prompts and tooltips, status-bar panes, the window title, the exit prompts and
// the notification-area icon's tip. The Qt frame builds itself from these; nothing here needs
// a display.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "ui/core/ids.h"

namespace ui {

// One entry of a menu: a command, a separator, or the start or end of a sub-menu.
struct MenuEntry {
  enum Kind { kCommand, kSeparator, kSubMenuBegin, kSubMenuEnd } kind;
  std::string_view text;  // command text ("\t" separates the shown shortcut hint) or sub-menu
  unsigned id = 0;
  bool disabledPlaceholder = false;  // the recent-file list's place holder
};

// A top-level menu of the menu bar.
struct Menu {
  std::string_view title;
  std::span<const MenuEntry> entries;
};

std::span<const Menu> MainMenu();
std::span<const MenuEntry> ModuleContextMenu();  // the device tree's
std::span<const MenuEntry> TagContextMenu();     // the tag list's

// One accelerator: a key with its modifiers.
struct Accelerator {
  enum Key {
    kLetter,  // letter holds 'A'..'Z'
    kInsert,
    kDelete,
    kBackspace,
    kF1,
    kF6,
  } key;
  char letter;
  bool ctrl, shift, alt;
  unsigned id;
};

std::span<const Accelerator> Accelerators();

// A command's status-bar prompt and tooltip (empty tooltip: none).
struct CommandText {
  unsigned id;
  std::string_view prompt;
  std::string_view tooltip;
};

std::span<const CommandText> CommandTexts();
// The prompt and tooltip of id; the recent-file entries share one. Null when none.
const CommandText *FindCommandText(unsigned id);

// Fixed texts.
inline constexpr std::string_view kIdlePrompt = "Ready";
inline constexpr std::string_view kAppTitle = "QUOVINSvr";
inline constexpr std::string_view kFrameTitlePrefix = "MORVAX";
inline constexpr std::string_view kDocumentTitle = "QUOVIN_VTA DA Server (Ver 1.16)";
inline constexpr std::string_view kDocumentFilter = "Tag Configuration Files (*.tdb)";
inline constexpr std::string_view kDocumentExtension = ".tdb";
inline constexpr std::string_view kTrayTip = "QUOVIN_VTA DA Server 1.16";
inline constexpr std::string_view kNodeInfoPaneWidthText = "Device.Group.Group has 16 Tags";
inline constexpr std::string_view kExitConfirmText =
    "OPC Clients are currently connected to this server, Exit anyway?";
inline constexpr std::string_view kExitConfirmCaption = "QUOVIN_VTA DA Server";

// "MORVAX - QUOVIN_VTA DA Server (Ver 1.16)".
std::string FrameTitle();
// Status-bar pane 1: "<node> has <n> Tags"; pane 2: "Avg Scan Time: <ms> ms".
std::string NodeTagCountText(std::string_view node, int tags);
std::string AverageScanTimeText(int ms);

// The recent-file list's menu text of entry index (0-based) for path: "&<n> <name>", where the
// name is the path shortened to at most maxChars characters (see AbbreviatePath).
std::string RecentFileMenuText(int index, std::string_view path, size_t maxChars = 30);
// A path of at most maxChars characters: the whole path when it fits, else the first
// directory, "...", and as many of the last components as fit; the file name alone when even
// that does not fit, cut to maxChars.
std::string AbbreviatePath(std::string_view path, size_t maxChars);

}  // namespace ui
