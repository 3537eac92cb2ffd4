// The tag list view: the right pane. One row per tag of the document's current node, with
// six columns (name, type, channel or Modbus location, value, scaling, description); values
// appear once a value refresh has run (the Monitor's timer). It handles Delete, Cut and Copy,
// opens a tag's properties through a hook, sorts by column on a header click and is the
// source of tag drags.
//
// The model keeps the rows' tags and formats only the rows the view asks for; a value
// refresh copies the visible rows' values under g_tagValueLock and formats them after it. The
// focused and selected tags are read from the view's current state each time, so no pointer
// outlives the rows it came from. A hint from another thread runs on the window thread while
// its sender waits; nothing here waits for a lock such a sender may hold.
#pragma once
#include <QAbstractTableModel>
#include <QTimer>
#include <QTreeView>
#include <functional>

#include "mfc/command.h"
#include "tagdb/document/document.h"
#include "ui/core/clipboard_codec.h"
#include "ui/core/list_rules.h"

class QMenu;

namespace ui {

struct WindowContext;
class TagMimeData;

class TagListModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Replaces the rows (the value texts go); rows are the tags that get a row, in list order.
  void Reset(std::vector<ORS485Tag *> rows);
  void Clear() { Reset({}); }
  ORS485Tag *TagAt(int row) const;
  // The row of tag, -1 when none.
  int RowOf(const ORS485Tag *tag) const;
  // Tells the view that the row's settings changed.
  void RewriteRow(int row);
  // Copies the values of rows [first, last] under g_tagValueLock, formats them after it and
  // tells the view. False (nothing changed) when the lock is busy.
  bool RefreshValues(int first, int last);
  // A header click: sorts the rows (the value texts go with a new refresh).
  void Sort(int column);
  const std::vector<ORS485Tag *> &Rows() const { return m_rows; }
  int LastSortColumn() const { return m_sort.LastColumn(); }
  bool ValuesShown() const { return m_valuesShown; }

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;

 private:
  std::vector<ORS485Tag *> m_rows;  // [window]
  std::vector<QString> m_values;    // [window] the value text of each row, empty until refreshed
  TagSortState m_sort;
  bool m_valuesShown = false;
};

class TagListView : public QTreeView, public IDocView {
 public:
  // Attaches to ctx.doc, names itself the document's tag view and publishes ctx.selectedTags
  // and ctx.focusedTag; ctx must outlive the view.
  explicit TagListView(WindowContext &ctx, QWidget *parent = nullptr);
  ~TagListView() override;

  // The commands handled while the list has the focus: Properties (through the hook),
  // Delete, Cut, Copy, Print and Print Preview. For MainFrame::SetPane.
  mfc::CommandTarget &Target() { return m_target; }
  TagListModel &Model() { return m_model; }

  // Hooks of the wiring. The tag property sheet: with an action set, this view maps
  // Properties (enabled while a tag is focused); without one it leaves the command to the
  // router's next targets, which can read the tag from ctx.focusedTag(). The router of the
  // context menu and of double clicks (the frame's); how a drag runs (default: QDrag::exec).
  void SetPropertiesAction(std::function<void(ORS485Tag *)> action);
  void SetCommandRouter(mfc::CommandRouter *router) { m_router = router; }
  void SetDragRunner(std::function<Qt::DropAction(TagMimeData *)> run) {
    m_dragRunner = std::move(run);
  }

  void OnUpdate(CDoc *doc, int hint, OTagGroup *node, ORS485Tag *tag) override;

  // The Monitor's value timer (every 500 ms) on or off.
  void SetMonitorTimer(bool on);
  // One value refresh of the visible rows. False when g_tagValueLock was busy (a retry is
  // queued).
  bool RefreshValues();
  // The rows the viewport shows, [first, last]; (-1, -1) when none.
  std::pair<int, int> VisibleRows() const;

  ORS485Tag *FocusedTag() const;
  std::vector<ORS485Tag *> SelectedTags() const;  // in row order
  // Runs command id through the router (this view's target alone when none is set) when it
  // is enabled. True when it ran.
  bool Invoke(mfc::CommandId id);
  // Starts a drag of the selected tags; a move takes the tags the drop placed away.
  void StartTagDrag();
  // After a drag: with a move result, deletes the source tags the drop placed, when Delete
  // would be allowed for them now.
  void FinishDrag(Qt::DropAction action, const TagMimeData &data);

 protected:
  void contextMenuEvent(QContextMenuEvent *e) override;
  void mouseDoubleClickEvent(QMouseEvent *e) override;
  void startDrag(Qt::DropActions supported) override;

 private:
  void Apply(int hint, ORS485Tag *tag);
  void Rebuild();
  void RegisterCommands();
  bool RemoveAllowed(const std::vector<ORS485Tag *> &tags) const;
  // Takes tags out of the current node and deletes them; then hint 2 and modified.
  void DeleteTags(const std::vector<ORS485Tag *> &tags);

  WindowContext &m_ctx;
  CDoc *m_doc;
  TagListModel m_model;
  mfc::CommandTarget m_target;
  mfc::CommandRouter *m_router = nullptr;
  std::function<void(ORS485Tag *)> m_properties;
  std::function<Qt::DropAction(TagMimeData *)> m_dragRunner;
  QTimer m_monitorTimer;
  QTimer m_retry;
};

}  // namespace ui
