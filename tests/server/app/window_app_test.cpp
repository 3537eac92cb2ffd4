// The program with its window, in this process on the offscreen platform, with OPC clients that
// reach its COM server through the object RPC: the exit confirmation while clients are
// connected, a start by COM hidden in the notification area that closes by itself, a later
// start handed over to the running window, and the order of the shut-down.
#include "app/window_app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "modbus_peers.h"
#include "opc/comserver/comserver.h"
#include "opc/opcda.h"
#include "server/tagdb/remotelink/remotelink_bytes.h"
#include "support/run_capture.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/remotelink/remote_link.h"
#include "ui/core/tables.h"
#include "ui/widgets/chooser_dialog.h"
#include "ui/widgets/tree_view.h"
#include "win32/registry.h"

using com::ComPtr;

namespace {

struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::PromptAnswer> answers;  // in order; kNo once they run out
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    if (answers.empty()) return mfc::PromptAnswer::kNo;
    mfc::PromptAnswer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

// Runs the window thread's events until pred holds (hang guard 30 s).
template <class P>
bool WaitUntil(P pred) {
  QTimer tick;  // wakes the loop up while the condition is changed by other threads
  tick.start(10);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

class ShutdownSink : public com::Object<ShutdownSink, IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    std::lock_guard<std::mutex> g(mu);
    reasons.push_back(com::Utf16ToUtf8(reason ? reason : u""));
    return S_OK;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> g(mu);
    return reasons;
  }
  std::mutex mu;
  std::vector<std::string> reasons;  // [mu]
};

// One OPC client of the running server: a server object, a group and its shutdown sink.
struct Client {
  ComPtr<IOPCServer> server;
  ComPtr<IUnknown> group;
  ComPtr<ShutdownSink> sink = com::MakeObject<ShutdownSink>();
  ComPtr<IConnectionPoint> point;

  bool Connect() {
    if (CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                         server.put_void()) != S_OK)
      return false;
    OPCHANDLE h = 0;
    if (server->AddGroup(u"G", TRUE, 100, 1, nullptr, nullptr, 0, &h, nullptr, IID_IUnknown,
                         group.put()) != S_OK)
      return false;
    ComPtr<IConnectionPointContainer> cpc;
    DWORD cookie = 0;
    return server.As(&cpc) == S_OK &&
           cpc->FindConnectionPoint(IID_IOPCShutdown, point.put()) == S_OK &&
           point->Advise(sink->Identity(), &cookie) == S_OK;
  }
  HRESULT Status() {
    OPCSERVERSTATUS *st = nullptr;
    HRESULT hr = server->GetStatus(&st);
    if (SUCCEEDED(hr)) {
      CoTaskMemFree(st->szVendorInfo);
      CoTaskMemFree(st);
    }
    return hr;
  }
  void Release() {
    point.reset();
    group.reset();
    server.reset();
  }
};

class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_EQ(ReadModuleLockCount(), 0);
    ASSERT_TRUE(peer_.StartTcp());
    peer_.SetHoldingRegister(0, 1234);
    int st = -1;
    testenv::RunCapture({DEMO_MAKER, config_, std::to_string(peer_.Port())}, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    opc::RegisterOpcMarshalers();
  }
  void TearDown() override {
    client_.Release();
    if (program_) program_->Finish();
    program_.reset();
    app_.reset();
    CoUninitialize();
  }
  // Runs the program's start-up with args; the window's closes are counted.
  bool Start(std::vector<std::string> args, app::SingleInstance *instance = nullptr) {
    app_ = std::make_unique<CServerApp>();
    int rc = -1;
    if (!app_->Begin(args, &rc)) return false;
    app::WindowOptions o;
    o.prompts = &prompts_;
    o.closed = [this] { ++closes_; };
    program_ = std::make_unique<app::WindowProgram>(*app_, instance, o);
    return program_->Start(&rc);
  }
  ui::MainFrame &Frame() { return program_->Window()->Frame(); }
  // Makes the stored settings pass the start-up check, with SystemTrayFlag tray.
  static void StoreSettings(DWORD tray) {
    CAppSettings s;
    s.Load();
    ui::ResetSettingsUnlessValid(s);
    s.m_systemTrayFlag = tray;
    s.Save();
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  std::string config_ = runtime_.file("demo.tdb");
  peers::LibmodbusServer peer_;
  ScriptedPrompts prompts_;
  int closes_ = 0;
  std::unique_ptr<CServerApp> app_;
  std::unique_ptr<app::WindowProgram> program_;
  Client client_;
};

