// QUOVINSvr_VTA with its configuration window: one windowed instance per user (a later start
// hands its file over and ends), the configuration window built on the document start-up
// opened, the COM server thread, the window shown maximised or, after a start by COM, hidden
// (with the notification-area icon when the settings ask for it) with the auto-exit armed once
// the class is offered. Shut-down runs in order: the COM server thread is stopped and waited
// for, then the window goes, then the document.
//
// RunProgram is the program's main. WindowProgram is its window part, which tests drive on
// their own event loop. Window thread only.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/server_app.h"
#include "app/single_instance.h"
#include "mfc/seams.h"
#include "ui/widgets/config_window.h"

namespace mfcqt {
class GuiDispatcher;
}

namespace app {

struct DispatcherGate;

// True when the windowing system can be reached: QT_QPA_PLATFORM or WAYLAND_DISPLAY is set,
// or DISPLAY names an X display that takes a connection.
bool DisplayAvailable();

// The program: argv as main has it. SIGINT and SIGTERM must be blocked in every thread.
int RunProgram(int argc, char **argv);

struct WindowOptions {
  mfc::PromptService *prompts = nullptr;  // null: message boxes
  std::function<std::string()> askOpenFile;
  std::function<std::string(const std::string &)> askSaveFile;
  std::function<void()> closed;  // after the window closed; null: quit the event loop
  // The start-up file chooser of a start by COM with DialogOpenFlag 2: fills the command line
  // it is given and says what it did (CServerApp::Start). Null: the recent-file fallback.
  CServerApp::FileChooser chooseStartupFile;
  // The window's creation shows the splash window, as ui::SetSplashEnabled allows.
  bool splash = false;
};

class WindowProgram {
 public:
  // app has run Begin; instance holds the single-instance lock (may be null: no listener).
  // Both must outlive this object.
  WindowProgram(CServerApp &app, SingleInstance *instance, WindowOptions options = {});
  ~WindowProgram();
  WindowProgram(const WindowProgram &) = delete;
  WindowProgram &operator=(const WindowProgram &) = delete;

  // The rest of start-up: settings, document, window, COM server thread, window mode, the
  // auto-exit and the listener for later starts. False: end now with *exitCode.
  bool Start(int *exitCode);
  // The shut-down sequence after the event loop; the exit status.
  int Finish();

  ui::ConfigWindow *Window() { return m_window.get(); }
  // A later start's request, on the window thread: shows the window and opens its file
  // (unless a dialog is open, which keeps the current configuration).
  void OnInstanceRequest(const InstanceRequest &request);

 private:
  CServerApp &m_app;
  SingleInstance *m_instance;
  WindowOptions m_opt;
  std::unique_ptr<mfcqt::GuiDispatcher> m_dispatcher;
  std::shared_ptr<DispatcherGate> m_linkGate;  // how remote-station links reach m_dispatcher
  std::unique_ptr<ui::ConfigWindow> m_window;
  std::shared_ptr<bool> m_alive;  // [window] false once the window is going
};

}  // namespace app
