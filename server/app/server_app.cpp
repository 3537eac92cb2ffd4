#include "app/server_app.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "opc/comserver/comserver.h"
#include "opc/server/group_core.h"
#include "opc/server/server_base.h"
#include "tagdb/document/document.h"
#include "win32/registry.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

// The OPC objects still alive: the module count less the server locks clients hold.
LONG LiveObjects() { return ReadModuleLockCount() - comserver::ServerLocksHeld(); }

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Absolute(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

CServerApp::CServerApp() = default;

CServerApp::~CServerApp() {
  m_comThread.Stop(INFINITE);
  m_comThread.Join();
}

void CServerApp::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool CServerApp::Begin(const std::vector<std::string> &args, int *exitCode) {
  *exitCode = 0;
  const ui::RegistrationWord word = ui::FindRegistrationWord(args);
  m_cmdInfo = ui::ParseCommandLine(args);
  if (word == ui::RegistrationWord::kNone) return true;
  // The registration commands need the runtime for the category manager only.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string what;
  HRESULT hr;
  const bool reg = word == ui::RegistrationWord::kRegister;
  if (reg) {
    const std::string path = comserver::ProgramPath();
    hr = comserver::RegisterAll(path, &what);
  } else {
    hr = comserver::UnregisterAll(&what);
  }
  if (SUCCEEDED(init)) CoUninitialize();
  if (FAILED(hr))
    std::fprintf(stderr, "QUOVINSvr_VTA: %s failed (0x%08X): %s\n",
                 reg ? "registration" : "unregistration", unsigned(hr), what.c_str());
  *exitCode = ui::RegistrationExitStatus(SUCCEEDED(hr));
  return false;
}

bool CServerApp::Start(int *exitCode, const FileChooser &chooseFile) {
  *exitCode = 0;
  GetSystemTimeAsFileTime(&g_serverStartTime);
  // The error texts exist in English (US) only.
  AddLocaleId(nullptr, "STRING", nullptr, 0x0409, 0);

  // The settings first: their File Source says in which hive the recent-file list is.
  m_profile.LoadStdProfileSettings(16);
  if (ui::ResetSettingsUnlessValid(m_settings)) m_settings.Save();
  m_plan = ui::DecideStartup(ui::RegistrationWord::kNone, m_cmdInfo, m_settings);

  ui::CommandLineInfo cmd = m_cmdInfo;
  const bool chooser = m_plan.runFileChooser && chooseFile;
  ui::ChooserOutcome outcome;
  if (chooser) outcome = chooseFile(cmd);
  if (!m_profile.HandleAppUnregister(cmd)) return false;  // the keys are gone: nothing more

  const std::string recent =
      m_profile.GetProfileString(ui::CProfile::kRecentSection, "File1", std::string());
  ui::DocumentChoice choice = chooser ? ui::ChooseStartupDocument(cmd, outcome, recent, IsFile)
                                      : ui::ChooseDocument(cmd, recent, IsFile);
  m_doc = std::make_unique<CDoc>();
  m_doc->SetMessageSink([this](const std::string &text) {
    std::fprintf(stderr, "QUOVINSvr_VTA: %s\n", text.c_str());
    m_startupMessages.push_back(text);
  });
  bool opened = false;
  if (choice.open) {
    opened = m_doc->OnOpenDocument(choice.file.c_str());
    if (!opened && ui::OnDocumentOpenFailed(choice) == ui::OpenFailureStep::kEndStartup) {
      std::fprintf(stderr, "QUOVINSvr_VTA: cannot open the configuration \"%s\"\n",
                   choice.file.c_str());
      *exitCode = 1;
      return false;
    }
  }
  if (!opened && !m_doc->OnNewDocument()) {
    std::fprintf(stderr, "QUOVINSvr_VTA: cannot make a new configuration\n");
    *exitCode = 1;
    return false;
  }
  if (opened) {
    m_openedFile = choice.file;
    if (ui::CRecentFileList *list = m_profile.RecentFiles()) list->Add(Absolute(choice.file));
  }
  return true;
}

HRESULT CServerApp::StartComServer(const char *windowNote) {
  CComServerThread::Options options;
  options.onCreated = [this] { m_firstObject.store(true); };
  m_comThread.Start(m_doc.get(), std::move(options));
  HRESULT hr = m_comThread.WaitRegistered();
  if (FAILED(hr))
    std::fprintf(stderr, "QUOVINSvr_VTA: the server class cannot be offered (0x%08X)\n",
                 unsigned(hr));
  // One line once clients can connect, on stdout after a start by hand (scripts and tests wait
  // for it); a start by COM has its activator's output, so it goes to stderr.
  FILE *out = StartedByCom() ? stderr : stdout;
  std::fprintf(out, "QUOVINSvr_VTA: serving %s%s%s\n",
               m_openedFile.empty() ? "a new configuration" : m_openedFile.c_str(), windowNote,
               StartedByCom() ? ", started by COM" : "");
  std::fflush(out);
  m_settings.Save();
  return hr;
}

bool CServerApp::InitInstance(const std::vector<std::string> &args, int *exitCode) {
  if (!Begin(args, exitCode)) return false;
  if (!Start(exitCode)) {
    ExitInstance();
    return false;
  }
  StartComServer(" (no window)");
  return true;
}

void CServerApp::StopComThread() {
  if (!m_comThread.Stop(5000))
    std::fprintf(stderr, "QUOVINSvr_VTA: the COM server thread is still shutting down\n");
}

bool CServerApp::AutoExitDue() const {
  return StartedByCom() && m_firstObject.load() && ReadModuleLockCount() == 0;
}

void CServerApp::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    if (AutoExitDue()) return;
    timespec wait = {0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

int CServerApp::ExitInstance(const std::function<void()> &beforeDocumentGoes) {
  // Values the Initial Setting dialog saved are the ones written back below. After the
  // unregister command nothing is read either: reading opens the key, which would make it
  // again.
  if (!m_profile.UnregisterRan()) m_settings.Load();
  if (m_comThread.Running()) StopComThread();
  m_comThread.Join();
  // The document goes only once no OPC object is left: the last group's teardown stops and
  // joins polling, which reads the document's devices. The clients were disconnected, so what
  // remains is only a teardown on its way.
  WaitForGroupTeardowns();
  const ULONGLONG end = GetTickCount64() + 5000;
  while (LiveObjects() > 0 && GetTickCount64() < end) Sleep(5);
  if (beforeDocumentGoes) beforeDocumentGoes();
  if (LiveObjects() > 0) {
    std::fprintf(stderr, "QUOVINSvr_VTA: OPC objects are still alive; the configuration is kept\n");
    (void)m_doc.release();  // never freed under a running poll thread
  }
  m_doc.reset();
  const ui::ShutdownWrites writes = ui::PlanShutdownWrites(m_profile.UnregisterRan());
  if (writes.saveProfile) m_profile.SaveStdProfileSettings();
  if (writes.deleteOtherHiveList) m_profile.DeleteOtherHiveRecentFileList();
  if (writes.saveSettings) {
    m_settings.m_multiTagFlag = 255;
    m_settings.Save();
  }
  return 0;
}
