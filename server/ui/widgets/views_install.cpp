// Installing the two views in the main frame (see ui/widgets/views_install.h).
#include "ui/widgets/views_install.h"

#include "ui/widgets/mainframe.h"
#include "ui/widgets/tag_clipboard.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tree_view.h"
#include "ui/widgets/window_context.h"

namespace ui {

// Creates both views on ctx, hands each to its pane with its command target, and only then
// connects them to the frame's router, the status bar and the document's paste command.
InstalledViews InstallViews(MainFrame &frame, WindowContext &ctx,
                            mfc::CommandTarget &documentTarget, ClashResolver resolve) {
  InstalledViews v;
  v.tree = new DeviceTreeView(ctx);
  v.list = new TagListView(ctx);
  frame.SetPane(0, v.tree, &v.tree->Target());
  frame.SetPane(1, v.list, &v.list->Target());
  v.tree->SetCommandRouter(&frame.Router());
  v.list->SetCommandRouter(&frame.Router());
  // The tree gets a copy here because the paste registration below moves resolve away; an empty
  // one leaves the tree's default.
  if (resolve) v.tree->SetClashResolver(resolve);
  MainFrame *f = &frame;
  v.tree->SetStatusSink([f](const std::optional<QString> &pane1, const QString &pane2) {
    // Without a pane 1 text, that pane keeps what it shows.
    if (pane1) f->SetNodeText(*pane1);
    f->SetScanTimeText(pane2);
  });
  RegisterTagPasteCommand(documentTarget, ctx, std::move(resolve));
  return v;
}

}  // namespace ui
