// The device tree view (see ui/widgets/tree_view.h).
#include "ui/widgets/tree_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QScrollBar>

#include "ui/core/ids.h"
#include "ui/core/tables.h"
#include "ui/widgets/tag_clipboard.h"
#include "ui/widgets/view_thread.h"
#include "ui/widgets/views_art.h"
#include "ui/widgets/window_context.h"

namespace ui {

namespace {

// Shows the document's groups as a tree, prints that tree, and turns selection, keys, the context
// menu and tag drops into commands or document changes. Hints from the document come in through
// OnUpdate, are applied on the window thread and end in a rename, an insert, a clear or a full
// build. Each item holds its node's address and m_items leads from the node back to the item, so
// both must change together. In the other direction, OnSelChanged stores the current node in the
// document's m_pSelection and tells the views. During a context menu m_pSelection may differ from
// the highlighted item.
constexpr int kNodeRole = Qt::UserRole;
constexpr int kIconRole = Qt::UserRole + 1;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

DeviceTreeView::DeviceTreeView(WindowContext &ctx, QWidget *parent)
    : QTreeWidget(parent), m_ctx(ctx), m_doc(ctx.doc) {
  setObjectName("DeviceTreeView");
  setColumnCount(1);
  header()->hide();
  setIconSize(QSize(16, 15));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A double click runs the properties command instead, see mouseDoubleClickEvent.
  setExpandsOnDoubleClick(false);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  setDropIndicatorShown(false);
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem *cur, QTreeWidgetItem *) { OnSelChanged(cur); });
  RegisterCommands();
  m_statusTimer.setInterval(100);
  connect(&m_statusTimer, &QTimer::timeout, this, [this] { UpdateStatus(); });
  // The context outlives no part of this hook: it captures this, so the destructor has to take it
  // out again.
  m_ctx.selectNode = [this](OTagGroup *node) { SelectNode(node); };
  if (m_doc) {
    m_doc->AddView(this);
    Apply(kHintRebuild, nullptr);  // the initial update: a full build
  }
}

DeviceTreeView::~DeviceTreeView() {
  if (m_doc) m_doc->RemoveView(this);
  m_ctx.selectNode = nullptr;
}

void DeviceTreeView::SetStatusSink(
    std::function<void(const std::optional<QString> &, const QString &)> sink) {
  m_status = std::move(sink);
  if (m_status)
    m_statusTimer.start();
  else
    m_statusTimer.stop();
  // Shows the texts at once instead of after the first 100 ms; without a sink this call does
  // nothing.
  UpdateStatus();
}

void DeviceTreeView::RegisterCommands() {
  m_target.OnCommand(
      ids::kEditDelete, [this] { m_doc->DeleteSelection(); },
      [this](mfc::CCmdUI &ui) {
        ui.Enable(m_doc && NodeDeleteCheck(NodeDeleteInputsOf(*m_doc)) == NodeDeleteRule::kAllowed);
      });
  m_target.OnCommand(ids::kEditExpandAll, [this] { ExpandAll(); });
  m_target.OnCommand(ids::kEditShrinkAll, [this] { ShrinkAll(); });
  m_target.OnCommand(ids::kFilePrint, [this] { PrintDialog(false); });
  m_target.OnCommand(ids::kFilePrintPreview, [this] { PrintDialog(true); });
}

void DeviceTreeView::SetPropertiesAction(std::function<void(OTagGroup *)> action) {
  m_properties = std::move(action);
  if (!m_properties) return;
  // The handler reads m_properties and the selection when it fires, so a later call with another
  // action replaces the one that runs.
  m_target.OnCommand(
      ids::kEditProperties, [this] { m_properties(m_doc->m_pSelection); },
      [this](mfc::CCmdUI &ui) { ui.Enable(m_doc && m_doc->m_pSelection); });
}

