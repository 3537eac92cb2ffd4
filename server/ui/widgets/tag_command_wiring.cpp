// The tag commands' wiring (see tag_command_wiring.h).
#include "ui/widgets/tag_command_wiring.h"

#include "ui/widgets/tag_sheet_widgets.h"

namespace ui {

TagCommands::TagCommands(WindowContext &ctx) : m_ctx(ctx) {
  m_refresh.setInterval(500);
  QObject::connect(&m_refresh, &QTimer::timeout, [this] {
    if (m_ctx.doc) m_ctx.doc->UpdateAllViews(kHintTagValuesChanged);
  });
  m_monitor = std::make_unique<MonitorController>(*ctx.doc, *ctx.dispatcher);
  m_monitor->SetWindowHooks({[this] { m_refresh.start(); }, [this] { m_refresh.stop(); }});
  m_set =
      std::make_unique<TagCommandSet>(ctx, QtTagDialogRunners(ctx.window, ctx.prompts), *m_monitor);
}

TagCommands::~TagCommands() {
  m_set.reset();
  m_monitor.reset();  // stops the Monitor; its window effects run here, on the window thread
}

}  // namespace ui
