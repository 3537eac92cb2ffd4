// The tag, group, Monitor and help commands as the configuration window wires them: the
// Monitor controller, its 500 ms values refresh (a kHintTagValuesChanged hint to the views
// while it runs) and the commands with their Qt dialogs.
//
// Wiring (window thread): make one TagCommands after the document, the dispatcher and the
// seams of the WindowContext exist, and destroy it before the document; register its
// document commands on the document's CommandTarget and its list commands on the tag list
// view's CommandTarget:
//
//   m_tagCommands = std::make_unique<ui::TagCommands>(m_ctx);
//   m_tagCommands->RegisterDocumentCommands(m_docTarget);   // New Tag, New Group, Multi Tags,
//                                                           // Monitor, help, web, mail
//   m_tagCommands->RegisterListCommands(tagListView->Target());  // Properties
#pragma once
#include <QObject>
#include <QTimer>
#include <memory>

#include "ui/core/monitor.h"
#include "ui/core/tag_commands.h"
#include "ui/widgets/window_context.h"

namespace ui {

class TagCommands {
 public:
  // ctx.doc and ctx.dispatcher must be set; ctx outlives the object. The members of runners
  // that are set replace the Qt dialogs (scripted dialogs in tests).
  explicit TagCommands(WindowContext &ctx, TagDialogRunners runners = {});
  ~TagCommands();
  TagCommands(const TagCommands &) = delete;
  TagCommands &operator=(const TagCommands &) = delete;

  void RegisterDocumentCommands(mfc::CommandTarget &t) { m_set->RegisterDocumentCommands(t); }
  void RegisterListCommands(mfc::CommandTarget &t) { m_set->RegisterListCommands(t); }
  MonitorController &Monitor() { return *m_monitor; }
  TagCommandSet &Commands() { return *m_set; }
  bool RefreshRunning() const { return m_refresh.isActive(); }

 private:
  WindowContext &m_ctx;
  QTimer m_refresh;
  std::unique_ptr<MonitorController> m_monitor;
  std::unique_ptr<TagCommandSet> m_set;
};

}  // namespace ui