// A router, when set, decides alone. Without one the command must be enabled in this view's own
// table, so that a key or double click can't run what a menu would show disabled.
bool DeviceTreeView::Invoke(mfc::CommandId id) {
  if (m_router) return m_router->Invoke(id);
  mfc::CCmdUI ui(id);
  if (!m_target.Update(ui) || !ui.State().enabled) return false;
  return m_target.Run(id);
}

// ---- hints

void DeviceTreeView::OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *) {
  // The lambda captures hint and node by reference, so it must have run before this call returns.
  RunOnWindowThread(m_ctx.dispatcher, this, [&] { Apply(hint, node); });
}

void DeviceTreeView::Apply(int hint, OTagGroup *node) {
  // RunContextMenu compares this count to learn whether a command caused any hint.
  ++m_hints;
  ApplyHint(hint, node);
  if (hint != kHintTagValuesChanged) UpdateStatus();
}

void DeviceTreeView::ApplyHint(int hint, OTagGroup *node) {
  switch (hint) {
    case kHintTagsChanged:
    case kHintTagValuesChanged:
      return;
    case kHintRebuild:
    case kHintNodeRenamed:
      // With a node, both hints only renew that item's label, and a node without an item is passed
      // over; without a node the whole tree is built.
      if (node) {
        if (QTreeWidgetItem *item = ItemOf(node)) item->setText(0, Q(node->m_name));
      } else {
        Build();
      }
      return;
    case kHintNodeAdded:
      if (node) Insert(node);
      return;
    case kHintCleared:
      Clear();
      return;
    default:
      return;
  }
}

void DeviceTreeView::Clear() {
  // Emptying the tree can change the current item. Unguarded, OnSelChanged would then overwrite
  // m_pSelection, which Build still needs to restore the highlight.
  m_ignoreSelChange = true;
  // The item is about to be deleted, so a drag in progress must not keep its pointer.
  m_dropItem = nullptr;
  clear();
  m_items.clear();
  m_ignoreSelChange = false;
}

// Makes the item and records it in the node and in m_items, but doesn't place it in the tree; the
// caller has to attach it.
QTreeWidgetItem *DeviceTreeView::MakeItem(OTagGroup *node) {
  auto *item = new QTreeWidgetItem;
  int icon = NodeIcon(node, &m_doc->m_root);
  item->setText(0, Q(node->m_name));
  item->setIcon(0, NodeIconPair(icon));
  item->setData(0, kNodeRole, QVariant::fromValue(quintptr(node)));
  // The icon number is kept beside the icon because IconOf and PrintTo need the number itself.
  item->setData(0, kIconRole, icon);
  node->m_hTreeItem = item;
  m_items[node] = item;
  return item;
}

void DeviceTreeView::Build() {
  setUpdatesEnabled(false);
  Clear();
  // Every level: a node deeper than any fixed count still gets its item, so no node keeps
  // the handle of an item that is gone.
  std::vector<std::pair<OTagGroup *, QTreeWidgetItem *>> stack;
  // Pushed in reverse because the stack gives back the last entry first: for groups A, B the
  // pushes are B, A, and A is handled first. Siblings thus keep the document's order.
  for (auto it = m_doc->m_root.m_groups.rbegin(); it != m_doc->m_root.m_groups.rend(); ++it)
    stack.emplace_back(*it, nullptr);
  std::vector<QTreeWidgetItem *> top;
  while (!stack.empty()) {
    auto [node, parentItem] = stack.back();
    stack.pop_back();
    QTreeWidgetItem *item = MakeItem(node);
    if (parentItem)
      parentItem->addChild(item);
    else
      top.push_back(item);
    for (auto it = node->m_groups.rbegin(); it != node->m_groups.rend(); ++it)
      stack.emplace_back(*it, item);
  }
  // The top items go in together, with their subtrees already attached.
  addTopLevelItems(QList<QTreeWidgetItem *>(top.begin(), top.end()));
  setUpdatesEnabled(true);
  // Clear left m_pSelection alone, so the old selection can be highlighted again. The root has no
  // item, so with the root or nothing selected no item is made current.
  if (QTreeWidgetItem *cur = ItemOf(m_doc->m_pSelection)) {
    setCurrentItem(cur);
    scrollToItem(cur);
  }
}

