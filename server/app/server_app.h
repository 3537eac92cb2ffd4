// CServerApp: the application object of QUOVINSvr_VTA. It reads the command line (the
// registration words, the COM runtime's start switches, a configuration file), runs the
// start-up sequence (registration commands, settings check, the configuration document, the
// COM server thread) and the shut-down sequence in the reverse order.
//
// The configuration window is not part of the program yet: it always runs headless, serving
// the same COM class, until it is stopped (SIGINT, SIGTERM) or, after a start by the COM
// runtime, until the last object a client created is gone.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "opc/comserver/com_thread.h"
#include "tagdb/settings/settings.h"

class CDoc;

struct CommandLineInfo {
  enum class Registration { kNone, kRegServer, kUnregServer };
  Registration registration = Registration::kNone;  // the first registration word decides
  bool embedding = false;                           // -Embedding: started by the COM runtime
  bool automation = false;                          // -Automation: the same
  bool headless = false;             // -Headless: no window (the only mode until the window exists)
  std::string file;                  // the configuration file to open ("" none)
  std::vector<std::string> unknown;  // switches nobody knows (ignored)
};

// Each argument is one token; a switch starts with '-' or '/' (any number of them) and is
// compared without regard to case. The first argument that is no switch is the file name.
CommandLineInfo ParseCommandLine(const std::vector<std::string> &args);

class CServerApp {
 public:
  CServerApp();
  ~CServerApp();
  CServerApp(const CServerApp &) = delete;
  CServerApp &operator=(const CServerApp &) = delete;

  // The start-up sequence. Returns false when the program should end now, with *exitCode its
  // status (0 after a successful registration command) and the reason on stderr.
  bool InitInstance(const std::vector<std::string> &args, int *exitCode);
  // Waits until SIGINT or SIGTERM arrives, or, after a start by COM, until the last object is
  // gone once a first one was created. Those two signals must be blocked in every thread
  // (BlockStopSignals before any thread starts).
  void Run();
  // The shut-down sequence; the program's exit status.
  int ExitInstance();

  // Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later.
  static void BlockStopSignals();

  // After a start by COM: true once a first object was made and none is left (the auto-exit
  // is armed only by the first object).
  bool AutoExitDue() const;
  bool StartedByCom() const { return m_startedByCom; }
  CDoc *Document() const { return m_doc.get(); }

 private:
  bool CheckSettings();
  // The most recent file of the recent-file list when it names a file that exists, else "".
  std::string RecentFile() const;

  bool m_startedByCom = false;
  CommandLineInfo m_cmdInfo;
  CAppSettings m_settings;
  std::unique_ptr<CDoc> m_doc;
  CComServerThread m_comThread;
  std::atomic<bool> m_firstObject{false};  // set by the class factory on the COM workers
};
