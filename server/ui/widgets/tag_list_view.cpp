// The tag list view (see ui/widgets/tag_list_view.h).
#include "ui/widgets/tag_list_view.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <algorithm>

#include "ui/core/ids.h"
#include "ui/core/tables.h"
#include "ui/core/tree_rules.h"
#include "ui/widgets/tag_clipboard.h"
#include "ui/widgets/view_thread.h"
#include "ui/widgets/views_art.h"
#include "ui/widgets/window_context.h"

namespace ui {

namespace {
// The length goes along with the pointer, so a view into the middle of a longer string, with no
// terminating zero, converts correctly. The bytes are read as UTF-8.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

// ---- the model

void TagListModel::Reset(std::vector<ORS485Tag *> rows) {
  beginResetModel();
  m_rows = std::move(rows);
  // m_values runs parallel to m_rows, and data() indexes it with a row checked against m_rows
  // alone, so both must have the same size before endResetModel() lets the view ask again.
  m_values.assign(m_rows.size(), QString());
  // Until a refresh runs again, header clicks and scrolling leave the value column empty.
  m_valuesShown = false;
  m_sort.Reset();
  endResetModel();
}

ORS485Tag *TagListModel::TagAt(int row) const {
  // Checks both ends, so the -1 of RowOf or of an invalid index gives null.
  return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : nullptr;
}

int TagListModel::RowOf(const ORS485Tag *tag) const {
  // Compares addresses and does not read the tag, so a pointer that has left the list is simply
  // not found.
  auto it = std::find(m_rows.begin(), m_rows.end(), tag);
  return it == m_rows.end() ? -1 : int(it - m_rows.begin());
}

void TagListModel::RewriteRow(int row) {
  // Apply passes RowOf's result straight in: a tag without a row arrives as -1 and ends here.
  if (!TagAt(row)) return;
  // data() formats the settings columns from the tag again. The value column repeats its stored
  // text until the next refresh.
  Q_EMIT dataChanged(index(row, 0), index(row, kTagColumnCount - 1));
}

bool TagListModel::RefreshValues(int first, int last) {
  // The (-1, -1) that VisibleRows gives for an empty list becomes first 0 and last -1, which
  // counts as done and not as a busy lock, so no retry is queued.
  first = std::max(first, 0);
  last = std::min(last, int(m_rows.size()) - 1);
  // Set before the lock is tried, so scrolling and sorting ask for values even when this attempt
  // fails.
  m_valuesShown = true;
  if (first > last) return true;
  std::vector<TagValueSnapshot> snaps(size_t(last - first + 1));
  {
    // Never wait here: the module search's worker holds this lock while it waits for the
    // window thread to carry out its hints.
    if (!g_tagValueLock.TryEnter()) return false;
    // Only the raw values are copied while the lock is held; building the texts and telling the
    // view wait until it is free again.
    for (int r = first; r <= last; ++r) snaps[size_t(r - first)].CopyFrom(*m_rows[size_t(r)]);
    g_tagValueLock.Leave();
  }
  for (int r = first; r <= last; ++r)
    m_values[size_t(r)] = Q(FormatTagValue(snaps[size_t(r - first)]));
  Q_EMIT dataChanged(index(first, kColValue), index(last, kColValue), {Qt::DisplayRole});
  return true;
}

void TagListModel::Sort(int column) {
  bool shown = m_valuesShown;
  beginResetModel();
  m_sort.Click(m_rows, column);
  // The old texts belong to the old row order. The header's click handler fetches new ones when
  // values were shown.
  m_values.assign(m_rows.size(), QString());
  endResetModel();
  m_valuesShown = shown;
}

int TagListModel::rowCount(const QModelIndex &parent) const {
  // A row has no children: answering with the row count for a valid parent would make the tree
  // view show the list again beneath each row.
  return parent.isValid() ? 0 : int(m_rows.size());
}

int TagListModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : kTagColumnCount;
}

QVariant TagListModel::data(const QModelIndex &index, int role) const {
  const ORS485Tag *tag = TagAt(index.row());
  if (!tag) return {};
  const int c = index.column();
  if (role == Qt::TextAlignmentRole)
    return c == kColName ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
  if (role == Qt::DecorationRole && c == kColName) return NodeImage(RowTexts(*tag).image);
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  // Comes from the texts RefreshValues stored and not from the tag, so painting a value needs no
  // lock; it is empty before the first refresh.
  if (c == kColValue) return m_values[size_t(index.row())];
  // Formatted when asked: only the rows on screen are.
  TagRowTexts t = RowTexts(*tag);
  switch (c) {
    case kColName:
      return Q(t.name);
    case kColType:
      return Q(t.type);
    case kColLocation:
      return Q(t.location);
    case kColScaling:
      return Q(t.scaling);
    case kColDescription:
      return Q(t.description);
  }
  return {};
}

QVariant TagListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || section < 0 || section >= kTagColumnCount) return {};
  if (role == Qt::DisplayRole) return QString(TagColumnSpec(section).title);
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignCenter);
  return {};
}

