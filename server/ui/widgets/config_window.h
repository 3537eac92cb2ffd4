// The configuration window as a whole: the main frame, the document it shows, the recent-file
// list of the File menu and the commands that belong to the document and the application (New,
// Open, Save, Save As, the recent files). It makes the one WindowContext that the window's
// views, dialogs and command sets share and puts them in (WireParts in config_window.cpp): the
// device tree and the tag list in the panes, and the device, tag, group, Monitor, help, paste,
// search, About and Initial Setting commands on the document's and the application's targets.
//
// The document and the profile belong to the program and outlive the window. Window thread
// only.
#pragma once
#include <QObject>
#include <QPointer>
#include <QPrinter>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mfc/command.h"
#include "mfc/dispatch.h"
#include "mfc/seams.h"
#include "mfcqt/seams.h"
#include "ui/core/startup.h"
#include "ui/core/tag_commands.h"
#include "ui/widgets/mainframe.h"
#include "ui/widgets/window_context.h"

class CDoc;
class ODevice;
class OTagGroup;
class QDialog;

namespace mfcqt {
class GuiDispatcher;
}

namespace ui {

namespace devsheet {
class DeviceSheetModel;
}
class CProfile;
class DeviceTreeView;
class TagListView;
class TagCommands;
class GuiSlotCardEditor;

struct ConfigWindowOptions {
  CDoc *doc = nullptr;                    // required
  CProfile *profile = nullptr;            // the recent-file list; null: none
  std::function<long()> liveComObjects;   // the COM module's count of objects and locks
  std::function<void()> stopServer;       // stops the COM server thread (at most 5 s)
  std::function<void()> closed;           // the window has closed; null: quit the application
  mfc::PromptService *prompts = nullptr;  // null: message boxes on the window
  mfc::ShellService *shell = nullptr;     // null: the desktop's
  mfc::Dispatcher *dispatcher = nullptr;  // the window thread's; null: one of the window's own
  // The file dialogs of Open and Save As: the chosen path, or "" when cancelled. Null: the
  // toolkit's dialogs with the configuration files' filter.
  std::function<std::string()> askOpenFile;
  std::function<std::string(const std::string &current)> askSaveFile;
  // The frame's creation shows the splash window (when SetSplashEnabled allows it).
  bool splash = false;
  // The modal dialogs the commands run, for callers that script them; what is null runs the
  // Qt dialogs. runDialog runs About, Initial Setting and Print Setup (the dialog's result
  // code).
  std::function<int(QDialog &)> runDialog;
  TagDialogRunners tagDialogs;  // the tag sheet, the group name dialog, Multi Tags
  std::function<bool(devsheet::DeviceSheetModel &)> runDeviceSheet;  // New Device, Properties
};

class ConfigWindow {
 public:
  explicit ConfigWindow(ConfigWindowOptions options);
  // The Monitor stops, then the frame (and every view in it) goes, then the command sets (the
  // threads that connect new remote stations are joined); the document is left to the program.
  ~ConfigWindow();
  ConfigWindow(const ConfigWindow &) = delete;
  ConfigWindow &operator=(const ConfigWindow &) = delete;

  MainFrame &Frame() { return *m_frame; }
  WindowContext &Context() { return m_ctx; }
  mfc::CommandTarget &DocumentTarget() { return m_docTarget; }
  mfc::CommandTarget &ApplicationTarget() { return m_appTarget; }
  DeviceTreeView &Tree() { return *m_tree; }
  TagListView &List() { return *m_list; }
  TagCommands &Tags() { return *m_tagCommands; }

  // Shows the window as start-up decided: maximised, or hidden in tray mode (with the icon
  // for kHiddenWithTrayIcon).
  void ShowAs(WindowMode mode);
  // Shows a hidden or minimised window and brings it to the front.
  void Activate();

  // The document commands. Each first offers to save a modified document (Cancel: nothing
  // happens) and reports failures through the document's message (a prompt). True when done.
  bool NewDocument();
  bool OpenDocument(const std::string &path);
  // Opens recent-file entry index (0-based). A file that fails to open loses its entry and
  // gives a new, empty configuration; one refused because clients are connected leaves all.
  bool OpenRecentFile(int index);
  bool SaveDocument();    // to its file, or Save As when it has none
  bool SaveDocumentAs();  // asks for a file (".tdb" added to a name without extension)
  // "Save changes to <name>?" (Yes/No/Cancel) for a modified document; false on Cancel or a
  // failed save.
  bool SaveModified();

  // After start-up has opened path: the recent-file list and the menu show it.
  void NoteOpened(const std::string &path);
  // A check that defers the auto-exit while it answers true (a worker that is running).
  void AddBusyCheck(std::function<bool()> busy) { m_busy.push_back(std::move(busy)); }
  // Sets the status-bar texts of the current node now, while the tree is the active view (the
  // tree does it every 100 ms too).
  void RefreshStatusPanes();
  void RefreshTitle();

 private:
  void BuildApplicationCommands();
  void BuildDocumentCommands();
  void WireParts();
  // Properties of a node in the tree: the device sheet for a device, the group dialog (a new
  // name) for a group.
  void NodeProperties(OTagGroup *node);
  // The group name dialog of New Group: name is the proposal, and the dialog's name on OK.
  bool AskNewGroupName(std::string &name);
  void AddRecent(const std::string &path);
  bool ClientsConnected() const;
  mfc::PromptService &Prompts();

  ConfigWindowOptions m_opt;
  mfc::CommandTarget m_docTarget, m_appTarget;
  std::unique_ptr<MainFrame> m_frame;
  std::unique_ptr<mfcqt::QtPromptService> m_qtPrompts;
  std::unique_ptr<mfcqt::QtShellService> m_qtShell;
  std::unique_ptr<mfcqt::GuiDispatcher> m_ownDispatcher;
  WindowContext m_ctx;
  TagDialogRunners m_dialogs;  // the tag commands' dialogs (the group name dialog is shared)
  QPrinter m_printer{QPrinter::HighResolution};  // Print Setup's settings, used by Print
  DeviceTreeView *m_tree = nullptr;              // owned by the frame
  TagListView *m_list = nullptr;                 // owned by the frame
  std::unique_ptr<TagCommands> m_tagCommands;
  std::unique_ptr<GuiSlotCardEditor> m_slotEditor;  // the search's card dialogs
  std::vector<std::function<bool()>> m_busy;
  QTimer m_idle;  // the title's idle update
};

}  // namespace ui
