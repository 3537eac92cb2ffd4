// The configuration window's menus, accelerators and texts (see ui/core/tables.h).
#include "ui/core/tables.h"

#include <array>
#include <cstdio>
#include <vector>

namespace ui {

namespace {

using namespace ids;
using E = MenuEntry;
// Holds the window's menus, accelerators and command texts as constant arrays and hands them out
// as spans over static storage, so callers own and free nothing. The tables are joined by command
// id: a menu row, a key and a prompt for one command carry the same id, and FindCommandText
// searches by it. The remaining functions build short strings; the recent-file text first shortens
// its path and then escapes it.
constexpr E Sep{E::kSeparator, {}, 0};
constexpr E Cmd(std::string_view t, unsigned id) { return E{E::kCommand, t, id}; }

constexpr MenuEntry kFile[] = {
    Cmd("&New\tCtrl+N", kFileNew),
    Cmd("&Open...\tCtrl+O", kFileOpen),
    Cmd("&Save\tCtrl+S", kFileSave),
    Cmd("Save &As...\tCtrl+A", kFileSaveAs),
    Sep,
    Cmd("Print Setup", kFilePrintSetup),
    Cmd("Print Preview", kFilePrintPreview),
    Cmd("Print", kFilePrint),
    Sep,
    E{E::kCommand, "Recent File", kFileMruFirst, true},
    Sep,
    Cmd("E&xit\tAlt+F4", kAppExit),
};
constexpr MenuEntry kAdd[] = {
    Cmd("New &Device...\tCtrl+D", kAddDevice),
    Cmd("New &Group...\tCtrl+G", kAddGroup),
    Cmd("New &Tag...\tCtrl+T", kAddTag),
    Sep,
    Cmd("&Search Modules...\tCtrl+M", kAddSearchModules),
    Cmd("Generate Ta&gs\tCtrl+A", kAddGenerateTags),
    Cmd("Multi Tags", kAddMultiTags),
};
constexpr MenuEntry kEdit[] = {
    Cmd("Cu&t\tCtrl+X", kEditCut),
    Cmd("&Copy\tCtrl+C", kEditCopy),
    Cmd("&Paste\tCtrl+V", kEditPaste),
    Cmd("&Delete\tDel", kEditDelete),
    Sep,
    Cmd("&Expand Device", kEditExpandAll),
    Cmd("Sh&rink Device", kEditShrinkAll),
    Sep,
    Cmd("Pr&operties...\tCtrl+Y", kEditProperties),
};
constexpr MenuEntry kView[] = {
    Cmd("&Monitor\tCtrl+U", kViewMonitor),
    Sep,
    Cmd("&Status Bar\tCtrl+B", kViewStatusBar),
    Cmd("&ToolBar", kViewToolbar),
};
constexpr MenuEntry kOptions[] = {
    Cmd("Configurate Initial Status", kOptionsInitialStatus),
};
// Sub-menus are stored flat: the four rows between kSubMenuBegin and kSubMenuEnd belong to "Other
// Reference". The two markers have to stay paired, since nothing else records where the sub-menu
// stops.
constexpr MenuEntry kHelp[] = {
    Cmd("&User's Manual\tF1", kHelpUsersManual),
    E{E::kSubMenuBegin, "Other Reference", 0},
    Cmd("OPC Overview", kHelpOpcOverview),
    Cmd("Data Access Custom Interface Standard", kHelpDaCustom),
    Cmd("Data Access Automation Interface Standard", kHelpDaAutomation),
    Cmd("OPC Common Definitions and Interfaces", kHelpOpcCommon),
    E{E::kSubMenuEnd, {}, 0},
    Cmd("MORVAX O&nline", kHelpWebSite),
    Cmd("&Mail MORVAX", kFileSendMail),
    Sep,
    Cmd("&About QUOVIN_VTA", kAppAbout),
};
// Each array converts to a span that takes its length from the array, so a row added to a menu
// above needs no count changed here.
constexpr Menu kMenus[] = {
    {"&File", kFile}, {"&Add", kAdd},        {"&Edit", kEdit},
    {"&View", kView}, {"Options", kOptions}, {"&Help", kHelp},
};

// The context menus reuse the main menu's ids, so handlers and prompts are shared; only the texts
// differ, with no shortcut hint after a tab.
constexpr MenuEntry kModuleMenu[] = {
    Cmd("&Paste", kEditPaste),
    Cmd("&Delete", kEditDelete),
    Sep,
    Cmd("New &Group...", kAddGroup),
    Cmd("New &Tag...", kAddTag),
    Sep,
    Cmd("Pr&operties...", kEditProperties),
};
constexpr MenuEntry kTagMenu[] = {
    Cmd("C&ut", kEditCut),
    Cmd("&Copy", kEditCopy),
    Cmd("&Paste", kEditPaste),
    Cmd("&Delete", kEditDelete),
    Sep,
    Cmd("Pr&operties...", kEditProperties),
};

using A = Accelerator;
constexpr A Ctrl(char c, unsigned id) { return A{A::kLetter, c, true, false, false, id}; }
// Copy, Cut, Paste and Undo have two keys each, such as Ctrl+C and Ctrl+Insert for Copy. The three
// flags are ctrl, shift and alt in that order, and they must match exactly: F6 and Shift+F6 differ
// in the shift flag alone. Rows for keys other than letters leave letter at 0.
constexpr Accelerator kAccelerators[] = {
    Ctrl('N', kFileNew),
    Ctrl('O', kFileOpen),
    Ctrl('S', kFileSave),
    Ctrl('I', kFilePrintSetup),
    Ctrl('P', kFilePrint),
    Ctrl('R', kFilePrintPreview),
    Ctrl('D', kAddDevice),
    Ctrl('G', kAddGroup),
    Ctrl('T', kAddTag),
    Ctrl('M', kAddSearchModules),
    Ctrl('C', kEditCopy),
    A{A::kInsert, 0, true, false, false, kEditCopy},
    Ctrl('X', kEditCut),
    A{A::kDelete, 0, false, true, false, kEditCut},
    Ctrl('V', kEditPaste),
    A{A::kInsert, 0, false, true, false, kEditPaste},
    Ctrl('Z', kEditUndo),
    A{A::kBackspace, 0, false, false, true, kEditUndo},
    A{A::kF1, 0, false, false, false, kHelpUsersManual},
    A{A::kF6, 0, false, false, false, kNextPane},
    A{A::kF6, 0, false, true, false, kPrevPane},
};

// The search runs from the top and stops at the first match, so a second row with the same id
// would have no effect.
constexpr CommandText kTexts[] = {
    {kViewMonitor, "Monitor tag values", " Monitor tag values"},
    {kAddDevice, "Create a new device", "New device"},
    {kAddGroup, "Add a new sub-group", "New group"},
    {kAddTag, "Create a new tag", "New tag"},
    {kEditProperties, "Edits the current selection's properties", ""},
    {kEditDelete, "Deletes the current selection", "Delete"},
    {kAddSearchModules, "Search new modules and generate Tags", "Search modules"},
    {kAddGenerateTags, "Gererate tags by program.", "Generate tags"},
    {kHelpUsersManual, "User's munual.", "User's manual"},
    {kHelpWebSite, "Visit MORVAX web site.", "MORVAX web site"},
    {kHelpOpcOverview, "OPC Overview", "OPC Overview"},
    {kHelpDaAutomation, "Data Access Automation Interface Standard.",
     "Data Access Automation Interface Standard"},
    {kHelpDaCustom, "Data Access Custom Interface Standard.",
     "Data Access Custom Interface Standard"},
    {kHelpOpcCommon, "OPC Common Definitions and Interfaces.",
     "OPC Common Definitions and Interfaces"},
    {kEditExpandAll, "Expand all the tree items", "Expand all"},
    {kEditShrinkAll, "Shrink all the tree items", "Shrink all"},
    {kAddMultiTags, "Add Multi Modbus Tags ", "Multi Tags"},
    {kFileNew, "Create a new configuration", "New"},
    {kFileOpen, "Open an existing configuration", "Open"},
    {kFileSave, "Save the active configuration", "Save"},
    {kFileSaveAs, "Save the active configuration with a new name", "Save As"},
    {kFilePrintSetup, "Adjust the print settings.", "Print setup"},
    {kFilePrint, "Print current file", "Print"},
    {kFilePrintPreview, "Show full page", "Print preview"},
    {kFileSendMail, "Mail MORVAX service.", "Mail MORVAX"},
    {kFileMruFirst, "Open this configuration", ""},
    {kEditCopy, "Copy the selection and put it on the Clipboard", "Copy"},
    {kEditCut, "Cut the selection and put it on the Clipboard", "Cut"},
    {kEditPaste, "Insert clipboard contents", "Paste"},
    {kAppAbout, "Display program information, version number and copyright", "About OPCServer"},
    {kAppExit, "Quit the application; prompts to save documents", "Exit"},
    {kViewToolbar, "Show or hide the toolbar.", "Toggle Toolbar"},
    {kViewStatusBar, "Show or hide the status bar", "Toggle StatusBar"},
};

}  // namespace

std::span<const Menu> MainMenu() { return kMenus; }
std::span<const MenuEntry> ModuleContextMenu() { return kModuleMenu; }
std::span<const MenuEntry> TagContextMenu() { return kTagMenu; }
std::span<const Accelerator> Accelerators() { return kAccelerators; }
std::span<const CommandText> CommandTexts() { return kTexts; }

const CommandText *FindCommandText(unsigned id) {
  // Folds the whole recent-file range onto its first id, the one that has a row in kTexts. The
  // result points into that constant table and stays valid.
  if (id >= kFileMruFirst && id <= kFileMruLast) id = kFileMruFirst;
  for (const CommandText &t : kTexts)
    if (t.id == id) return &t;
  return nullptr;
}

std::string FrameTitle() {
  return std::string(kFrameTitlePrefix) + " - " + std::string(kDocumentTitle);
}

std::string NodeTagCountText(std::string_view node, int tags) {
  return std::string(node) + " has " + std::to_string(tags) + " Tags";
}

std::string AverageScanTimeText(int ms) { return "Avg Scan Time: " + std::to_string(ms) + " ms"; }

// Keeps the first component and as many last ones as fit. With maxChars 20,
// "/home/data/plant/line.tdb" (25 characters) has the head "/..."; "/line.tdb" makes 13
// characters, "/plant/line.tdb" makes 19, and adding "/data" would make 24, so the result is
// "/.../plant/line.tdb".
std::string AbbreviatePath(std::string_view path, size_t maxChars) {
  if (path.size() <= maxChars) return std::string(path);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character so that the final component is stored too; the end test
  // comes first to keep path[i] in range. At least one part therefore exists when parts.back() is
  // read.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view name = parts.back();
  // With fewer than three parts there is no middle to replace by "...". The 4 is the shortest
  // possible head, a separator and three dots.
  if (parts.size() < 3 || name.size() + 4 > maxChars)
    return std::string(name.substr(0, std::min(name.size(), maxChars)));
  // With three or more parts, the character right after the first one is a separator. It joins the
  // result throughout, even where the path mixes '/' and '\\'.
  char sep = path[parts[0].size()];
  // The first component ("" for an absolute path), "...", then the last components that fit.
  std::string head = std::string(parts[0]) + sep + "...";
  std::string tail;
  // Adds components from the end backwards. Taking them all would give the path's own length plus
  // 4, which is over maxChars because the path alone already was, so at least one component is
  // left out and the dots stand for something.
  for (size_t i = parts.size() - 1; i >= 1; --i) {
    std::string next = sep + std::string(parts[i]) + tail;
    if (head.size() + next.size() > maxChars) break;
    tail = next;
  }
  // Reached when a longer first component leaves no room for the name. With "C:\..." (6
  // characters), a 12-character name and maxChars 18, the name passes the earlier test at 16 but
  // needs 6 + 13 = 19 here.
  if (tail.empty()) return std::string(name.substr(0, std::min(name.size(), maxChars)));
  return head + tail;
}

// Escaping follows shortening, so maxChars limits the characters shown and not the length of the
// returned string. Index 0 with "a&b.tdb" gives "&1 a&&b.tdb".
std::string RecentFileMenuText(int index, std::string_view path, size_t maxChars) {
  std::string name = AbbreviatePath(path, maxChars);
  // A '&' in the name would become a mnemonic: doubled, it shows as itself.
  std::string escaped;
  for (char c : name) {
    if (c == '&') escaped += '&';
    escaped += c;
  }
  return "&" + std::to_string(index + 1) + " " + escaped;
}

}  // namespace ui
