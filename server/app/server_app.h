// CServerApp: the application object of QUOVINSvr_VTA. It reads the command line (the
// registration words, the COM runtime's start switches, a configuration file), runs the
// start-up sequence (registration commands, settings check, the recent-file list, the
// configuration document, the COM server thread) and the shut-down sequence in the reverse
// order. The rules of each step are ui/core's (cmdline.h, startup.h, profile.h); this object
// runs them.
//
// Without a window (-Headless, or no display) InitInstance, Run and ExitInstance are the whole
// program: it serves the COM class until it is stopped (SIGINT, SIGTERM) or, after a start by
// the COM runtime, until the last object a client created is gone. With the window
// (app/window_app.h) the steps Begin, Start and StartComServer run around the window's
// creation and ExitInstance after its event loop.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opc/comserver/com_thread.h"
#include "tagdb/settings/settings.h"
#include "ui/core/chooser.h"
#include "ui/core/cmdline.h"
#include "ui/core/profile.h"
#include "ui/core/startup.h"

class CDoc;

class CServerApp {
 public:
  CServerApp();
  ~CServerApp();
  CServerApp(const CServerApp &) = delete;
  CServerApp &operator=(const CServerApp &) = delete;

  // The whole start-up without a window: Begin, Start, StartComServer. Returns false when the
  // program should end now, with *exitCode its status (0 after a successful registration
  // command) and the reason on stderr.
  bool InitInstance(const std::vector<std::string> &args, int *exitCode);
  // Waits until SIGINT or SIGTERM arrives, or, after a start by COM, until the last object is
  // gone once a first one was created. Those two signals must be blocked in every thread
  // (BlockStopSignals before any thread starts).
  void Run();
  // The shut-down sequence: the settings reloaded, the COM server thread stopped and waited
  // for, the OPC objects' teardowns waited for, then beforeDocumentGoes (the window goes
  // there), the document, and the writes of the profile and the settings (none after the
  // unregister command). The program's exit status.
  int ExitInstance(const std::function<void()> &beforeDocumentGoes = {});

  // Step 1: the registration words (run them: false with their exit status) and the command
  // line. False also for a line that asks for nothing else to do.
  bool Begin(const std::vector<std::string> &args, int *exitCode);
  // Step 2: the settings (loaded, checked, reset and saved when they fail), the recent-file
  // list, the start-up plan, the unregister command (false, status 0: it ends the program),
  // and the document: the file named or chosen, else the recent-file fallback, else a new one.
  // chooseFile, when given, runs for a start by COM with DialogOpenFlag 2: it fills the command
  // line it is given (the file chosen, if any) and says what the chooser did; a recent file
  // picked there that cannot be opened gives a new configuration. False: end now with
  // *exitCode.
  using FileChooser = std::function<ui::ChooserOutcome(ui::CommandLineInfo &)>;
  bool Start(int *exitCode, const FileChooser &chooseFile = {});
  // Step 3: starts the COM server thread and waits until it offers the class. windowNote is
  // added to the "serving" line (" (no window)", " (window)"...).
  HRESULT StartComServer(const char *windowNote);
  // Stops the COM server thread, waiting at most 5 s (the exit after a confirmation).
  void StopComThread();

  // Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later.
  static void BlockStopSignals();

  // After a start by COM: true once a first object was made and none is left (the auto-exit
  // of the program without a window is armed only by the first object).
  bool AutoExitDue() const;
  bool StartedByCom() const { return m_plan.startedByCom; }
  bool Headless() const { return m_cmdInfo.headless; }
  const ui::CommandLineInfo &CommandLine() const { return m_cmdInfo; }
  const ui::StartupPlan &Plan() const { return m_plan; }
  CDoc *Document() const { return m_doc.get(); }
  ui::CProfile &Profile() { return m_profile; }
  CAppSettings &Settings() { return m_settings; }
  // The configuration that start-up opened ("" for a new one).
  const std::string &OpenedFile() const { return m_openedFile; }
  // What the document had to say while start-up opened it (a file that could not be read);
  // also written on stderr. The window shows them once it is up.
  const std::vector<std::string> &StartupMessages() const { return m_startupMessages; }

 private:
  ui::CommandLineInfo m_cmdInfo;
  ui::StartupPlan m_plan;
  CAppSettings m_settings;
  ui::CProfile m_profile{m_settings};
  std::unique_ptr<CDoc> m_doc;
  std::string m_openedFile;
  std::vector<std::string> m_startupMessages;
  CComServerThread m_comThread;
  std::atomic<bool> m_firstObject{false};  // set by the class factory on the COM workers
};