TEST_F(WindowProgramTest, ExitAsksWhileClientsAreConnectedAndStopsTheServerOnlyOnceTheCloseIsSure) {
  ASSERT_TRUE(Start({config_}));
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_TRUE(Frame().windowState() & Qt::WindowMaximized);
  EXPECT_FALSE(Frame().Tray().Shown());
  EXPECT_FALSE(Frame().AutoExitArmed());  // a start by hand stays
  // A client in another process, through the object RPC, reading the libmodbus peer's register.
  testenv::ServerProcess client;
  ASSERT_TRUE(client.Start({WINDOW_CLIENT, "Plc.HR0"}));
  ASSERT_EQ(client.ReadLine(), "value=1234 quality=192");

  // Exit, "No": the window and the server stay.
  prompts_.answers = {mfc::PromptAnswer::kNo};
  Frame().ExitCommand();
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0].text, std::string(ui::kExitConfirmText));
  EXPECT_EQ(prompts_.asked[0].caption, std::string(ui::kExitConfirmCaption));
  EXPECT_EQ(prompts_.asked[0].buttons, mfc::PromptButtons::kYesNo);
  EXPECT_EQ(prompts_.asked[0].icon, mfc::PromptIcon::kExclamation);
  // The close box asks the same with the stop icon.
  prompts_.answers = {mfc::PromptAnswer::kNo};
  EXPECT_FALSE(Frame().close());
  ASSERT_EQ(prompts_.asked.size(), 2u);
  EXPECT_EQ(prompts_.asked[1].icon, mfc::PromptIcon::kStop);
  EXPECT_TRUE(Frame().isVisible());

  // "Yes", but the save prompt of the modified configuration is cancelled: the close is not
  // sure yet, so the server must still serve (the client is told nothing).
  app_->Document()->SetModifiedFlag(true);
  prompts_.answers = {mfc::PromptAnswer::kYes, mfc::PromptAnswer::kCancel};
  Frame().ExitCommand();
  ASSERT_EQ(prompts_.asked.size(), 4u);
  EXPECT_EQ(prompts_.asked[3].text, "Save changes to demo.tdb?");
  EXPECT_EQ(prompts_.asked[3].buttons, mfc::PromptButtons::kYesNoCancel);
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_GT(ReadModuleLockCount(), 0);

  // "Yes" and "No" (do not save): the server tells its clients and stops, then the window
  // closes.
  prompts_.answers = {mfc::PromptAnswer::kYes, mfc::PromptAnswer::kNo};
  Frame().ExitCommand();
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_EQ(client.ReadLine(), "shutdown Exiting Server");
  EXPECT_EQ(client.ReadLine(), "disconnected 0x80010108");  // RPC_E_DISCONNECTED
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(program_->Finish(), 0);
  program_.reset();
  EXPECT_EQ(g_pDocument, nullptr);
  // The recent-file list was written at exit, into the hive the settings name.
  std::string file1;
  EXPECT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                              "File1", &file1));
  EXPECT_EQ(file1, config_);
}

TEST_F(WindowProgramTest, WithoutClientsExitClosesWithoutAsking) {
  ASSERT_TRUE(Start({config_}));
  Frame().ExitCommand();
  EXPECT_TRUE(prompts_.asked.empty());
  EXPECT_EQ(closes_, 1);
}

TEST_F(WindowProgramTest, ARecentFileThatCannotBeReadIsToldOnceTheWindowIsUp) {
  const std::string bad = runtime_.file("bad.tdb");
  { std::ofstream(bad) << "not a configuration"; }
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                               "File1", bad));
  ASSERT_TRUE(Start({}));
  EXPECT_TRUE(app_->Document()->GetPathName().empty());  // a new configuration instead
  ASSERT_TRUE(WaitUntil([&] { return !prompts_.asked.empty(); }));
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_NE(prompts_.asked[0].text.find("Failed to open document \"" + bad + "\""),
            std::string::npos)
      << prompts_.asked[0].text;
  EXPECT_EQ(prompts_.asked[0].caption, "QUOVINSvr");
  EXPECT_TRUE(Frame().isVisible());
}

