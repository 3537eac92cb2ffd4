// The main frame (see ui/widgets/mainframe.h).
#include "ui/widgets/mainframe.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QWindowStateChangeEvent>

#include "ui/core/frame_rules.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/widgets/artwork.h"
#include "ui/widgets/toolbar.h"

namespace ui {

namespace {

// Assembles the main window from the menu and accelerator tables and sends its commands through
// one router. The router asks for the current pane's target at the time of use, and has the
// document, frame and application targets behind it. m_activePane remembers the last focused pane
// for when the focus is elsewhere. The ways of closing meet in closeEvent, where m_closeApproved
// tells whether the questions have already been settled. SetPane and SetRecentFiles later replace
// the placeholders put in at construction.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

// Holds a pane's place until SetPane brings the view. It accepts the focus by click and by Tab, so
// focus tracking and pane switching work before then.
QWidget *Placeholder(const char *name, QWidget *parent) {
  auto *f = new QFrame(parent);
  f->setObjectName(name);
  f->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  f->setAutoFillBackground(true);
  f->setBackgroundRole(QPalette::Base);
  f->setFocusPolicy(Qt::StrongFocus);
  return f;
}

QKeySequence KeyOf(const Accelerator &a) {
  QKeyCombination k;
  Qt::Key key = Qt::Key_unknown;
  switch (a.key) {
    case Accelerator::kLetter:
      // Counts from Qt::Key_A, so 'C' gives Key_A + 2. The letter must be upper case: 'c' would
      // give Key_A + 34, which is no letter key.
      key = Qt::Key(Qt::Key_A + (a.letter - 'A'));
      break;
    case Accelerator::kInsert:
      key = Qt::Key_Insert;
      break;
    case Accelerator::kDelete:
      key = Qt::Key_Delete;
      break;
    case Accelerator::kBackspace:
      key = Qt::Key_Backspace;
      break;
    case Accelerator::kF1:
      key = Qt::Key_F1;
      break;
    case Accelerator::kF6:
      key = Qt::Key_F6;
      break;
  }
  Qt::KeyboardModifiers mods;
  if (a.ctrl) mods |= Qt::ControlModifier;
  if (a.shift) mods |= Qt::ShiftModifier;
  if (a.alt) mods |= Qt::AltModifier;
  return QKeySequence(QKeyCombination(mods, key));
}

}  // namespace

// m_binder must exist before the toolbar and the menus, since both bind their actions to it. The
// timer gets its interval and handler here but does not run until ArmAutoExit.
MainFrame::MainFrame(FrameHooks hooks, mfc::CommandTarget *document,
                     mfc::CommandTarget *application, QWidget *parent)
    : QMainWindow(parent),
      m_hooks(std::move(hooks)),
      m_router([this] { return FocusedTarget(); }, {document, &m_frameTarget, application}) {
  setObjectName("MainFrame");
  setWindowTitle(QString::fromStdString(FrameTitle()));
  setWindowIcon(DrawAppIcon());
  m_binder = std::make_unique<mfcqt::CommandBinder>(m_router, this);
  // The active pane: the one the focus went to last.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
    // When the focus leaves both panes, or the application (now is null), neither test holds and
    // m_activePane keeps its value.
    for (int i = 0; i < 2; ++i)
      if (now && m_panes[i] && (now == m_panes[i] || m_panes[i]->isAncestorOf(now)))
        m_activePane = i;
  });

  m_toolbar = new ImageToolBar(this);
  addToolBar(Qt::TopToolBarArea, m_toolbar);
  for (QAction *a : m_toolbar->Items())
    if (!a->isSeparator()) m_binder->Bind(a, a->data().toUInt());

  m_splitter = new QSplitter(Qt::Horizontal, this);
  m_splitter->setObjectName("PaneSplitter");
  m_splitter->setChildrenCollapsible(false);
  m_panes[0] = Placeholder("DeviceTreePane", m_splitter);
  m_panes[1] = Placeholder("TagListPane", m_splitter);
  m_splitter->addWidget(m_panes[0]);
  m_splitter->addWidget(m_panes[1]);
  // The factors divide later changes of width 1 to 2; showEvent sets the first sizes.
  m_splitter->setStretchFactor(0, 1);
  m_splitter->setStretchFactor(1, 2);
  setCentralWidget(m_splitter);

  BuildStatusBar();
  BuildFrameCommands();
  BuildMenus();
  BuildAccelerators();

  m_tray.OnDoubleClick([this] { RestoreFromTray(); });
  m_autoExit.setInterval(ids::kAutoExitPeriodMs);
  connect(&m_autoExit, &QTimer::timeout, this, [this] { AutoExitTick(); });
}

