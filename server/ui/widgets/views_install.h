// Puts the device tree view and the tag list view into the main frame: the tree in pane 0 and
// the list in pane 1 with their command targets, their context menus and double clicks routed
// through the frame's router, the tree's status texts in the frame's status-bar panes, and the
// document's Paste registered on the document's command target.
#pragma once
#include "mfc/command.h"
#include "ui/core/clipboard_codec.h"

namespace ui {

class MainFrame;
class DeviceTreeView;
class TagListView;
struct WindowContext;

struct InstalledViews {
  DeviceTreeView *tree = nullptr;  // owned by the frame
  TagListView *list = nullptr;     // owned by the frame
};

// ctx (its doc, window, prompts and dispatcher set) and documentTarget must outlive the frame;
// the frame (and with it the views) must go before ctx.doc. resolve settles name clashes of
// Paste and drops (default: the Copying Tag dialog).
InstalledViews InstallViews(MainFrame &frame, WindowContext &ctx,
                            mfc::CommandTarget &documentTarget, ClashResolver resolve = {});

}  // namespace ui
