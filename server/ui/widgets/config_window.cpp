// The configuration window's composition (see ui/widgets/config_window.h).
#include "ui/widgets/config_window.h"

#include <QApplication>
#include <QFileDialog>
#include <filesystem>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"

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

  m_focusWatch = QObject::connect(qApp, &QApplication::focusChanged, m_frame.get(),
                                  [this](QWidget *, QWidget *now) {
                                    for (int i = 0; i < 2; ++i) {
                                      QWidget *p = m_frame->Pane(i);
                                      if (now && p && (now == p || p->isAncestorOf(now)))
                                        m_activePane = i;
                                    }
                                  });
  m_idle.setInterval(250);
  QObject::connect(&m_idle, &QTimer::timeout, m_frame.get(), [this] {
    RefreshStatusPanes();
    RefreshTitle();
  });
  m_idle.start();
  RefreshStatusPanes();
}

ConfigWindow::~ConfigWindow() {
  m_idle.stop();
  QObject::disconnect(m_focusWatch);
  m_opt.doc->SetMessageSink(nullptr);
  m_frame.reset();  // the views detach from the document as they go
}

// The place where the window's other parts come in. Each gets the shared context:
//   - the device tree view:   m_frame->SetPane(0, view, &view->Target());
//   - the tag list view:      m_frame->SetPane(1, view, &view->Target());
//   - command sets:           Register...Commands(m_docTarget, m_ctx);
//   - dialogs run by commands (About on m_appTarget, Initial Setting, the start-up chooser).
// Until they exist the panes are the frame's placeholders and their commands stay disabled.
void ConfigWindow::WireParts() {}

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
  // The texts follow the current node while the tree view is the active view.
  if (m_activePane != 0) return;
  std::string node;
  int tags = 0;
  ODevice *device = nullptr;
  bool have = false;
  {
    CLockGuard lock(g_configTreeLock);
    if (OTagGroup *n = m_opt.doc->m_pSelection) {
      have = true;
      node = n->m_name;
      tags = int(n->m_tags.size());
      device = n->GetDevice();
    }
  }
  if (!have) {
    m_frame->SetScanTimeText(QString());
    return;
  }
  // The poll thread writes the pass time; read without a lock, as a whole word.
  const DWORD ms =
      device ? __atomic_load_n(&device->m_pParams->m_lastPassTime, __ATOMIC_RELAXED) : 0;
  m_frame->SetNodeText(Q(NodeTagCountText(node, tags)));
  m_frame->SetScanTimeText(Q(AverageScanTimeText(int(ms))));
}

}  // namespace ui