void DeviceTreeView::Insert(OTagGroup *node) {
  OTagGroup *parent = node->m_parent;
  // The root has no parent and is never shown as an item.
  if (!parent) return;
  auto &siblings = parent->m_groups;
  auto it = std::find(siblings.begin(), siblings.end(), node);
  if (it == siblings.end()) return;
  QTreeWidgetItem *parentItem = parent == &m_doc->m_root ? invisibleRootItem() : ItemOf(parent);
  // The sibling just before the node fixes its place, so that sibling must already have an item
  // unless the node comes first.
  QTreeWidgetItem *before = it == siblings.begin() ? nullptr : ItemOf(*std::prev(it));
  if (!parentItem || (it != siblings.begin() && !before) || ItemOf(node)) {
    Build();  // the tree was not in step with the document: build it again
    if (QTreeWidgetItem *item = ItemOf(node)) {
      // Counted on this path too, so that RunContextMenu leaves the new node selected.
      ++m_inserted;
      setCurrentItem(item);
      scrollToItem(item);
    }
    return;
  }
  QTreeWidgetItem *item = MakeItem(node);
  // Its own sub-groups too (a node added with children, as the module search adds them).
  std::vector<std::pair<OTagGroup *, QTreeWidgetItem *>> stack;
  for (auto c = node->m_groups.rbegin(); c != node->m_groups.rend(); ++c)
    stack.emplace_back(*c, item);
  while (!stack.empty()) {
    auto [n, p] = stack.back();
    stack.pop_back();
    QTreeWidgetItem *child = MakeItem(n);
    p->addChild(child);
    for (auto c = n->m_groups.rbegin(); c != n->m_groups.rend(); ++c) stack.emplace_back(*c, child);
  }
  // For groups A, X, B with X new, A stands at index 0 and X goes in at 1, ahead of B. A first
  // child goes in at 0. The subtree is complete by now, so the view sees a single insertion.
  parentItem->insertChild(before ? parentItem->indexOfChild(before) + 1 : 0, item);
  ++m_inserted;
  setCurrentItem(item);
  scrollToItem(item);
}

OTagGroup *DeviceTreeView::NodeOf(const QTreeWidgetItem *item) const {
  // Reads back the address that MakeItem stored; it is valid only while the node lives, so items
  // must not outlast their nodes.
  return item ? reinterpret_cast<OTagGroup *>(item->data(0, kNodeRole).value<quintptr>()) : nullptr;
}

QTreeWidgetItem *DeviceTreeView::ItemOf(const OTagGroup *node) const {
  if (!node) return nullptr;
  auto it = m_items.find(node);
  return it == m_items.end() ? nullptr : it->second;
}

int DeviceTreeView::IconOf(const OTagGroup *node) const {
  QTreeWidgetItem *item = ItemOf(node);
  return item ? item->data(0, kIconRole).toInt() : -1;
}

void DeviceTreeView::OnSelChanged(QTreeWidgetItem *current) {
  if (m_ignoreSelChange || !m_doc) return;
  // Set before the views are told, so that a view reading the selection finds the new node.
  // ApplyHint ignores kHintTagsChanged, so the hint can't loop back into another selection change.
  m_doc->m_pSelection = NodeOf(current);
  m_doc->UpdateAllViews(kHintTagsChanged);
  UpdateStatus();
}

void DeviceTreeView::SelectNode(OTagGroup *node) {
  QTreeWidgetItem *item = ItemOf(node);
  if (item && item != currentItem()) {
    setCurrentItem(item);  // the selection change sets the node and tells the views
    scrollToItem(item);
    return;
  }
  // Reached when the node has no item or its item is already current. No selection signal would
  // come then, so the document is set and the views are told directly.
  if (m_doc->m_pSelection != node) {
    m_doc->m_pSelection = node;
    m_doc->UpdateAllViews(kHintTagsChanged);
  }
}