// Covers a frame that is destroyed without having gone through closeEvent.
MainFrame::~MainFrame() { RemoveTrayIcon(); }

void MainFrame::BuildStatusBar() {
  QStatusBar *sb = statusBar();
  sb->setObjectName("StatusBar");
  m_status[0] = new QLabel(Q(kIdlePrompt), sb);
  m_status[1] = new QLabel(sb);
  m_status[2] = new QLabel(sb);
  for (QLabel *l : m_status) l->setContentsMargins(4, 0, 4, 0);
  m_status[1]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  m_status[2]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The width of the sample text plus 12 pixels, of which the side margins take 4 + 4 = 8. It is a
  // minimum, so a longer text may widen the pane.
  int w = m_status[2]->fontMetrics().horizontalAdvance(Q(kNodeInfoPaneWidthText)) + 12;
  m_status[1]->setMinimumWidth(w);
  m_status[2]->setMinimumWidth(w);
  sb->addWidget(m_status[0], 1);
  sb->addWidget(m_status[1]);
  sb->addPermanentWidget(m_status[2]);
}

void MainFrame::BuildFrameCommands() {
  m_frameTarget.OnCommand(ids::kAppExit, [this] { ExitCommand(); });
  // isHidden tells about the bar itself. isVisible would also be false while the whole frame is
  // hidden, as in tray mode, and the toggle would then go the wrong way.
  m_frameTarget.OnCommand(
      ids::kViewToolbar, [this] { m_toolbar->setHidden(!m_toolbar->isHidden()); },
      [this](mfc::CCmdUI &ui) { ui.SetCheck(!m_toolbar->isHidden()); });
  m_frameTarget.OnCommand(
      ids::kViewStatusBar, [this] { statusBar()->setHidden(!statusBar()->isHidden()); },
      [this](mfc::CCmdUI &ui) { ui.SetCheck(!statusBar()->isHidden()); });
  m_frameTarget.OnCommand(ids::kNextPane, [this] { SwitchPane(1); });
  m_frameTarget.OnCommand(ids::kPrevPane, [this] { SwitchPane(-1); });
}

void MainFrame::BuildMenus() {
  for (const Menu &m : MainMenu()) {
    QMenu *menu = menuBar()->addMenu(Q(m.title));
    m_binder->WatchMenu(menu);
    if (m.title == "&File") m_fileMenu = menu;
    // The table is flat, so the stack's top is the menu being filled. Begin and end entries must
    // balance: one end too many would pop the top menu and leave back() with nothing to return.
    std::vector<QMenu *> stack{menu};
    for (const MenuEntry &e : m.entries) {
      QMenu *cur = stack.back();
      switch (e.kind) {
        case MenuEntry::kSeparator: {
          QAction *s = cur->addSeparator();
          // The first separator that follows a placeholder directly in the File menu becomes the
          // anchor. SetRecentFiles inserts before it, and does nothing if there is none.
          if (m_fileMenu == cur && !m_mruActions.empty() && !m_mruAnchor) m_mruAnchor = s;
          break;
        }
        case MenuEntry::kSubMenuBegin: {
          QMenu *sub = cur->addMenu(Q(e.text));
          m_binder->WatchMenu(sub);
          stack.push_back(sub);
          break;
        }
        case MenuEntry::kSubMenuEnd:
          stack.pop_back();
          break;
        case MenuEntry::kCommand: {
          QAction *a = cur->addAction(Q(e.text));
          if (const CommandText *t = FindCommandText(e.id)) a->setStatusTip(Q(t->prompt));
          // A placeholder is left unbound, so no command update enables it, and is noted for
          // SetRecentFiles to remove.
          if (e.disabledPlaceholder) {
            a->setEnabled(false);
            m_mruActions.push_back(a);
          } else {
            m_binder->Bind(a, e.id);
          }
          m_menuActions.emplace_back(e.id, a);
          break;
        }
      }
    }
  }
}