Qt::ItemFlags TagListModel::flags(const QModelIndex &index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Without the drag flag the view would not start a drag from a row, whatever its own drag
  // settings are.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

// ---- the view

TagListView::TagListView(WindowContext &ctx, QWidget *parent)
    : QTreeView(parent), m_ctx(ctx), m_doc(ctx.doc), m_model(this) {
  setObjectName("TagListView");
  setModel(&m_model);
  setRootIsDecorated(false);
  // Lets the tree view measure one row and use that height for all, which keeps long lists quick.
  setUniformRowHeights(true);
  setItemsExpandable(false);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setIconSize(QSize(16, 15));
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  // Qt's own sorting would call the model's sort(), which TagListModel does not override; the
  // header click is connected to Sort below instead.
  setSortingEnabled(false);
  header()->setSectionsClickable(true);
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(true);
  // The widths of the table, widened where this font needs more for the title, in the type
  // column for the longest register type, and in the value column for a value with its
  // quality.
  const QFontMetrics fm(font());
  for (int c = 0; c < kTagColumnCount; ++c) {
    // A column specified as 80 pixels whose title takes 70 becomes 98 wide, since 70 + 28 is more
    // than 80.
    int w = std::max(TagColumnSpec(c).width, fm.horizontalAdvance(TagColumnSpec(c).title) + 28);
    if (c == kColType) w = std::max(w, fm.horizontalAdvance("Reg Output[DWord]") + 16);
    if (c == kColValue) w = std::max(w, fm.horizontalAdvance("-32768.5 mA (uncertain)") + 16);
    setColumnWidth(c, w);
  }
  // Sorting empties the value texts, so they are fetched at once and not left blank until the next
  // timer tick.
  connect(header(), &QHeaderView::sectionClicked, this, [this](int c) {
    m_model.Sort(c);
    if (m_model.ValuesShown()) RefreshValues();
  });
  // Only visible rows are refreshed, so rows that scroll into view have an old text or none.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (m_model.ValuesShown()) RefreshValues();
  });
  m_monitorTimer.setInterval(500);
  connect(&m_monitorTimer, &QTimer::timeout, this, [this] { RefreshValues(); });
  // RefreshValues starts this timer when the lock is busy, and its timeout calls RefreshValues
  // again, so the attempts repeat every 20 ms until one gets the lock.
  m_retry.setSingleShot(true);
  m_retry.setInterval(20);
  connect(&m_retry, &QTimer::timeout, this, [this] { RefreshValues(); });
  RegisterCommands();
  // Both hooks capture this view, so the destructor has to clear them.
  m_ctx.selectedTags = [this] { return SelectedTags(); };
  m_ctx.focusedTag = [this] { return FocusedTag(); };
  if (m_doc) {
    m_doc->m_pTagView = this;
    // From here on hints arrive through OnUpdate. The rebuild after it fills the list from the
    // node that is already current.
    m_doc->AddView(this);
    Apply(kHintRebuild, nullptr);
  }
}

TagListView::~TagListView() {
  if (m_doc) {
    m_doc->RemoveView(this);
    // Another view may have put itself there since; its entry must stay.
    if (m_doc->m_pTagView == this) m_doc->m_pTagView = nullptr;
  }
  m_ctx.selectedTags = nullptr;
  m_ctx.focusedTag = nullptr;
}

