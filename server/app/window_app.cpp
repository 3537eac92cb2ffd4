// The program with its window (see app/window_app.h).
#include "app/window_app.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "com/objbase.h"
#include "mfcqt/dispatch.h"
#include "mfcqt/seams.h"
#include "tagdb/document/document.h"
#include "tagdb/remotelink/remote_link.h"
#include "ui/widgets/chooser_dialog.h"
#include "ui/widgets/splash.h"

namespace app {

// The window thread's dispatcher as remote-station links reach it. It is cleared before the
// dispatcher goes, so a link's receive thread that outlives the window (a configuration kept
// at exit for OPC objects still alive) finds none rather than a freed one.
struct DispatcherGate {
  std::mutex mutex;
  mfc::Dispatcher *dispatcher = nullptr;  // [mutex]

  void Post(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mutex);
    if (dispatcher) dispatcher->Post(std::move(call));  // queues, never waits
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    dispatcher = nullptr;
  }
};

namespace {

bool Set(const char *name) {
  const char *v = std::getenv(name);
  return v && *v;
}

std::string Absolute(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

namespace {

// Whether the X display that DISPLAY names takes a connection: the toolkit ends the process
// on one that does not (a display left over from a closed remote session). The X client
// library is the toolkit's own, loaded here only for the question; without it the toolkit
// is left to try.
bool XDisplayAnswers() {
  void *lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return true;
  using Connect = void *(*)(const char *, int *);
  using HasError = int (*)(void *);
  using Disconnect = void (*)(void *);
  auto connect = reinterpret_cast<Connect>(dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "xcb_disconnect"));
  bool answers = true;
  if (connect && hasError && disconnect) {
    void *c = connect(nullptr, nullptr);  // a connection object even on failure
    answers = c && hasError(c) == 0;
    if (c) disconnect(c);
  }
  dlclose(lib);
  return answers;
}

}  // namespace

bool DisplayAvailable() {
  if (Set("QT_QPA_PLATFORM") || Set("WAYLAND_DISPLAY")) return true;
  return Set("DISPLAY") && XDisplayAnswers();
}

WindowProgram::WindowProgram(CServerApp &app, SingleInstance *instance, WindowOptions options)
    : m_app(app), m_instance(instance), m_opt(std::move(options)) {}

WindowProgram::~WindowProgram() {
  if (m_alive) *m_alive = false;
  if (m_linkGate) {
    m_linkGate->Close();
    CRemoteStationLink::SetWindowThreadInvoker(nullptr);
  }
}

bool WindowProgram::Start(int *exitCode) {
  m_dispatcher = std::make_unique<mfcqt::GuiDispatcher>();
  // Tree changes that a remote station's configuration message makes reach the views on the
  // window thread (queued: the link's receive thread never waits for the window).
  m_linkGate = std::make_shared<DispatcherGate>();
  m_linkGate->dispatcher = m_dispatcher.get();
  CRemoteStationLink::SetWindowThreadInvoker(
      [gate = m_linkGate](std::function<void()> call) { gate->Post(std::move(call)); });
  // Without a file chooser a start by COM that asks for one takes the recent-file fallback.
  if (!m_app.Start(exitCode, m_opt.chooseStartupFile)) return false;

  ui::ConfigWindowOptions o;
  o.doc = m_app.Document();
  o.profile = &m_app.Profile();
  o.liveComObjects = [] { return long(ReadModuleLockCount()); };
  o.stopServer = [this] { m_app.StopComThread(); };
  o.closed = m_opt.closed ? m_opt.closed : [] { QCoreApplication::quit(); };
  o.prompts = m_opt.prompts;
  o.dispatcher = m_dispatcher.get();
  o.askOpenFile = m_opt.askOpenFile;
  o.askSaveFile = m_opt.askSaveFile;
  o.splash = m_opt.splash;
  m_window = std::make_unique<ui::ConfigWindow>(std::move(o));
  m_alive = std::make_shared<bool>(true);

  const ui::StartupPlan &plan = m_app.Plan();
  const char *note = plan.window == ui::WindowMode::kShowMaximized ? " (window)"
                     : plan.window == ui::WindowMode::kHiddenWithTrayIcon
                         ? " (window hidden, icon in the notification area)"
                         : " (window hidden)";
  m_app.StartComServer(note);
  m_window->ShowAs(plan.window);
  // A recent file that could not be read is told in the window shown by hand, once it is up
  // (a hidden window after a start by COM asks nothing of its user).
  if (plan.window == ui::WindowMode::kShowMaximized && !m_app.StartupMessages().empty()) {
    std::weak_ptr<bool> alive = m_alive;
    QTimer::singleShot(0, &m_window->Frame(), [this, alive] {
      if (auto a = alive.lock(); !a || !*a) return;
      for (const std::string &text : m_app.StartupMessages())
        m_window->Context().prompts->Ask(
            mfc::Prompt{text, "QUOVINSvr", mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
    });
  }
  // A start by COM closes by itself once no COM object is left, checked every second from the
  // moment the class is offered (a client that never comes lets it go after a second; so does
  // a class that could not be offered, which no client can reach).
  if (plan.startedByCom) m_window->Frame().ArmAutoExit();

  if (m_instance) {
    std::weak_ptr<bool> alive = m_alive;
    mfc::Dispatcher *d = m_dispatcher.get();
    m_instance->Listen([this, alive, d](const InstanceRequest &r) {
      d->Post([this, alive, r] {
        if (auto a = alive.lock(); a && *a) OnInstanceRequest(r);
      });
    });
  }
  return true;
}

void WindowProgram::OnInstanceRequest(const InstanceRequest &request) {
  if (!m_window) return;
  m_window->Activate();
  if (!request.open || QApplication::activeModalWidget()) return;
  if (m_window->OpenDocument(request.file)) {
    std::printf("QUOVINSvr_VTA: opened %s for another start\n", request.file.c_str());
    std::fflush(stdout);
  }
}

int WindowProgram::Finish() {
  if (m_alive) *m_alive = false;
  // No more requests of later starts: the listener posts to the dispatcher, which goes below.
  if (m_instance) m_instance->StopListening();
  // Calls from other threads into the window are refused from now on: a COM or poll thread
  // waiting on the window thread cannot hold up the wait for it below.
  if (m_dispatcher) m_dispatcher->Shutdown();
  int rc = m_app.ExitInstance([this] { m_window.reset(); });
  if (m_linkGate) {
    m_linkGate->Close();
    CRemoteStationLink::SetWindowThreadInvoker(nullptr);
  }
  m_dispatcher.reset();
  return rc;
}

int RunProgram(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = 0;
  CServerApp app;
  if (!app.Begin(args, &rc)) return rc;

  // The unregister command ends the program once it has run: no window, and no hand-over to
  // a running instance either.
  const bool unregister = app.CommandLine().shellCommand == ui::CommandLineInfo::kAppUnregister;
  if (app.Headless() || unregister || !DisplayAvailable()) {
    if (!app.Headless() && !unregister)
      std::fprintf(stderr, "QUOVINSvr_VTA: no display; running without the window\n");
    if (!app.Start(&rc)) return app.ExitInstance(), rc;
    app.StartComServer(" (no window)");
    app.Run();
    return app.ExitInstance();
  }

  // One window per user: a later start shows the first one's window (and has it open its
  // file) and ends.
  SingleInstance instance(com::RuntimeDirectory());
  std::string error;
  if (!instance.Acquire(&error)) {
    if (!error.empty()) {
      std::fprintf(stderr, "QUOVINSvr_VTA: %s\n", error.c_str());
      return 1;
    }
    InstanceRequest request;
    if (!app.CommandLine().fileName.empty()) {
      request.open = true;
      request.file = Absolute(app.CommandLine().fileName);
    }
    if (!SingleInstance::HandOver(com::RuntimeDirectory(), request, 10000, &error)) {
      std::fprintf(stderr, "QUOVINSvr_VTA: another instance runs, but %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  QApplication qapp(argc, argv);
  mfcqt::ConfigureApplication(qapp);
  // The toolkit takes the user's locale for the whole process; numbers the server formats and
  // parses with the C library stay as they were without the window.
  setlocale(LC_NUMERIC, "C");
  // SIGINT and SIGTERM (blocked in every thread) end the event loop; shut-down then runs in
  // order as after the window closed.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  std::unique_ptr<QSocketNotifier> notifier;
  if (sfd >= 0) {
    notifier = std::make_unique<QSocketNotifier>(sfd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [sfd] {
      signalfd_siginfo info;
      while (read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {}
      QCoreApplication::quit();
    });
  }

  // The splash window as the command line asks ("nologo", a start by COM: none); the file
  // chooser of a start by COM that asks for one.
  ui::SetSplashEnabled(app.CommandLine().showSplash);
  WindowOptions options;
  options.splash = true;
  options.chooseStartupFile = [&args, &app](ui::CommandLineInfo &cmd) {
    ui::CRecentFileList *list = app.Profile().RecentFiles();
    return list ? ui::RunStartupChooser(args, cmd, *list) : ui::ChooserOutcome{};
  };
  WindowProgram program(app, &instance, std::move(options));
  if (!program.Start(&rc)) {
    program.Finish();
  } else {
    qapp.exec();
    rc = program.Finish();
  }
  notifier.reset();
  if (sfd >= 0) close(sfd);
  return rc;
}

}  // namespace app
