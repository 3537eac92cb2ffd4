// The device tree view: the left pane. It shows the document's devices and groups (never
// tags) at every depth, picks the document's current node, handles Delete, Expand All,
// Shrink All and printing of the "Device Hierarchy Chart", opens a node's properties through
// a hook, takes tags dropped from the tag list, and writes the status-bar texts of the
// current node.
//
// It mirrors the document only through hints: a node added, renamed or deleted must be
// announced (4, 1 or 0). A hint sent on another thread (the module search's worker, which
// holds both tree locks) is carried out on the window thread while the sender waits; the view
// takes no lock while it updates, and nothing here waits for a lock while such a sender may
// hold it.
#pragma once
#include <QPrinter>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <optional>
#include <unordered_map>

#include "mfc/command.h"
#include "tagdb/document/document.h"
#include "ui/core/clipboard_codec.h"
#include "ui/core/tree_rules.h"

class QMenu;

namespace ui {

struct WindowContext;

class DeviceTreeView : public QTreeWidget, public IDocView {
 public:
  // Attaches to ctx.doc and publishes ctx.selectNode; ctx must outlive the view.
  explicit DeviceTreeView(WindowContext &ctx, QWidget *parent = nullptr);
  ~DeviceTreeView() override;

  // The commands handled while the tree has the focus: Properties (through the hook),
  // Delete, Expand All, Shrink All, Print and Print Preview. For MainFrame::SetPane.
  mfc::CommandTarget &Target() { return m_target; }

  // Hooks of the wiring.
  // Properties of the current node (the group dialog or the device sheet): with an action
  // set, this view maps the command (enabled while there is a current node); without one it
  // leaves the command to the router's next targets (the document's), which can read the
  // node from ctx.doc->m_pSelection.
  void SetPropertiesAction(std::function<void(OTagGroup *)> action);
  // Where the status-bar texts go (pane 1 only when given), every 100 ms and on selection.
  void SetStatusSink(std::function<void(const std::optional<QString> &, const QString &)> sink);
  // Writes the status-bar texts of the current node to the sink now (the timer does it every
  // 100 ms); skipped while another thread holds g_configTreeLock.
  void UpdateStatus();
  // The router whose commands the context menu shows and runs (the frame's).
  void SetCommandRouter(mfc::CommandRouter *router) { m_router = router; }
  // The printer of Print and Print Preview, whose settings Print Setup keeps (default: a new
  // one for each print). Must outlive the view.
  void SetPrinter(QPrinter *printer) { m_printer = printer; }
  // The clash dialog of drops (default: the Copying Tag dialog).
  void SetClashResolver(ClashResolver r) { m_resolve = std::move(r); }

  void OnUpdate(CDoc *doc, int hint, OTagGroup *node, ORS485Tag *tag) override;

  // Makes node the current node and shows its item selected (the list follows by hint 2).
  void SelectNode(OTagGroup *node);
  // The node of an item, and the item of a node of this tree (null when it has none).
  OTagGroup *NodeOf(const QTreeWidgetItem *item) const;
  QTreeWidgetItem *ItemOf(const OTagGroup *node) const;
  // Icon index the item of node was given (-1 when none).
  int IconOf(const OTagGroup *node) const;

  void ExpandAll();
  void ShrinkAll();
  // The visible rows (in the current expansion), top to bottom.
  std::vector<QTreeWidgetItem *> VisibleItems() const;
  // Prints the visible rows on printer, page by page with header and footer; returns the
  // layout used. The view and the clipboard are left as they are.
  PrintLayout PrintTo(QPrinter &printer);

  // The context menu of the item under pos (viewport coordinates); exec shows it and returns
  // the chosen action (default: QMenu::exec at the cursor). The right-clicked node is the
  // current node while the command runs; afterwards the highlighted node is current again.
  void RunContextMenu(const QPoint &pos, std::function<QAction *(QMenu &)> exec = {});
  // Runs command id through the router (this view's target alone when none is set) when it
  // is enabled. True when it ran.
  bool Invoke(mfc::CommandId id);
  // The item drops would land on now (drag feedback), null when none.
  QTreeWidgetItem *DropHighlight() const { return m_dropItem; }

 protected:
  void contextMenuEvent(QContextMenuEvent *e) override;
  void mouseDoubleClickEvent(QMouseEvent *e) override;
  void keyPressEvent(QKeyEvent *e) override;
  void dragEnterEvent(QDragEnterEvent *e) override;
  void dragMoveEvent(QDragMoveEvent *e) override;
  void dragLeaveEvent(QDragLeaveEvent *e) override;
  void dropEvent(QDropEvent *e) override;

 private:
  void Apply(int hint, OTagGroup *node);
  void ApplyHint(int hint, OTagGroup *node);
  void Clear();
  void Build();
  void Insert(OTagGroup *node);
  QTreeWidgetItem *MakeItem(OTagGroup *node);
  void OnSelChanged(QTreeWidgetItem *current);
  void RegisterCommands();
  void SetDropHighlight(QTreeWidgetItem *item);
  void PrintDialog(bool preview);

  WindowContext &m_ctx;
  CDoc *m_doc;
  mfc::CommandTarget m_target;
  mfc::CommandRouter *m_router = nullptr;
  std::function<void(OTagGroup *)> m_properties;
  std::function<void(const std::optional<QString> &, const QString &)> m_status;
  ClashResolver m_resolve;
  QPrinter *m_printer = nullptr;
  QTimer m_statusTimer;
  std::unordered_map<const OTagGroup *, QTreeWidgetItem *> m_items;  // [window]
  QTreeWidgetItem *m_dropItem = nullptr;
  bool m_ignoreSelChange = false;
  bool m_dragHasTags = false;
  unsigned long m_hints = 0;     // hints seen, for the context menu's restore
  unsigned long m_inserted = 0;  // nodes inserted (hint 4)
};

}  // namespace ui