void TagListView::RegisterCommands() {
  // Delete and Cut share this check, which reads the selection again each time the state is asked
  // for.
  auto removable = [this](mfc::CCmdUI &ui) { ui.Enable(RemoveAllowed(SelectedTags())); };
  m_target.OnCommand(
      ids::kEditDelete, [this] { DeleteTags(SelectedTags()); }, removable);
  m_target.OnCommand(
      ids::kEditCut,
      [this] {
        // The selection is read once, so the tags copied are the tags deleted. The copy has to
        // come first, because DeleteTags frees them.
        std::vector<ORS485Tag *> tags = SelectedTags();
        CopyTagsToClipboard(tags);
        DeleteTags(tags);
      },
      removable);
  m_target.OnCommand(
      ids::kEditCopy, [this] { CopyTagsToClipboard(SelectedTags()); },
      [this](mfc::CCmdUI &ui) { ui.Enable(FocusedTag() && m_doc && m_doc->m_pSelection); });
  auto refuse = [this] {
    if (m_ctx.prompts)
      m_ctx.prompts->Ask({kListPrintRefusal, "QUOVIN_VTA DA Server", mfc::PromptButtons::kOk,
                          mfc::PromptIcon::kExclamation});
  };
  m_target.OnCommand(ids::kFilePrint, refuse);
  m_target.OnCommand(ids::kFilePrintPreview, refuse);
}

void TagListView::SetPropertiesAction(std::function<void(ORS485Tag *)> action) {
  m_properties = std::move(action);
  if (!m_properties) return;
  m_target.OnCommand(
      ids::kEditProperties,
      [this] {
        if (ORS485Tag *t = FocusedTag()) m_properties(t);
      },
      [this](mfc::CCmdUI &ui) { ui.Enable(FocusedTag() != nullptr); });
}

bool TagListView::Invoke(mfc::CommandId id) {
  if (m_router) return m_router->Invoke(id);
  // With no router, the state is asked for first, so a command that is disabled or has no handler
  // here does not run.
  mfc::CCmdUI ui(id);
  if (!m_target.Update(ui) || !ui.State().enabled) return false;
  return m_target.Run(id);
}

bool TagListView::RemoveAllowed(const std::vector<ORS485Tag *> &tags) const {
  if (!m_doc || !FocusedTag()) return false;
  return TagRemoveCheck(
             TagRemoveInputsOf(*m_doc, std::vector<const ORS485Tag *>(tags.begin(), tags.end()))) ==
         TagRemoveRule::kAllowed;
}

void TagListView::DeleteTags(const std::vector<ORS485Tag *> &tags) {
  OTagGroup *node = m_doc->m_pSelection;
  if (!node || tags.empty()) return;
  std::vector<ORS485Tag *> gone;
  {
    // Held only while the node's list changes; the deletes and the hint come after it is released.
    CLockGuard lock(g_configTreeLock);
    for (ORS485Tag *t : tags) {
      auto it = std::find(node->m_tags.begin(), node->m_tags.end(), t);
      if (it == node->m_tags.end()) continue;  // not this node's (any more)
      node->m_tags.erase(it);
      gone.push_back(t);
    }
  }
  // No row may keep a pointer to a deleted tag: the rows go first.
  m_model.Clear();
  // Frees only what was really taken out of the node: with three tags given and one of them no
  // longer in the list, two are deleted.
  for (ORS485Tag *t : gone) delete t;
  // The hint comes back through OnUpdate to Apply, which rebuilds the rows emptied above.
  m_doc->UpdateAllViews(kHintTagsChanged);
  m_doc->SetModifiedFlag(true);
}

ORS485Tag *TagListView::FocusedTag() const {
  // A model reset clears the current index, so after a rebuild or a sort this gives null until a
  // row is focused again.
  QModelIndex i = currentIndex();
  return i.isValid() ? m_model.TagAt(i.row()) : nullptr;
}

std::vector<ORS485Tag *> TagListView::SelectedTags() const {
  std::vector<int> rows;
  for (const QModelIndex &i : selectionModel()->selectedRows()) rows.push_back(i.row());
  // Qt returns the rows in the order they were selected; sorting makes copies and drags follow the
  // order on screen.
  std::sort(rows.begin(), rows.end());
  std::vector<ORS485Tag *> tags;
  for (int r : rows)
    if (ORS485Tag *t = m_model.TagAt(r)) tags.push_back(t);
  return tags;
}

// ---- hints

void TagListView::OnUpdate(CDoc *, int hint, OTagGroup *, ORS485Tag *tag) {
  // Capturing by reference works because the call returns only after Apply has run.
  RunOnWindowThread(m_ctx.dispatcher, this, [&] { Apply(hint, tag); });
}