void DeviceTreeView::UpdateStatus() {
  if (!m_status || !m_doc) return;
  // The idle refresh reads the node's tag count and name: not while another thread changes
  // the tree (it comes again in 100 ms).
  if (!g_configTreeLock.TryEnter()) return;
  NodeInfoTexts t = NodeInfo(m_doc->m_pSelection);
  // The lock is left before the sink is called, so the sink never runs under this hold of it.
  g_configTreeLock.Leave();
  std::optional<QString> pane1;
  if (t.pane1) pane1 = Q(*t.pane1);
  m_status(pane1, Q(t.pane2));
}

// ---- commands

void DeviceTreeView::ExpandAll() {
  setUpdatesEnabled(false);
  expandAll();
  if (currentItem()) scrollToItem(currentItem());
  setUpdatesEnabled(true);
}

void DeviceTreeView::ShrinkAll() {
  setUpdatesEnabled(false);
  // Only the top level is folded; deeper items keep their expanded state and reappear that way
  // when their parent is opened.
  for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setExpanded(false);
  setUpdatesEnabled(true);
}

void DeviceTreeView::contextMenuEvent(QContextMenuEvent *e) {
  if (e->reason() == QContextMenuEvent::Mouse) {
    RunContextMenu(viewport()->mapFromGlobal(e->globalPos()));
  } else if (currentItem()) {
    RunContextMenu(visualItemRect(currentItem()).center());
  }
}

// A given exec stands in for the modal menu: it receives the filled menu and returns the chosen
// action, or null for none.
void DeviceTreeView::RunContextMenu(const QPoint &pos, std::function<QAction *(QMenu &)> exec) {
  QTreeWidgetItem *item = itemAt(pos);
  if (!item || !m_doc) return;
  if (QWidget *w = window()) w->raise();
  setFocus(Qt::MouseFocusReason);
  OTagGroup *highlighted = NodeOf(currentItem());
  // The right-clicked node is the one the menu's commands act on, while the highlight stays.
  m_doc->m_pSelection = NodeOf(item);

  QMenu menu(this);
  menu.setObjectName("ModuleMenu");
  for (const MenuEntry &e : ModuleContextMenu()) {
    if (e.kind == MenuEntry::kSeparator) {
      menu.addSeparator();
    } else if (e.kind == MenuEntry::kCommand) {
      QAction *a = menu.addAction(Q(e.text));
      a->setData(e.id);
      // Asked after m_pSelection was moved, so the states are those for the clicked node. Without
      // a router every command is disabled.
      a->setEnabled(m_router ? m_router->QueryState(e.id).enabled : false);
    }
  }
  QAction *chosen = exec ? exec(menu) : menu.exec(viewport()->mapToGlobal(pos));
  // Taken after the menu has closed, so hints that came while it was open don't count as the
  // command's.
  const unsigned long hints = m_hints, inserted = m_inserted;
  if (chosen && chosen->isEnabled() && m_router) m_router->Invoke(chosen->data().toUInt());
  if (m_inserted != inserted) return;  // the command selected the node it added
  // The highlighted node is the current node again, and the list shows it.
  QTreeWidgetItem *h = ItemOf(highlighted);
  if (!h) return;
  if (currentItem() != h) {
    // The command moved the highlight, for example by a rebuild that made the clicked node
    // current. Moving it back runs OnSelChanged, which resets m_pSelection and tells the views.
    setCurrentItem(h);
  } else if (m_doc->m_pSelection != highlighted) {
    // The highlight never moved, so no signal would come. Right-clicking B with A highlighted and
    // dismissing the menu just puts A back; the views are told only if hints went out after the
    // menu closed, since they may have redrawn for B.
    m_doc->m_pSelection = highlighted;
    if (m_hints != hints) m_doc->UpdateAllViews(kHintTagsChanged);
  }
}

void DeviceTreeView::mouseDoubleClickEvent(QMouseEvent *e) {
  QTreeWidget::mouseDoubleClickEvent(e);
  if (itemAt(e->position().toPoint())) Invoke(ids::kEditProperties);
}

