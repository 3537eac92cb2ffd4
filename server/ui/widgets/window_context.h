// What the configuration window's views, dialogs and command sets share: the document, the
// window that parents their dialogs, the seams for prompts and the desktop, the window
// thread's dispatcher, and the selection the views publish.
//
// The main frame's composition (config_window.h) makes one WindowContext and hands it to every
// part. A command set registers its commands on a CommandTarget it is given (the document's
// target, asked after the focused view); a view has its own target for the commands it
// handles while it has the focus. Everything here belongs to the window thread.
#pragma once
#include <functional>
#include <vector>

#include "mfc/command.h"
#include "mfc/dispatch.h"
#include "mfc/seams.h"

class CDoc;
class ORS485Tag;
class OTagGroup;
class QWidget;

namespace ui {

struct WindowContext {
  CDoc *doc = nullptr;                     // the configuration; its m_pSelection is the current node
  QWidget *window = nullptr;               // the main frame: the parent of dialogs
  mfc::PromptService *prompts = nullptr;   // message boxes
  mfc::ShellService *shell = nullptr;      // web addresses and documents
  mfc::Dispatcher *dispatcher = nullptr;   // the window thread

  // Published by the tag list view (empty functions until it exists): the tags selected in
  // it, in list order, and the focused one (null when none). The pointers are valid on the
  // window thread until the next hint that changes the list.
  std::function<std::vector<ORS485Tag *>()> selectedTags;
  std::function<ORS485Tag *()> focusedTag;
  // Published by the device tree view: makes node the current node and shows it selected.
  std::function<void(OTagGroup *)> selectNode;
};

}  // namespace ui