void MainFrame::BuildAccelerators() {
  for (const Accelerator &acc : Accelerators()) {
    // Keys have actions of their own, apart from the menu's, so a key works without a menu entry
    // and several keys may share one command.
    auto *a = new QAction(this);
    a->setShortcut(KeyOf(acc));
    a->setShortcutContext(Qt::WindowShortcut);
    unsigned id = acc.id;
    connect(a, &QAction::triggered, this, [this, id] {
      m_router.Invoke(id);
      // The command may have changed what other actions should show, such as a tick mark.
      m_binder->Refresh();
    });
    addAction(a);
  }
}

QAction *MainFrame::MenuAction(unsigned id) const {
  for (const auto &[i, a] : m_menuActions)
    if (i == id) return a;
  return nullptr;
}

void MainFrame::SetRecentFiles(const CRecentFileList &list) {
  if (!m_fileMenu || !m_mruAnchor) return;
  for (QAction *a : m_mruActions) {
    m_fileMenu->removeAction(a);
    // The pair must go along with the action, or MenuAction would later return a deleted one.
    // deleteLater keeps the action alive until control is back in the event loop, in case its own
    // click led here.
    std::erase_if(m_menuActions, [a](const auto &p) { return p.second == a; });
    a->deleteLater();
  }
  m_mruActions.clear();
  int n = list.Count();
  for (int i = 0; i < n; ++i) {
    // An empty slot is skipped but its number is not reused. With slots 0 and 2 filled, the ids
    // are kFileMruFirst and kFileMruFirst + 2, so an id less kFileMruFirst is still the index in
    // the list.
    if (list[i].empty()) continue;
    auto *a = new QAction(QString::fromStdString(list.MenuText(i)), m_fileMenu);
    a->setStatusTip(Q(FindCommandText(ids::kFileMruFirst)->prompt));
    m_fileMenu->insertAction(m_mruAnchor, a);
    m_binder->Bind(a, ids::kFileMruFirst + unsigned(i));
    m_mruActions.push_back(a);
    m_menuActions.emplace_back(ids::kFileMruFirst + unsigned(i), a);
  }
  if (m_mruActions.empty()) {
    auto *a = new QAction("Recent File", m_fileMenu);
    a->setEnabled(false);
    m_fileMenu->insertAction(m_mruAnchor, a);
    m_mruActions.push_back(a);
    m_menuActions.emplace_back(ids::kFileMruFirst, a);
  }
}

void MainFrame::SetPane(int index, QWidget *view, mfc::CommandTarget *target) {
  if (index < 0 || index > 1 || !view) return;
  // The sizes are read before the exchange and put back after it, so the splitter bar stays where
  // it was.
  QList<int> sizes = m_splitter->sizes();
  QWidget *old = m_panes[index];
  m_splitter->replaceWidget(index, view);
  // replaceWidget takes the old view out without deleting it, so it must be disposed of here.
  // Passing the current view again deletes nothing and just sets the target.
  if (old && old != view) old->deleteLater();
  m_panes[index] = view;
  m_paneTargets[index] = target;
  m_splitter->setSizes(sizes);
}

QWidget *MainFrame::Pane(int index) const {
  return index == 0 || index == 1 ? m_panes[index] : nullptr;
}

// Looks at the real focus first and falls back on the remembered pane. The result is null when
// that pane was given no target.
mfc::CommandTarget *MainFrame::FocusedTarget() const {
  QWidget *f = QApplication::focusWidget();
  for (int i = 0; i < 2; ++i)
    if (f && m_panes[i] && (f == m_panes[i] || m_panes[i]->isAncestorOf(f)))
      return m_paneTargets[i];
  return m_paneTargets[m_activePane];
}

void MainFrame::SwitchPane(int step) {
  QWidget *f = QApplication::focusWidget();
  // Focus outside the tag list, even outside both panes, counts as pane 0, so the switch then goes
  // to pane 1.
  int cur = (f && m_panes[1] && (f == m_panes[1] || m_panes[1]->isAncestorOf(f))) ? 1 : 0;
  (void)step;  // two panes: next and previous are the same one
  m_panes[1 - cur]->setFocus(Qt::OtherFocusReason);
}