// A start by COM with DialogOpenFlag 2 opens the recent file its user picks in the start-up
// chooser; a picked recent file that was deleted since gives a new configuration instead of
// ending the start.
TEST_F(WindowProgramTest, AStartByComOpensTheRecentFilePickedAndOneDeletedSinceGivesANewOne) {
  const std::string gone = runtime_.file("gone.tdb");
  CAppSettings s;
  s.Load();
  ui::ResetSettingsUnlessValid(s);
  s.m_dialogOpenFlag = 2;
  s.Save();
  const char *list = "Software\\MORVAX\\QUOVINSvr\\Recent File List";
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, list, "File1", config_));
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, list, "File2", gone));
  struct Case {
    int row;  // 0 browse, 1 File1, 2 File2
    bool opened;
  };
  for (Case c : {Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(c.row);
    const std::vector<std::string> args{"-Embedding"};
    app_ = std::make_unique<CServerApp>();
    int rc = -1;
    ASSERT_TRUE(app_->Begin(args, &rc));
    app::WindowOptions o;
    o.prompts = &prompts_;
    o.closed = [this] { ++closes_; };
    int shown = 0;
    o.chooseStartupFile = [&](ui::CommandLineInfo &cmd) {
      ui::ChooserOptions co;
      co.displayAvailable = [] { return true; };
      co.run = [&](QDialog &d) {
        ++shown;
        auto &dlg = static_cast<ui::StartupChooserDialog &>(d);
        dlg.List()->setCurrentItem(dlg.List()->topLevelItem(c.row));
        dlg.accept();
        return dlg.result();
      };
      return ui::RunStartupChooser(args, cmd, *app_->Profile().RecentFiles(), co);
    };
    program_ = std::make_unique<app::WindowProgram>(*app_, nullptr, o);
    ASSERT_TRUE(program_->Start(&rc));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(app_->Document()->GetPathName(), c.opened ? config_ : std::string());
    EXPECT_EQ(app_->Document()->m_root.m_groups.empty(), !c.opened);
    program_->Finish();
    program_.reset();
    app_.reset();
  }
}

// A remote station's configuration message, read on its link's receive thread, changes the
// tree on the window thread: the views are told there, and the tree shows the new device.
TEST_F(WindowProgramTest, ARemoteStationsTreeChangesAreMadeOnTheWindowThread) {
  ASSERT_TRUE(Start({config_}));
  CDoc *doc = app_->Document();
  struct Recorder : IDocView {
    std::vector<std::pair<std::string, std::thread::id>> added;  // [window]
    void OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *) override {
      if (hint == kHintNodeAdded && node)
        added.emplace_back(node->m_name, std::this_thread::get_id());
    }
  } recorder;
  doc->AddView(&recorder);
  auto *station = new ODevice;
  station->m_name = "Station";
  station->m_pParams->m_kind = DeviceKindRemoteStation;
  station->m_pParams->m_protocol = ProtocolRemoteLink;
  {
    CLockGuard lock(g_configTreeLock);
    station->m_parent = &doc->m_root;
    doc->m_root.m_groups.push_back(station);
  }
  doc->UpdateAllViews(kHintNodeAdded, station);
  recorder.added.clear();

  using namespace linktest;
  const std::string message = Message(
      1, 1,
      Bytes().w(1).add(NewClass("VirtualDevice")).text("Remote").text("").b(3).w(0).w(0).str(), 1);
  std::atomic<bool> fed{false};
  std::thread receiver([&] {
    station->m_link.ParseStream(reinterpret_cast<const BYTE *>(message.data()), message.size());
    fed = true;
  });
  const bool done = WaitUntil([&] { return fed.load() && !recorder.added.empty(); });
  receiver.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(recorder.added[0].first, "Remote");
  EXPECT_EQ(recorder.added[0].second, std::this_thread::get_id());
  ASSERT_EQ(station->m_groups.size(), 1u);
  ui::DeviceTreeView &tree = program_->Window()->Tree();
  ASSERT_NE(tree.ItemOf(station->m_groups.front()), nullptr);
  EXPECT_EQ(tree.ItemOf(station->m_groups.front())->text(0), "Remote");
  doc->RemoveView(&recorder);
}

TEST_F(WindowProgramTest, AStartByComIsHiddenInTheTrayAndClosesByItselfAfterItsLastObject) {
  ASSERT_TRUE(Start({"-Embedding", config_}));
  // The auto-exit ticks on this thread: the client comes before any event is processed.
  ASSERT_TRUE(client_.Connect());
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_TRUE(Frame().Tray().Shown());
  EXPECT_EQ(Frame().Tray().Tip(), "QUOVIN_VTA DA Server 1.16");
  EXPECT_TRUE(Frame().AutoExitArmed());
  // The icon's double click brings the window; minimising puts it back in the tray.
  Frame().Tray().DoubleClick();
  EXPECT_TRUE(Frame().isVisible());
  Frame().showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return !Frame().isVisible(); }));
  EXPECT_TRUE(Frame().Tray().Shown());
  // Ticks with the client connected close nothing.
  Frame().AutoExitTick();
  Frame().AutoExitTick();
  EXPECT_EQ(closes_, 0);
  EXPECT_EQ(client_.Status(), S_OK);
  // Its last object gone, the program closes by itself, asking nothing.
  client_.Release();
  ASSERT_TRUE(WaitUntil([&] { return closes_ == 1; }));
  EXPECT_TRUE(prompts_.asked.empty());
  EXPECT_FALSE(Frame().Tray().Shown());
  EXPECT_EQ(program_->Finish(), 0);
  program_.reset();
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 0);
}