void TagListView::Apply(int hint, ORS485Tag *tag) {
  // This test comes first because Rebuild reads m_pSelection without checking it.
  if (hint == kHintCleared || !m_doc->m_pSelection) {
    m_model.Clear();
    return;
  }
  if (hint == kHintNodeRenamed || hint == kHintNodeAdded) return;
  // Tested before the value hint, so a hint that names a tag only redraws its row, whatever its
  // number is.
  if (tag) {
    m_model.RewriteRow(m_model.RowOf(tag));
    return;
  }
  if (hint == kHintTagValuesChanged) {
    RefreshValues();
    return;
  }
  Rebuild();
}

void TagListView::Rebuild() {
  std::vector<ORS485Tag *> rows;
  const OTagList &tags = m_doc->m_pSelection->m_tags;
  rows.reserve(tags.size());
  // Tags without a row are skipped, so a row number is not a position in m_tags; go through TagAt.
  for (ORS485Tag *t : tags)
    if (TagHasRow(*t)) rows.push_back(t);
  m_model.Reset(std::move(rows));
}

std::pair<int, int> TagListView::VisibleRows() const {
  if (m_model.rowCount() == 0) return {-1, -1};
  QModelIndex top = indexAt(QPoint(1, 1));
  // A list shorter than the viewport has no row at the bottom: with 5 rows and room for 20 the
  // index is invalid and the last row, 4, is used.
  QModelIndex bottom = indexAt(QPoint(1, viewport()->height() - 2));
  int first = top.isValid() ? top.row() : 0;
  int last = bottom.isValid() ? bottom.row() : m_model.rowCount() - 1;
  return {first, last};
}

bool TagListView::RefreshValues() {
  auto [first, last] = VisibleRows();
  if (m_model.RefreshValues(first, last)) return true;
  m_retry.start();
  return false;
}

void TagListView::SetMonitorTimer(bool on) {
  // Stopping keeps the texts and ValuesShown(), so scrolling and sorting still refresh the values.
  if (on)
    m_monitorTimer.start();
  else
    m_monitorTimer.stop();
}

// ---- menus, properties, drags

void TagListView::contextMenuEvent(QContextMenuEvent *e) {
  if (QWidget *w = window()) w->raise();
  setFocus(Qt::MouseFocusReason);
  QMenu menu(this);
  menu.setObjectName("TagMenu");
  for (const MenuEntry &m : TagContextMenu()) {
    if (m.kind == MenuEntry::kSeparator) {
      menu.addSeparator();
    } else if (m.kind == MenuEntry::kCommand) {
      QAction *a = menu.addAction(Q(m.text));
      // The id travels in the action and is read back once the menu closes; a dismissed menu
      // returns no action.
      a->setData(m.id);
      a->setEnabled(m_router ? m_router->QueryState(m.id).enabled : false);
    }
  }
  QAction *chosen = menu.exec(e->globalPos());
  if (chosen && m_router) m_router->Invoke(chosen->data().toUInt());
}

void TagListView::mouseDoubleClickEvent(QMouseEvent *e) {
  QTreeView::mouseDoubleClickEvent(e);
  if (indexAt(e->position().toPoint()).isValid()) Invoke(ids::kEditProperties);
}

// The base version is not called, since it would remove the selected rows itself after a move;
// FinishDrag decides which tags go.
void TagListView::startDrag(Qt::DropActions) { StartTagDrag(); }

void TagListView::StartTagDrag() {
  std::vector<ORS485Tag *> tags = SelectedTags();
  if (tags.empty()) return;
  auto *data = new TagMimeData(tags);
  Qt::DropAction action;
  if (m_dragRunner) {
    // A drag runner only borrows the data, which is deleted here after FinishDrag has read the
    // drop's result.
    action = m_dragRunner(data);
    FinishDrag(action, *data);
    delete data;
    return;
  }
  auto *drag = new QDrag(this);  // owns data
  drag->setMimeData(data);
  drag->setPixmap(NodeImage(kImageTagRegister));
  action = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::MoveAction);
  FinishDrag(action, *data);
  // Comes last because the drag owns the data that FinishDrag reads.
  drag->deleteLater();
}

void TagListView::FinishDrag(Qt::DropAction action, const TagMimeData &data) {
  if (action != Qt::MoveAction) return;
  std::vector<ORS485Tag *> placed;
  const std::vector<ORS485Tag *> &src = data.Sources();
  // Only the tags the drop placed; those it skipped or never reached stay.
  for (size_t i = 0; i < src.size(); ++i)
    if (data.DropResult().Placed(i) && m_model.RowOf(src[i]) >= 0) placed.push_back(src[i]);
  if (placed.empty() || !RemoveAllowed(placed)) return;
  DeleteTags(placed);
}

}  // namespace ui