void MainFrame::SetNodeText(const QString &text) { m_status[1]->setText(text); }
void MainFrame::SetScanTimeText(const QString &text) { m_status[2]->setText(text); }
QLabel *MainFrame::StatusPane(int index) const {
  return index >= 0 && index < 3 ? m_status[index] : nullptr;
}

void MainFrame::ShowTrayIcon() { m_tray.Add(DrawAppIcon(), Q(kTrayTip)); }
void MainFrame::RemoveTrayIcon() { m_tray.Remove(); }

void MainFrame::RestoreFromTray() {
  // Only the minimised flag is removed, so a window that was maximised comes back maximised. With
  // the flag left in, show would bring it back minimised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainFrame::ArmAutoExit() {
  m_autoExitArmed = true;
  m_autoExit.start();
}

mfc::PromptService &MainFrame::Prompts() {
  return m_hooks.prompts ? *m_hooks.prompts : static_cast<mfc::PromptService &>(m_qtPrompts);
}

// source is a CloseSource passed as an int. The hooks are gathered anew for each attempt, so those
// set later by SetHooks count.
bool MainFrame::CloseApproved(int source) {
  CloseHooks h;
  h.liveComObjects = m_hooks.liveComObjects;
  h.prompts = &Prompts();
  h.saveModified = m_hooks.saveModified;
  h.stopServer = m_hooks.stopServer;
  return RunCloseSequence(CloseSource(source), h);
}

void MainFrame::AutoExitTick() {
  AutoExitInputs in;
  in.armed = m_autoExitArmed;
  // Missing hooks count as no live objects and, below, as no busy worker.
  in.liveComObjects = m_hooks.liveComObjects ? m_hooks.liveComObjects() : 0;
  in.modalOpen = QApplication::activeModalWidget() != nullptr;
  in.workerBusy = m_hooks.workerBusy && m_hooks.workerBusy();
  if (!AutoExitDue(in)) return;
  // The timer stops before the save prompt, because a prompt runs its own event loop, in which a
  // further tick could ask again.
  m_autoExit.stop();
  m_autoExitArmed = false;
  // No client prompt (none is connected), but a modified document is still offered for saving;
  // a cancelled save keeps the window, and the auto-exit stays off.
  if (m_hooks.saveModified && !m_hooks.saveModified()) return;
  // Tells closeEvent not to run the close sequence, which would ask about saving a second time.
  m_closeApproved = true;
  close();
}

void MainFrame::ExitCommand() {
  // The sequence runs before close(), and its approval is noted so that closeEvent does not repeat
  // it.
  if (!CloseApproved(int(CloseSource::kExitCommand))) return;
  m_closeApproved = true;
  close();
}

void MainFrame::closeEvent(QCloseEvent *event) {
  if (!m_closeApproved && !CloseApproved(int(CloseSource::kCloseBox))) {
    event->ignore();
    return;
  }
  // An approval is good for one close; a frame that is shown and closed again must ask anew.
  m_closeApproved = false;
  m_autoExit.stop();
  RemoveTrayIcon();
  event->accept();
  // Runs last, when the timer and the tray icon are already gone, since the hook may end the
  // program's event loop.
  if (m_hooks.closed)
    m_hooks.closed();
  else
    QCoreApplication::quit();
}

void MainFrame::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  // The hiding is queued so that the change to the minimised state is finished before the window
  // disappears.
  if (event->type() == QEvent::WindowStateChange && m_trayMode &&
      (windowState() & Qt::WindowMinimized))
    QMetaObject::invokeMethod(
        this, [this] { hide(); }, Qt::QueuedConnection);
}

void MainFrame::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  // Done at the first show with a real width, and not again, so later shows keep the user's
  // division. A width of 900 gives 300 and 600; setSizes fits these to the room the splitter has.
  if (!m_splitDone && width() > 0) {
    int w = width() / 3;  // the tree a third of the client width, the list two thirds
    m_splitter->setSizes({w, 2 * w});
    m_splitDone = true;
  }
}

}  // namespace ui