TEST_F(WindowProgramTest, AStartByComWithoutTheTraySettingShowsNoIconAndNobodyComingEndsIt) {
  StoreSettings(2);
  ASSERT_TRUE(Start({"-Automation", config_}));
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_FALSE(Frame().Tray().Shown());
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 0);
  // Minimising still hides it (tray mode without the icon).
  EXPECT_TRUE(Frame().AutoExitArmed());
  ASSERT_TRUE(WaitUntil([&] { return closes_ == 1; }));
  EXPECT_TRUE(prompts_.asked.empty());
}

TEST_F(WindowProgramTest, ALaterStartShowsTheHiddenWindowAndOpensItsFile) {
  app::SingleInstance instance(runtime_.path());
  std::string error;
  ASSERT_TRUE(instance.Acquire(&error)) << error;
  // No file and no recent file: a new configuration. The window is put away.
  ASSERT_TRUE(Start({}, &instance));
  EXPECT_TRUE(app_->Document()->GetPathName().empty());
  Frame().hide();
  std::atomic<bool> done{false};
  bool handed = false;
  std::thread later([&] {
    std::string e;
    handed = app::SingleInstance::HandOver(runtime_.path(), {true, config_}, 20000, &e);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    return done.load() && Frame().isVisible() && !app_->Document()->GetPathName().empty();
  }));
  later.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(app_->Document()->GetPathName(), config_);
  ASSERT_FALSE(app_->Document()->m_root.m_groups.empty());
  EXPECT_EQ(app_->Document()->m_root.m_groups.front()->m_name, "Sim");
  EXPECT_TRUE(prompts_.asked.empty());
  EXPECT_EQ(program_->Finish(), 0);  // while the instance it listens for is still there
  program_.reset();
}

TEST_F(WindowProgramTest, ShutDownStopsTheServerBeforeTheWindowAndTheDocumentGo) {
  ASSERT_TRUE(Start({config_}));
  // An active item keeps a group polling the document's devices until the server is down.
  testenv::ServerProcess client;
  ASSERT_TRUE(client.Start({WINDOW_CLIENT, "Sim.AI0"}));
  ASSERT_EQ(client.ReadLine().rfind("value=", 0), 0u);
  CDoc *doc = app_->Document();
  ASSERT_EQ(g_pDocument, doc);
  // The end of the event loop (SIGTERM) without a close: the shut-down alone.
  EXPECT_EQ(program_->Finish(), 0);
  EXPECT_EQ(client.ReadLine(), "shutdown Exiting Server");
  EXPECT_EQ(client.ReadLine(), "disconnected 0x80010108");
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(program_->Window(), nullptr);
  // Freed once the server and its groups were gone, not kept for a poll thread still running.
  EXPECT_EQ(g_pDocument, nullptr);
  EXPECT_EQ(app_->Document(), nullptr);
  program_.reset();
}

}  // namespace

namespace {

TEST_F(WindowProgramTest, TheTrayIconGoesWithTheWindowWhenTheLoopEndsWithoutAClose) {
  ASSERT_TRUE(Start({"-Embedding", config_}));
  ASSERT_TRUE(Frame().Tray().Shown());
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 1);
  EXPECT_EQ(program_->Finish(), 0);
  program_.reset();
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 0);
}

// What counts as a display: a platform named, or an X display that takes a connection. A
// DISPLAY nobody serves (left over from a closed remote session) is none, so the program
// runs without its window instead of being ended by the toolkit.
class DisplayEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *n : kNames) {
      const char *v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // Starts an X server of its own; its display number, or -1.
  int StartXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    xvfb_ = fork();
    if (xvfb_ == 0) {
      dup2(fds[1], 3);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);  // the number and a newline once it serves
    close(fds[0]);
    return n > 0 ? std::atoi(buf) : -1;
  }

  static constexpr const char *kNames[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};
  std::vector<std::optional<std::string>> saved_;
  pid_t xvfb_ = -1;
};

TEST_F(DisplayEnv, AnXDisplayNobodyServesIsNoDisplay) {
  EXPECT_FALSE(app::DisplayAvailable());
  setenv("DISPLAY", ":4711", 1);  // no server there
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X4711"));
  EXPECT_FALSE(app::DisplayAvailable());
  const int display = StartXvfb();
  ASSERT_GE(display, 0) << "Xvfb did not start";
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  EXPECT_TRUE(app::DisplayAvailable());
  unsetenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_TRUE(app::DisplayAvailable());
}

}  // namespace
