// The configuration window's composition (see ui/widgets/config_window.h).
#include "ui/widgets/config_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QPageSetupDialog>
#include <filesystem>

#include "mfcqt/dispatch.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/polling/device_paths.h"
#include "ui/core/card_settings.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/core/tag_dialogs.h"
#include "ui/widgets/about_dialog.h"
#include "ui/widgets/card_dialogs.h"
#include "ui/widgets/device_commands.h"
#include "ui/widgets/initial_setting_dialog.h"
#include "ui/widgets/search_dialog.h"
#include "ui/widgets/splash.h"
#include "ui/widgets/tag_command_wiring.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tag_sheet_widgets.h"
#include "ui/widgets/tree_view.h"
#include "ui/widgets/views_install.h"

namespace ui {

namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

std::string Absolute(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

QString DialogFilter() { return Q(kDocumentFilter) + ";;All Files (*)"; }

}  // namespace

ConfigWindow::ConfigWindow(ConfigWindowOptions options) : m_opt(std::move(options)) {
  FrameHooks hooks;
  hooks.liveComObjects = m_opt.liveComObjects;
  hooks.saveModified = [this] { return SaveModified(); };
  hooks.stopServer = m_opt.stopServer;
  hooks.workerBusy = [this] {
    for (const auto &b : m_busy)
      if (b && b()) return true;
    return false;
  };
  hooks.closed = m_opt.closed;
  m_frame = std::make_unique<MainFrame>(hooks, &m_docTarget, &m_appTarget);
  if (!m_opt.prompts) {
    m_qtPrompts = std::make_unique<mfcqt::QtPromptService>(m_frame.get());
    m_opt.prompts = m_qtPrompts.get();
  }
  if (!m_opt.shell) {
    m_qtShell = std::make_unique<mfcqt::QtShellService>();
    m_opt.shell = m_qtShell.get();
  }
  // The frame's own prompts (the exit confirmation) go through the same service.
  hooks.prompts = m_opt.prompts;
  m_frame->SetHooks(hooks);

  if (!m_opt.dispatcher) {
    m_ownDispatcher = std::make_unique<mfcqt::GuiDispatcher>();
    m_opt.dispatcher = m_ownDispatcher.get();
  }
  if (m_opt.splash) ShowSplash(m_frame.get());

  m_ctx.doc = m_opt.doc;
  m_ctx.window = m_frame.get();
  m_ctx.prompts = m_opt.prompts;
  m_ctx.shell = m_opt.shell;
  m_ctx.dispatcher = m_opt.dispatcher;

  // The document's messages (a refused New or Open, a file that cannot be read or written).
  m_opt.doc->SetMessageSink([this](const std::string &text) {
    Prompts().Ask(mfc::Prompt{text, std::string(kAppTitle), mfc::PromptButtons::kOk,
                              mfc::PromptIcon::kExclamation});
  });

  BuildApplicationCommands();
  BuildDocumentCommands();
  WireParts();

  if (m_opt.profile && m_opt.profile->RecentFiles())
    m_frame->SetRecentFiles(*m_opt.profile->RecentFiles());
  RefreshTitle();

  m_idle.setInterval(250);
  QObject::connect(&m_idle, &QTimer::timeout, m_frame.get(), [this] { RefreshTitle(); });
  m_idle.start();
  RefreshStatusPanes();
}

ConfigWindow::~ConfigWindow() {
  m_idle.stop();
  // The Monitor's thread is joined while the tag list, whose timer it stops, still exists.
  m_tagCommands.reset();
  m_frame.reset();  // the views detach from the document as they go
  // The command sets go on the window thread while the document lives: the device commands
  // join the threads that connect new remote stations here.
  m_docTarget = mfc::CommandTarget();
  m_appTarget = mfc::CommandTarget();
  m_slotEditor.reset();
  m_opt.doc->SetMessageSink(nullptr);
}

// The window's parts, all on the shared context. Who handles a command: the active view's
// target first (the tree: Properties, Delete, Expand, Shrink, Print; the list: Properties,
// Delete, Cut, Copy, Print), then the document's target (New Device, New Group, New Tag,
// Multi Tags, Generate Tags, Search Modules, Paste, Monitor, Initial Setting, the help
// commands, Save), then the application's (New, Open, the recent files, About).
void ConfigWindow::WireParts() {
  InstalledViews views = InstallViews(*m_frame, m_ctx, m_docTarget);
  m_tree = views.tree;
  m_list = views.list;
  // The status-bar texts are the tree's; they follow the current node while the tree is the
  // active view and stay as they are while the list is.
  MainFrame *frame = m_frame.get();
  m_tree->SetStatusSink([this, frame](const std::optional<QString> &pane1, const QString &pane2) {
    if (frame->ActivePane() != 0) return;
    if (pane1) frame->SetNodeText(*pane1);
    frame->SetScanTimeText(pane2);
  });
  m_tree->SetPropertiesAction([this](OTagGroup *node) { NodeProperties(node); });
  m_tree->setFocus(Qt::OtherFocusReason);  // the first active view
  m_tree->SetPrinter(&m_printer);

  // The tag commands' dialogs; the group name dialog also serves New Group and a group's
  // Properties.
  m_dialogs = QtTagDialogRunners(m_frame.get(), m_opt.prompts);
  if (m_opt.tagDialogs.tagSheet) m_dialogs.tagSheet = m_opt.tagDialogs.tagSheet;
  if (m_opt.tagDialogs.groupName) m_dialogs.groupName = m_opt.tagDialogs.groupName;
  if (m_opt.tagDialogs.multiTags) m_dialogs.multiTags = m_opt.tagDialogs.multiTags;

  // New Tag, Multi Tags, Generate Tags, Monitor and the help commands on the document; the
  // tag sheet as the list's Properties.
  m_tagCommands = std::make_unique<TagCommands>(m_ctx, m_dialogs);
  m_tagCommands->RegisterDocumentCommands(m_docTarget);
  m_tagCommands->RegisterListCommands(m_list->Target());
  // While the Monitor runs, the list refreshes its visible values on its own 500 ms timer. A
  // stop on another thread posts its effects, which may come after the list is gone.
  auto refresh = [list = QPointer<TagListView>(m_list)](bool on) {
    if (list) list->SetMonitorTimer(on);
  };
  m_tagCommands->Monitor().SetWindowHooks(
      {[refresh] { refresh(true); }, [refresh] { refresh(false); }});

  // New Device, and New Group (mapped after the tag commands, so that this one, which inserts
  // the group in name order under the tree lock, is the one that runs). Their Properties on
  // the document's target stays behind the views' own: the tree's covers devices and groups.
  DeviceCommandOptions device;
  device.groupNameDialog = [this](std::string &name) { return AskNewGroupName(name); };
  device.runSheet = m_opt.runDeviceSheet;
  RegisterDeviceCommands(m_docTarget, m_ctx, std::move(device));

  // Search Modules, with the backplane's card dialogs run on the window thread for the worker.
  mfc::PromptService *prompts = m_opt.prompts;
  QWidget *parent = m_frame.get();
  m_slotEditor = std::make_unique<GuiSlotCardEditor>(
      *m_ctx.dispatcher,
      [prompts, parent](int slot, bool reset) {
        devsheet::EditAnalogInputSettings(DeviceIoChannels().Backplane(), slot, reset,
                                          QtAnalogInputRunner(prompts, parent));
      },
      [prompts, parent](int slot, bool reset) {
        devsheet::EditAnalogOutputSettings(DeviceIoChannels().Backplane(), slot, reset,
                                           QtAnalogOutputRunner(prompts, parent));
      });
  SearchServices search;
  search.slotEditor = m_slotEditor.get();
  search.saveModified = [this] { return SaveModified(); };
  RegisterSearchCommands(m_docTarget, m_ctx, std::move(search));
  AddBusyCheck([] { return SearchWorker::AnyBusy(); });

  RegisterInitialSettingCommands(m_docTarget, m_ctx, m_opt.runDialog);
  RegisterAboutCommands(m_appTarget, m_ctx, m_opt.runDialog);
}

void ConfigWindow::NodeProperties(OTagGroup *node) {
  if (!node) return;
  if (auto *device = dynamic_cast<ODevice *>(node)) {
    OpenDeviceProperties(m_ctx, device, m_opt.runDeviceSheet);
    return;
  }
  GroupNameModel model(node);
  if (!m_dialogs.groupName || !m_dialogs.groupName(model)) return;
  {
    // Item-ID lookups and browsing read names on other threads.
    CLockGuard lock(g_configTreeLock);
    node->m_name = model.m_name;
  }
  m_opt.doc->UpdateAllViews(kHintNodeRenamed, node);
  m_opt.doc->SetModifiedFlag(true);
}

bool ConfigWindow::AskNewGroupName(std::string &name) {
  if (!m_dialogs.groupName) return false;
  // A stand-in of the new group below the current node, so that the dialog refuses the name
  // of a sibling.
  OTagGroup probe;
  probe.m_name = name;
  probe.m_parent = m_opt.doc->m_pSelection;
  GroupNameModel model(&probe);
  if (!m_dialogs.groupName(model)) return false;
  name = model.m_name;
  return true;
}

mfc::PromptService &ConfigWindow::Prompts() { return *m_opt.prompts; }

bool ConfigWindow::ClientsConnected() const {
  return m_opt.liveComObjects && m_opt.liveComObjects() != 0;
}

void ConfigWindow::BuildApplicationCommands() {
  m_appTarget.OnCommand(ids::kFileNew, [this] { NewDocument(); });
  m_appTarget.OnCommand(ids::kFileOpen, [this] {
    std::string path;
    if (m_opt.askOpenFile) {
      path = m_opt.askOpenFile();
    } else {
      path = QFileDialog::getOpenFileName(m_frame.get(), "Open", QString(), DialogFilter())
                 .toStdString();
    }
    if (!path.empty()) OpenDocument(path);
  });
  m_appTarget.OnCommand(ids::kFilePrintSetup, [this] {
    QPageSetupDialog dialog(&m_printer, m_frame.get());
    if (m_opt.runDialog)
      m_opt.runDialog(dialog);
    else
      dialog.exec();
  });
  m_appTarget.OnCommandRange(
      ids::kFileMruFirst, ids::kFileMruLast,
      [this](mfc::CommandId id) { OpenRecentFile(int(id - ids::kFileMruFirst)); },
      [this](mfc::CCmdUI &ui) {
        CRecentFileList *list = m_opt.profile ? m_opt.profile->RecentFiles() : nullptr;
        int i = int(ui.Id() - ids::kFileMruFirst);
        ui.Enable(list && i < list->Size() && !(*list)[i].empty());
      });
}

void ConfigWindow::BuildDocumentCommands() {
  m_docTarget.OnCommand(ids::kFileSave, [this] { SaveDocument(); });
  m_docTarget.OnCommand(ids::kFileSaveAs, [this] { SaveDocumentAs(); });
}

void ConfigWindow::ShowAs(WindowMode mode) {
  if (mode == WindowMode::kShowMaximized) {
    m_frame->SetTrayMode(false);
    m_frame->showMaximized();
    m_frame->raise();
    return;
  }
  m_frame->SetTrayMode(true);
  m_frame->hide();
  if (mode == WindowMode::kHiddenWithTrayIcon) m_frame->ShowTrayIcon();
}

void ConfigWindow::Activate() { m_frame->RestoreFromTray(); }

bool ConfigWindow::SaveModified() {
  CDoc *doc = m_opt.doc;
  if (!doc->IsModified()) return true;
  std::string name = doc->GetPathName().empty()
                         ? doc->GetTitle()
                         : std::filesystem::path(doc->GetPathName()).filename().string();
  mfc::Prompt p{"Save changes to " + name + "?", std::string(kAppTitle),
                mfc::PromptButtons::kYesNoCancel, mfc::PromptIcon::kExclamation};
  switch (Prompts().Ask(p)) {
    case mfc::PromptAnswer::kYes:
      return SaveDocument();
    case mfc::PromptAnswer::kNo:
      return true;
    default:
      return false;
  }
}

bool ConfigWindow::NewDocument() {
  if (!SaveModified()) return false;
  bool ok = m_opt.doc->OnNewDocument();
  RefreshTitle();
  RefreshStatusPanes();
  return ok;
}

bool ConfigWindow::OpenDocument(const std::string &path) {
  if (!SaveModified()) return false;
  const std::string full = Absolute(path);
  if (!m_opt.doc->OnOpenDocument(full.c_str())) {
    RefreshTitle();
    return false;
  }
  AddRecent(full);
  RefreshTitle();
  RefreshStatusPanes();
  return true;
}

bool ConfigWindow::OpenRecentFile(int index) {
  CRecentFileList *list = m_opt.profile ? m_opt.profile->RecentFiles() : nullptr;
  if (!list || index < 0 || index >= list->Size() || (*list)[index].empty()) return false;
  if (!SaveModified()) return false;
  const std::string path = (*list)[index];
  // Refused while clients are connected: the document and the list stay as they are.
  const bool refused = ClientsConnected();
  if (m_opt.doc->OnOpenDocument(path.c_str())) {
    AddRecent(path);
    RefreshTitle();
    RefreshStatusPanes();
    return true;
  }
  if (!refused) {
    // The file could not be read (the message said why): its entry goes, and the
    // configuration is a new, empty one.
    list->Remove(index);
    m_frame->SetRecentFiles(*list);
    m_opt.doc->OnNewDocument();
  }
  RefreshTitle();
  RefreshStatusPanes();
  return false;
}

bool ConfigWindow::SaveDocument() {
  if (m_opt.doc->GetPathName().empty()) return SaveDocumentAs();
  const std::string path = m_opt.doc->GetPathName();
  if (!m_opt.doc->OnSaveDocument(path.c_str())) return false;
  AddRecent(path);
  return true;
}

bool ConfigWindow::SaveDocumentAs() {
  const std::string current = m_opt.doc->GetPathName();
  std::string path;
  if (m_opt.askSaveFile) {
    path = m_opt.askSaveFile(current);
  } else {
    path = QFileDialog::getSaveFileName(m_frame.get(), "Save As", Q(current), DialogFilter())
               .toStdString();
  }
  if (path.empty()) return false;
  if (std::filesystem::path(path).extension().empty()) path += std::string(kDocumentExtension);
  path = Absolute(path);
  if (!m_opt.doc->OnSaveDocument(path.c_str())) return false;
  AddRecent(path);
  RefreshTitle();
  return true;
}

void ConfigWindow::NoteOpened(const std::string &path) { AddRecent(Absolute(path)); }

void ConfigWindow::AddRecent(const std::string &path) {
  if (!m_opt.profile || !m_opt.profile->RecentFiles()) return;
  m_opt.profile->RecentFiles()->Add(path);
  m_frame->SetRecentFiles(*m_opt.profile->RecentFiles());
}

void ConfigWindow::RefreshTitle() {
  const std::string title = std::string(kFrameTitlePrefix) + " - " + m_opt.doc->GetTitle();
  if (m_frame->windowTitle() != Q(title)) m_frame->setWindowTitle(Q(title));
}

void ConfigWindow::RefreshStatusPanes() {
  if (m_tree) m_tree->UpdateStatus();
}

}  // namespace ui
