// The main frame's rules that need no window: how a close goes (the prompt while OPC clients
// are connected, the document's save prompt, stopping the server only once the close is
// certain) and when the auto-exit of a start by COM closes the program.
#pragma once
#include <functional>

#include "mfc/seams.h"

namespace ui {

enum class CloseSource { kExitCommand, kCloseBox };

struct CloseHooks {
  std::function<long()> liveComObjects;  // the COM module's count of live objects and locks
  mfc::PromptService *prompts = nullptr;
  std::function<bool()> saveModified;  // the document's save prompt; false: the user cancelled
  std::function<void()> stopServer;    // stops the COM server thread (waits at most 5 s)
};

// Runs the close: with COM objects alive, asks "OPC Clients are currently connected to this
// server, Exit anyway?" (Yes/No; exclamation for the Exit command, stop icon for the close
// box) and stops on anything but Yes; then the document's save prompt, which may cancel; only
// then, when clients were connected, stops the server. True when the window may close.
bool RunCloseSequence(CloseSource source, const CloseHooks &hooks);

struct AutoExitInputs {
  bool armed = false;  // armed once the class object is registered
  long liveComObjects = 0;
  bool modalOpen = false;   // a dialog (a file chooser, a prompt) is open
  bool workerBusy = false;  // a worker (the module search) is running
};

// One tick of the auto-exit timer: true when the program closes now (no prompt).
bool AutoExitDue(const AutoExitInputs &in);

}  // namespace ui