void DeviceTreeView::keyPressEvent(QKeyEvent *e) {
  // Delete with any modifier goes to the base class.
  if (e->key() == Qt::Key_Delete && e->modifiers() == Qt::NoModifier) {
    Invoke(ids::kEditDelete);  // the same rules as the menu
    e->accept();
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

// ---- drops

void DeviceTreeView::SetDropHighlight(QTreeWidgetItem *item) {
  // Drag moves come in quick succession; the item is repainted only when the target changes.
  // dropEvent later takes its target from m_dropItem.
  if (m_dropItem == item) return;
  if (m_dropItem) m_dropItem->setData(0, Qt::BackgroundRole, QVariant());
  m_dropItem = item;
  if (m_dropItem) m_dropItem->setBackground(0, palette().brush(QPalette::Midlight));
}

void DeviceTreeView::dragEnterEvent(QDragEnterEvent *e) {
  // The data is tested once on entry and the answer reused for each move.
  m_dragHasTags = HasTagList(e->mimeData());
  if (!m_dragHasTags) {
    e->ignore();
    return;
  }
  e->setDropAction(e->modifiers() & Qt::ControlModifier ? Qt::CopyAction : Qt::MoveAction);
  e->accept();
}

void DeviceTreeView::dragMoveEvent(QDragMoveEvent *e) {
  QTreeWidgetItem *item = itemAt(e->position().toPoint());
  SetDropHighlight(item);
  if (!item || !m_dragHasTags) {
    e->ignore();
    return;
  }
  e->setDropAction(e->modifiers() & Qt::ControlModifier ? Qt::CopyAction : Qt::MoveAction);
  e->accept();
}

void DeviceTreeView::dragLeaveEvent(QDragLeaveEvent *e) {
  SetDropHighlight(nullptr);
  e->accept();
}

void DeviceTreeView::dropEvent(QDropEvent *e) {
  // Fetched first, because removing the highlight also clears m_dropItem.
  QTreeWidgetItem *item = m_dropItem;
  SetDropHighlight(nullptr);
  OTagGroup *target = NodeOf(item);
  // Foreign data, empty space, or the node whose tags are being dragged: nothing happens.
  if (!HasTagList(e->mimeData()) || !target || target == m_doc->m_pSelection) {
    // Reports to the drag source that nothing was moved or copied.
    e->setDropAction(Qt::IgnoreAction);
    e->ignore();
    return;
  }
  std::string why;
  TagList tags = ReadTagList(e->mimeData(), &why);
  if (tags.empty()) {
    e->setDropAction(Qt::IgnoreAction);
    e->ignore();
    // An empty list without a reason is refused silently; a reason is shown to the user.
    if (!why.empty() && m_ctx.prompts)
      m_ctx.prompts->Ask({TagReadErrorText(why), "QUOVIN_VTA DA Server", mfc::PromptButtons::kOk,
                          mfc::PromptIcon::kExclamation});
    return;
  }
  MergeResult r =
      MergeTags(std::move(tags), target, m_resolve ? m_resolve : DialogClashResolver(window()));
  // The cast succeeds only for this program's own mime object, through which the drag source can
  // learn the merge result.
  if (auto *ours = dynamic_cast<const TagMimeData *>(e->mimeData())) ours->SetDropResult(r);
  m_doc->SetModifiedFlag(true);
  e->setDropAction(e->modifiers() & Qt::ControlModifier ? Qt::CopyAction : Qt::MoveAction);
  e->accept();
}

// ---- printing

std::vector<QTreeWidgetItem *> DeviceTreeView::VisibleItems() const {
  std::vector<QTreeWidgetItem *> rows;
  std::vector<QTreeWidgetItem *> stack;
  for (int i = topLevelItemCount() - 1; i >= 0; --i) stack.push_back(topLevelItem(i));
  while (!stack.empty()) {
    QTreeWidgetItem *it = stack.back();
    stack.pop_back();
    rows.push_back(it);
    if (it->isExpanded())
      for (int i = it->childCount() - 1; i >= 0; --i) stack.push_back(it->child(i));
  }
  return rows;
}

PrintLayout DeviceTreeView::PrintTo(QPrinter &printer) {
  std::vector<QTreeWidgetItem *> rows = VisibleItems();
  const QFontMetrics fm(font());
  const int lineHeight = std::max(fm.height() + 2, 17);
  const int charWidth = std::max(fm.averageCharWidth(), 1);
  const int indent = indentation();
  // Drawing is in screen pixels, scaled to the printer.
  const double screenDpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
  // A 1200 dpi printer and a 96 dpi screen give 12.5, so a page 13000 dots high counts as 1040
  // units here.
  const double ratio = std::max(printer.resolution(), 1) / screenDpi;
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  const int pageH = int(page.height() / ratio), pageW = int(page.width() / ratio);
  PrintLayout layout = ComputePrintLayout(int(rows.size()), lineHeight, pageH);

  QPainter p;
  // When the printer can't be started, the computed layout is still returned with nothing drawn.
  if (!p.begin(&printer)) return layout;
  p.scale(ratio, ratio);
  QFont f = font();
  // Set in pixels so that the painter's scale alone sizes the text: a line height of 17 gives a
  // 12-pixel font.
  f.setPixelSize(std::max(lineHeight - 5, 6));
  p.setFont(f);
  const std::string title = m_doc ? m_doc->GetTitle() : std::string();
  const int left = 4 * charWidth, right = pageW - 4 * charWidth, L = lineHeight;
  for (int pg = 1; pg <= layout.pages; ++pg) {
    // The painter starts on the first page by itself; a new page here for page 1 would leave a
    // blank sheet.
    if (pg > 1) printer.newPage();
    p.setPen(Qt::black);
    p.drawText(QRect(left, 2 * L, right - left, L), Qt::AlignCenter | Qt::TextSingleLine,
               Q(PrintHeaderText(title)));
    p.drawText(QRect(left, pageH - 3 * L, right - left, L), Qt::AlignCenter | Qt::TextSingleLine,
               Q(PrintFooterText(pg, layout.pages)));
    PageSlice s = SliceOfPage(layout, pg);
    for (int i = 0; i < s.count; ++i) {
      QTreeWidgetItem *it = rows[size_t(s.first + i)];
      int depth = 0;
      for (QTreeWidgetItem *q = it->parent(); q; q = q->parent()) ++depth;
      // Rows start four line heights down, below the header. With a left edge of 24 and an indent
      // of 20, a row at depth 2 starts at 24 + 40 = 64, and its connecting line runs from 54 to
      // 62.
      const int y = 4 * L + i * L, x = left + depth * indent;
      p.setPen(QColor(128, 128, 128));
      if (depth > 0) p.drawLine(x - indent / 2, y + L / 2, x - 2, y + L / 2);
      p.drawPixmap(x, y + (L - 15) / 2, NodeImage(it->data(0, kIconRole).toInt()));
      p.setPen(Qt::black);
      p.drawText(QRect(x + 20, y, right - x - 20, L), Qt::AlignVCenter | Qt::TextSingleLine,
                 it->text(0));
    }
  }
  p.end();
  return layout;
}

void DeviceTreeView::PrintDialog(bool preview) {
  // A printer is created only when none was set, and lives until the method returns, longer than
  // the dialog using it.
  std::optional<QPrinter> own;
  if (!m_printer) own.emplace(QPrinter::HighResolution);
  QPrinter &printer = m_printer ? *m_printer : *own;
  if (preview) {
    QPrintPreviewDialog dialog(&printer, this);
    // The preview can ask for painting more than once, as when its page setup changes, so each
    // request lays out the rows anew.
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter *pr) { PrintTo(*pr); });
    dialog.exec();
    return;
  }
  QPrintDialog dialog(&printer, this);
  if (dialog.exec() == QDialog::Accepted) PrintTo(printer);
}

}  // namespace ui
