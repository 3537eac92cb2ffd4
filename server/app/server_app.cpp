#include "app/server_app.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "opc/comserver/comserver.h"
#include "opc/server/group_core.h"
#include "opc/server/server_base.h"
#include "tagdb/document/document.h"
#include "win32/registry.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

// g_moduleLockCount, read as the other threads change it.
LONG ModuleCount() { return InterlockedCompareExchange(&g_moduleLockCount, 0, 0); }

// The OPC objects still alive: the module count less the server locks clients hold.
LONG LiveObjects() { return ModuleCount() - comserver::ServerLocksHeld(); }

std::string Lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

CommandLineInfo ParseCommandLine(const std::vector<std::string> &args) {
  CommandLineInfo info;
  for (const std::string &a : args) {
    const size_t i = a.find_first_not_of("-/");
    const std::string word = Lower(i == std::string::npos ? std::string() : a.substr(i));
    // The registration words count standing alone too.
    if (word == "regserver" || word == "unregserver") {
      if (info.registration == CommandLineInfo::Registration::kNone)
        info.registration = word == "regserver" ? CommandLineInfo::Registration::kRegServer
                                                : CommandLineInfo::Registration::kUnregServer;
      continue;
    }
    // Not a switch: no leading '-' or '/', or an absolute path (a '/' after the first word).
    const bool isSwitch =
        !a.empty() && i != 0 && (a[0] == '-' || word.find('/') == std::string::npos);
    if (!isSwitch) {
      if (info.file.empty()) info.file = a;
    } else if (word == "embedding") {
      info.embedding = true;
    } else if (word == "automation") {
      info.automation = true;
    } else if (word == "headless") {
      info.headless = true;
    } else {
      info.unknown.push_back(a);
    }
  }
  return info;
}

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

bool CServerApp::CheckSettings() {
  const CAppSettings &s = m_settings;
  return (s.m_dialogOpenFlag == 1 || s.m_dialogOpenFlag == 2) &&
         (s.m_systemTrayFlag == 1 || s.m_systemTrayFlag == 2) && s.m_multiTagFlag == 255 &&
         s.m_counterF == 1 && s.m_counterO == 1 && s.m_counterT == 1 && s.m_counterS == 1 &&
         s.m_vendor == "MORVAX Co.,LTD" && s.m_version == "3.10";
}

std::string CServerApp::RecentFile() const {
  HKEY root = m_settings.m_fileSource == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  std::string file;
  if (!reg::ReadString(root, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1", &file))
    return {};
  struct stat st;
  return !file.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? file : "";
}

bool CServerApp::InitInstance(const std::vector<std::string> &args, int *exitCode) {
  *exitCode = 0;
  m_cmdInfo = ParseCommandLine(args);
  if (m_cmdInfo.registration != CommandLineInfo::Registration::kNone) {
    // The registration commands need the runtime for the category manager only.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string what;
    HRESULT hr;
    const bool reg = m_cmdInfo.registration == CommandLineInfo::Registration::kRegServer;
    if (reg) {
      const std::string path = comserver::ProgramPath();
      hr = comserver::RegisterAll(path, &what);
    } else {
      hr = comserver::UnregisterAll(&what);
    }
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) {
      std::fprintf(stderr, "QUOVINSvr_VTA: %s failed (0x%08X): %s\n",
                   reg ? "registration" : "unregistration", unsigned(hr), what.c_str());
      *exitCode = 1;
    }
    return false;
  }

  GetSystemTimeAsFileTime(&g_serverStartTime);
  // The error texts exist in English (US) only.
  AddLocaleId(nullptr, "STRING", nullptr, 0x0409, 0);

  m_settings.Load();
  if (!CheckSettings()) {
    m_settings.m_dialogOpenFlag = 1;
    m_settings.m_systemTrayFlag = 1;
    m_settings.m_multiTagFlag = 255;
    m_settings.m_counterF = m_settings.m_counterO = m_settings.m_counterT = m_settings.m_counterS =
        1;
    m_settings.m_vendor = "MORVAX Co.,LTD";
    m_settings.m_version = "3.10";
    m_settings.Save();
  }

  m_startedByCom = m_cmdInfo.embedding || m_cmdInfo.automation;
  std::string file = m_cmdInfo.file.empty() ? RecentFile() : m_cmdInfo.file;
  m_doc = std::make_unique<CDoc>();
  if (file.empty() ? !m_doc->OnNewDocument() : !m_doc->OnOpenDocument(file.c_str())) {
    std::fprintf(stderr, "QUOVINSvr_VTA: cannot open the configuration \"%s\"\n", file.c_str());
    *exitCode = 1;
    return false;
  }

  CComServerThread::Options options;
  options.onCreated = [this] { m_firstObject.store(true); };
  m_comThread.Start(m_doc.get(), std::move(options));
  HRESULT hr = m_comThread.WaitRegistered();
  if (FAILED(hr))
    std::fprintf(stderr, "QUOVINSvr_VTA: the server class cannot be offered (0x%08X)\n",
                 unsigned(hr));
  // One line once clients can connect, on stdout after a start by hand (scripts and tests wait
  // for it); a start by COM has its activator's output, so it goes to stderr.
  std::fprintf(m_startedByCom ? stderr : stdout, "QUOVINSvr_VTA: serving %s (no window)%s\n",
               file.empty() ? "a new configuration" : file.c_str(),
               m_startedByCom ? ", started by COM" : "");
  std::fflush(m_startedByCom ? stderr : stdout);
  m_settings.Save();
  return true;
}

bool CServerApp::AutoExitDue() const {
  return m_startedByCom && m_firstObject.load() && ModuleCount() == 0;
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

int CServerApp::ExitInstance() {
  m_settings.Load();
  if (!m_comThread.Stop(5000))
    std::fprintf(stderr, "QUOVINSvr_VTA: the COM server thread is still shutting down\n");
  m_comThread.Join();
  // The document goes only once no OPC object is left: the last group's teardown stops and
  // joins polling, which reads the document's devices. The clients were disconnected, so what
  // remains is only a teardown on its way.
  WaitForGroupTeardowns();
  const ULONGLONG end = GetTickCount64() + 5000;
  while (LiveObjects() > 0 && GetTickCount64() < end) Sleep(5);
  if (LiveObjects() > 0) {
    std::fprintf(stderr, "QUOVINSvr_VTA: OPC objects are still alive; the configuration is kept\n");
    (void)m_doc.release();  // never freed under a running poll thread
  }
  m_doc.reset();
  m_settings.m_multiTagFlag = 255;
  m_settings.Save();
  return 0;
}
