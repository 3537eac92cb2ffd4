// The main frame's close and auto-exit rules (see ui/core/frame_rules.h).
#include "ui/core/frame_rules.h"

#include "ui/core/tables.h"

namespace ui {

// Decides whether the main window may close, either on the user's request or on a tick of the
// auto-exit timer. Everything it needs comes in through the arguments, and a hook left empty is
// skipped.
bool RunCloseSequence(CloseSource source, const CloseHooks &hooks) {
  long live = hooks.liveComObjects ? hooks.liveComObjects() : 0;
  if (live != 0) {
    mfc::Prompt p{std::string(kExitConfirmText), std::string(kExitConfirmCaption),
                  mfc::PromptButtons::kYesNo,
                  source == CloseSource::kExitCommand ? mfc::PromptIcon::kExclamation
                                                      : mfc::PromptIcon::kStop};
    // With objects alive and no prompt service nobody can answer Yes, so the close is refused.
    if (!hooks.prompts || hooks.prompts->Ask(p) != mfc::PromptAnswer::kYes) return false;
  }
  if (hooks.saveModified && !hooks.saveModified()) return false;
  if (live != 0 && hooks.stopServer) hooks.stopServer();
  return true;
}

bool AutoExitDue(const AutoExitInputs &in) {
  return in.armed && in.liveComObjects == 0 && !in.modalOpen && !in.workerBusy;
}

}  // namespace ui
