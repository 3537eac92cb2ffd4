// The tag commands' wiring (see tag_command_wiring.h).
#include "ui/widgets/tag_command_wiring.h"

#include "ui/widgets/tag_sheet_widgets.h"

namespace ui {

TagCommands::TagCommands(WindowContext &ctx, TagDialogRunners runners) : m_ctx(ctx) {
  m_refresh.setInterval(500);
  QObject::connect(&m_refresh, &QTimer::timeout, [this] {
    if (m_ctx.doc) m_ctx.doc->UpdateAllViews(kHintTagValuesChanged);
  });
  m_monitor = std::make_unique<MonitorController>(*ctx.doc, *ctx.dispatcher);
  m_monitor->SetWindowHooks({[this] { m_refresh.start(); }, [this] { m_refresh.stop(); }});
  TagDialogRunners qt = QtTagDialogRunners(ctx.window, ctx.prompts);
  if (!runners.tagSheet) runners.tagSheet = std::move(qt.tagSheet);
  if (!runners.groupName) runners.groupName = std::move(qt.groupName);
  if (!runners.multiTags) runners.multiTags = std::move(qt.multiTags);
  m_set = std::make_unique<TagCommandSet>(ctx, std::move(runners), *m_monitor);
}

TagCommands::~TagCommands() {
  m_set.reset();
  m_monitor.reset();  // stops the Monitor; its window effects run here, on the window thread
}

}  // namespace ui
