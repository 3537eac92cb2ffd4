// QUOVINSvr_VTA as a real process: its command line, the registration commands, activation by
// class id from this (client) process with values of simulated and libmodbus-backed devices,
// the ordered shut-down seen by clients, a killed client, and the demo configuration of
// scripts/run served to a client.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server_app.h"
#include "com/guid.h"
#include "com/objbase.h"
#include "com/utf.h"
#include "modbus_peers.h"
#include "opc/comserver/comserver.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "ui/core/cmdline.h"
#include "ui/core/startup.h"
#include "win32/registry.h"

extern char **environ;
using com::ComPtr;

namespace {

using Reg = ui::RegistrationWord;

// The program reads its command line with the window's parser: the registration words first,
// then the switches and the file.
TEST(CommandLine, WordsSwitchesAndTheFile) {
  struct Case {
    std::vector<std::string> args;
    Reg reg;
    bool embedding, automation;
    std::string file;
  } cases[] = {
      {{"-RegServer"}, Reg::kRegister, false, false, ""},
      {{"/regserver"}, Reg::kRegister, false, false, ""},
      // Standing alone it is the file name too, to the parser; a registration run opens none.
      {{"REGSERVER"}, Reg::kRegister, false, false, "REGSERVER"},
      {{"--RegServer"}, Reg::kRegister, false, false, ""},
      {{"a.tdb", "-UnregServer", "/RegServer"}, Reg::kUnregister, false, false, "a.tdb"},
      {{"-Embedding"}, Reg::kNone, true, false, ""},
      {{"/Automation", "x.tdb"}, Reg::kNone, false, true, "x.tdb"},
      // A path is a file, even when one of its folders is named like a word.
      {{"/srv/regserver/plant.tdb"}, Reg::kNone, false, false, "/srv/regserver/plant.tdb"},
      {{"-embedding", "/home/u/a.tdb", "b.tdb"}, Reg::kNone, true, false, "/home/u/a.tdb"},
      {{"-nosuch"}, Reg::kNone, false, false, ""},
  };
  for (const Case &c : cases) {
    ui::CommandLineInfo info = ui::ParseCommandLine(c.args);
    std::string what = c.args[0];
    EXPECT_EQ(ui::FindRegistrationWord(c.args), c.reg) << what;
    EXPECT_EQ(info.embedding, c.embedding) << what;
    EXPECT_EQ(info.automation, c.automation) << what;
    EXPECT_EQ(info.fileName, c.file) << what;
  }
  EXPECT_EQ(ui::ParseCommandLine(std::vector<std::string>{"-nosuch"}).unknownSwitches,
            std::vector<std::string>{"-nosuch"});
  EXPECT_TRUE(ui::ParseCommandLine(std::vector<std::string>{"-Headless"}).headless);
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program to its end; its exit status, its stdout and stderr in *out.
int RunProgram(const std::vector<std::string> &args, std::string *out) {
  std::string cmd;
  for (const auto &a : args) cmd += "'" + a + "' ";
  cmd += "2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts a program with its stdout (or another of its descriptors) on a pipe; *fd reads it.
pid_t Spawn(const std::vector<std::string> &args, int *fd, int which = 1) {
  int p[2];
  if (pipe(p) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], which);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  *fd = p[0];
  return pid;
}

// The first line the program writes (hang guard: the pipe closes when it dies).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // The servers these tests start run without the window, whatever display the tests have.
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
    for (int i = 0; i < 2; ++i) {
      const char *old = std::getenv(kSanitizerOptions[i]);
      oldOptions_[i] = old ? old : "";
      setenv(kSanitizerOptions[i],
             (oldOptions_[i] + ":log_path=" + runtime_.file("sanitizer")).c_str(), 1);
    }
    com::SetActivationTimeout(20000);
    ASSERT_TRUE(peer_.StartTcp());
    peer_.SetHoldingRegister(0, 1234);
    std::string out;
    ASSERT_EQ(RunProgram({DEMO_MAKER, config_, std::to_string(peer_.Port())}, &out), 0) << out;
  }
  void TearDown() override {
    for (const auto &f : std::filesystem::directory_iterator(runtime_.path()))
      EXPECT_NE(f.path().filename().string().rfind("sanitizer", 0), 0u)
          << "the server process reported:\n"
          << Slurp(f.path().string());
    for (int i = 0; i < 2; ++i) setenv(kSanitizerOptions[i], oldOptions_[i].c_str(), 1);
  }
  // Registers the program and makes the configuration its most recent file, as an activation
  // start opens it.
  void RegisterForActivation() {
    std::string out;
    ASSERT_EQ(RunProgram({SERVER_PROGRAM, "-RegServer"}, &out), 0) << out;
    ASSERT_TRUE(reg::WriteString(
        HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1", config_));
  }
  // The server process of this test's runtime directory (0 when none runs).
  pid_t ServerPid() {
    const std::string exe = std::filesystem::canonical(SERVER_PROGRAM).string();
    const std::string env = "XDG_RUNTIME_DIR=" + runtime_.path();
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || target.string() != exe) continue;
      std::string environ = Slurp((e.path() / "environ").string());
      for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        if (environ.compare(at, env.size() + 1, env + '\0') == 0 ||
            environ.substr(at, environ.find('\0', at) - at) == env)
          return pid_t(std::stol(e.path().filename().string()));
        if (environ.find('\0', at) == std::string::npos) break;
      }
    }
    return 0;
  }
  // Waits (hang guard 30 s) until pid has exited (gone, or a zombie nobody reaped yet).
  static bool Ended(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      if (stat.empty() ||
          (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  std::string config_ = runtime_.file("demo.tdb");
  peers::LibmodbusServer peer_;
  static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
  std::string oldOptions_[2];
};

TEST_F(ServerProcessTest, RegistrationCommandsExitWithTheirResult) {
  const std::string clsidKey = "CLSID\\" + com::GuidToString(CLSID_QUOVINSvr);
  struct Case {
    std::vector<std::string> args;
    bool registered;
  } cases[] = {
      {{"/regserver"}, true},
      {{"-UnregServer", "-RegServer"}, false},
      {{"REGSERVER"}, true},
      {{"-unregserver"}, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{SERVER_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(RunProgram(args, &out), 0) << c.args[0] << out;
    std::string path;
    EXPECT_EQ(reg::ReadString(HKEY_CLASSES_ROOT, clsidKey + "\\LocalServer32", "", &path),
              c.registered)
        << c.args[0];
    if (c.registered) {
      EXPECT_EQ(path, std::filesystem::canonical(SERVER_PROGRAM).string());
    }
  }
  // A registry that cannot be read: a non-zero status and the reason.
  { std::ofstream(registry_.hklm()) << "[broken\n"; }
  std::string out;
  EXPECT_EQ(RunProgram({SERVER_PROGRAM, "-RegServer"}, &out), 1);
  EXPECT_NE(out.find("registration failed"), std::string::npos) << out;
  EXPECT_NE(out.find("HKEY_LOCAL_MACHINE.reg"), std::string::npos) << out;
}

class ShutdownSink : public com::Object<ShutdownSink, IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    if (letGo) {
      point->Unadvise(cookie);
      point.reset();
      server.reset();
      group.reset();
    }
    std::lock_guard<std::mutex> g(mu);
    reasons.push_back(com::Utf16ToUtf8(reason ? reason : u""));
    cv.notify_all();
    return S_OK;
  }
  bool WaitForReason() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return !reasons.empty(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  bool letGo = false;
  ComPtr<IConnectionPoint> point;
  ComPtr<IUnknown> server, group;
  DWORD cookie = 0;
};

class DataSink : public com::Object<DataSink, opc::DataChangeSink> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *h, VARIANT *v,
                       WORD *q, FILETIME *, HRESULT *) override {
    std::lock_guard<std::mutex> g(mu);
    for (DWORD i = 0; i < count; ++i) {
      VARIANT d;
      VariantInit(&d);
      double num = SUCCEEDED(VariantChangeType(&d, &v[i], 0, VT_R8)) ? d.dblVal : -1;
      last[h[i]] = {num, q[i]};
    }
    cv.notify_all();
    return S_OK;
  }
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return pred(last); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<OPCHANDLE, std::pair<double, WORD>> last;  // client handle -> value, quality
};

// A client's view of the server: a group with items, a data callback and a shutdown sink.
struct Client {
  ComPtr<IOPCServer> server;
  ComPtr<IOPCItemMgt> items;
  ComPtr<IConnectionPoint> dataPoint;  // the group's data callback point
  OPCHANDLE group = 0;
  ComPtr<DataSink> data = com::MakeObject<DataSink>();
  ComPtr<ShutdownSink> shutdown = com::MakeObject<ShutdownSink>();

  // Adds an active group with the items, client handles 1, 2, ... in order.
  void Subscribe(const std::vector<std::u16string> &ids) {
    ASSERT_EQ(server->AddGroup(u"Plant", TRUE, 50, 7, nullptr, nullptr, 0, &group, nullptr,
                               IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put())),
              S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    DWORD cookie = 0;
    ASSERT_EQ(items.As(&cpc), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, dataPoint.put()), S_OK);
    ASSERT_EQ(dataPoint->Advise(data->Identity(), &cookie), S_OK);
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
      defs[i].bActive = TRUE;
      defs[i].hClient = OPCHANDLE(i + 1);
    }
    OPCITEMRESULT *res = nullptr;
    HRESULT *errs = nullptr;
    ASSERT_EQ(items->AddItems(DWORD(ids.size()), defs.data(), &res, &errs), S_OK);
    CoTaskMemFree(res);
    CoTaskMemFree(errs);
    ASSERT_EQ(server.As(&cpc), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, shutdown->point.put()), S_OK);
    ASSERT_EQ(shutdown->point->Advise(shutdown->Identity(), &shutdown->cookie), S_OK);
  }
};

std::vector<std::u16string> Browse(IOPCServer *server, OPCBROWSETYPE type) {
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  ComPtr<IEnumString> e;
  std::vector<std::u16string> out;
  if (FAILED(server->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void())) ||
      browse->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, e.put()) != S_OK)
    return out;
  LPWSTR name = nullptr;
  ULONG n = 0;
  while (e->Next(1, &name, &n) == S_OK) {
    out.push_back(name);
    CoTaskMemFree(name);
  }
  return out;
}

class ActivationTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    RegisterForActivation();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    opc::RegisterOpcMarshalers();
  }
  void TearDown() override {
    client_ = Client{};
    CoUninitialize();
    ServerProcessTest::TearDown();
  }
  // Activates the stopped server by class id and subscribes to a simulated and a peer's item.
  void ActivateAndSubscribe() {
    ASSERT_EQ(ServerPid(), 0);
    // The started server inherits stderr: it goes to a file of the test while it starts.
    int saved = dup(2);
    int err = open(serverErr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    close(err);
    HRESULT hr = CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                  client_.server.put_void());
    dup2(saved, 2);
    close(saved);
    ASSERT_EQ(hr, S_OK);
    pid_ = ServerPid();
    ASSERT_GT(pid_, 0);
    EXPECT_EQ(Browse(client_.server.get(), OPC_BRANCH),
              (std::vector<std::u16string>{u"Sim", u"SimModbus", u"Plc"}));
    client_.Subscribe({u"Plc.HR0", u"Sim.AI0", u"SimModbus.Reg"});
    ASSERT_TRUE(client_.data->WaitFor([](auto &last) {
      return last.count(1) && last.at(1) == std::make_pair(1234.0, WORD(0xC0)) && last.count(2) &&
             last.at(2).second == 0xC0 && last.count(3) && last.at(3).second == 0xC0;
    }));
    peer_.SetHoldingRegister(0, 777);
    ASSERT_TRUE(client_.data->WaitFor(
        [](auto &last) { return last.at(1) == std::make_pair(777.0, WORD(0xC0)); }));
  }
  // What the server wrote on stderr, once it has ended.
  std::string ServerErrors() { return Slurp(serverErr_); }
  Client client_;
  pid_t pid_ = 0;
  std::string serverErr_ = runtime_.file("server.err");
};

TEST_F(ActivationTest, ServesValuesThenTellsClientsAndDisconnectsThemAtExit) {
  ActivateAndSubscribe();
  if (HasFatalFailure()) return;
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(client_.shutdown->WaitForReason());
  EXPECT_EQ(client_.shutdown->reasons, std::vector<std::string>{"Exiting Server"});
  // Then the server is cut off from this client.
  HRESULT hr = S_OK;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    OPCSERVERSTATUS *st = nullptr;
    hr = client_.server->GetStatus(&st);
    if (FAILED(hr)) break;
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  EXPECT_TRUE(Ended(pid_));
  // This client still held the server's shutdown connection point and its group's data
  // callback point: those were cut too, so no OPC object outlived the shut-down.
  EXPECT_EQ(ServerErrors().find("still alive"), std::string::npos) << ServerErrors();
  EXPECT_NE(ServerErrors().find("started by COM"), std::string::npos) << ServerErrors();
}

TEST_F(ActivationTest, AClientLettingGoInsideShutdownRequestDoesNotHoldUpTheExit) {
  ActivateAndSubscribe();
  if (HasFatalFailure()) return;
  client_.shutdown->letGo = true;
  client_.shutdown->server = client_.server;
  client_.shutdown->group = client_.items;
  client_.server.reset();
  client_.items.reset();
  client_.dataPoint.reset();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(client_.shutdown->WaitForReason());
  EXPECT_EQ(client_.shutdown->reasons, std::vector<std::string>{"Exiting Server"});
  EXPECT_TRUE(Ended(pid_));
}

TEST_F(ActivationTest, WithADisplayTheActivatedServerKeepsItsWindowHiddenAndEndsAfterItsClient) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the started server inherits it: window mode
  ActivateAndSubscribe();
  if (HasFatalFailure()) return;
  // Its last client gone (the shutdown sink, which holds the server's connection point, taken
  // back first), the windowed server closes by itself.
  ASSERT_EQ(client_.shutdown->point->Unadvise(client_.shutdown->cookie), S_OK);
  client_.shutdown->point.reset();
  client_ = Client{};
  EXPECT_TRUE(Ended(pid_));
  EXPECT_NE(ServerErrors().find("(window hidden, icon in the notification area), started by COM"),
            std::string::npos)
      << ServerErrors();
  EXPECT_EQ(ServerErrors().find("still alive"), std::string::npos) << ServerErrors();
}

TEST_F(ActivationTest, AKilledClientGivesBackEverythingAndTheServerExitsByItself) {
  int fd = -1;
  pid_t client = Spawn({APP_CLIENT, "Plc.HR0"}, &fd);
  ASSERT_GT(client, 0);
  EXPECT_EQ(ReadLine(fd), "value=1234 quality=192");
  close(fd);
  pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(client, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(waitpid(client, &st, 0), client);
  // The killed client held a server lock, a server, two groups and an item: once the runtime
  // has given them back the module count is 0 and the activated server ends, cleanly and
  // without leaks.
  EXPECT_TRUE(Ended(server));
}

TEST_F(ServerProcessTest, TheAutoExitIsArmedByTheFirstObject) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CServerApp app;
    int rc = -1;
    ASSERT_TRUE(app.InitInstance({"-Embedding", config_}, &rc));
    EXPECT_TRUE(app.StartedByCom());
    const LONG before = g_moduleLockCount;
    ASSERT_EQ(before, 0);
    EXPECT_FALSE(app.AutoExitDue());  // nobody came yet
    ComPtr<IOPCServer> client;
    ASSERT_EQ(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                               client.put_void()),
              S_OK);
    EXPECT_FALSE(app.AutoExitDue());
    client.reset();
    EXPECT_TRUE(app.AutoExitDue());
    EXPECT_EQ(app.ExitInstance(), 0);
  }
  {
    // A start by hand never ends by itself.
    CServerApp app;
    int rc = -1;
    ASSERT_TRUE(app.InitInstance({config_}, &rc));
    ComPtr<IOPCServer> client;
    ASSERT_EQ(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                               client.put_void()),
              S_OK);
    client.reset();
    EXPECT_FALSE(app.AutoExitDue());
    EXPECT_EQ(app.ExitInstance(), 0);
  }
  CoUninitialize();
}

TEST_F(ServerProcessTest, AStartByComEndsByItselfAfterItsLastObject) {
  int err = -1;
  pid_t server = Spawn({SERVER_PROGRAM, "-Embedding", "-Headless", config_}, &err, 2);
  ASSERT_GT(server, 0);
  ASSERT_EQ(ReadLine(err), "QUOVINSvr_VTA: serving " + config_ + " (no window), started by COM");
  // Nobody has come yet: the server waits for its first client, which finds it.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  opc::RegisterOpcMarshalers();
  {
    ComPtr<IOPCServer> client;
    ASSERT_EQ(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                               client.put_void()),
              S_OK);
    OPCSERVERSTATUS *st = nullptr;
    ASSERT_EQ(client->GetStatus(&st), S_OK);
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
  }
  CoUninitialize();
  // Its last object gone, it ends by itself.
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(err);
}

TEST_F(ServerProcessTest, TheDemoConfigurationServesAClientProcess) {
  int peerOut = -1;
  pid_t peer = Spawn({DEMO_PEER, "0"}, &peerOut);
  ASSERT_GT(peer, 0);
  std::string line = ReadLine(peerOut);
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  const std::string port = line.substr(13);
  int simOut = -1;
  const std::string tty = runtime_.file("module-tty");
  pid_t sim = Spawn({"/usr/bin/python3", VELK_SIM, "--pty-link", tty, "--script", DEMO_SIM_SCRIPT},
                    &simOut);
  ASSERT_GT(sim, 0);
  ASSERT_EQ(ReadLine(simOut), "READY " + tty);
  const std::string demo = runtime_.file("run-demo.tdb");
  std::string out;
  ASSERT_EQ(RunProgram({DEMO_MAKER, demo, port, tty}, &out), 0) << out;
  int serverOut = -1;
  pid_t server = Spawn({SERVER_PROGRAM, "-Headless", demo}, &serverOut);
  ASSERT_GT(server, 0);
  line = ReadLine(serverOut);
  ASSERT_EQ(line, "QUOVINSvr_VTA: serving " + demo + " (no window)");
  // Each client is another process: it prints the first good value of its item.
  const struct {
    const char *item, *line;
  } reads[] = {
      {"Plc.HR1", "value=1234 quality=192"},   // the libmodbus peer's register 1
      {"Module.DI", "value=165 quality=192"},  // the simulated serial module's inputs, A5
      {"SimModbus.Coil", nullptr},             // a simulated device: any good value
  };
  int st = 0;
  for (const auto &r : reads) {
    int clientOut = -1;
    pid_t client = Spawn({APP_CLIENT, r.item}, &clientOut);
    ASSERT_GT(client, 0);
    line = ReadLine(clientOut);
    if (r.line) {
      EXPECT_EQ(line, r.line) << r.item;
    } else {
      EXPECT_EQ(line.rfind("value=", 0), 0u) << r.item << ": " << line;
    }
    kill(client, SIGKILL);
    waitpid(client, &st, 0);
    close(clientOut);
  }
  ASSERT_EQ(kill(server, SIGTERM), 0);
  ASSERT_EQ(waitpid(server, &st, 0), server);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  for (pid_t p : {peer, sim}) {
    kill(p, SIGTERM);
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  for (int fd : {peerOut, serverOut, simOut}) close(fd);
}

TEST_F(ServerProcessTest, ASecondStartHandsItsFileToTheFirstWindowAndEnds) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // both programs show their window
  testenv::ServerProcess first;
  ASSERT_TRUE(first.Start({SERVER_PROGRAM}));
  ASSERT_EQ(first.ReadLine(), "QUOVINSvr_VTA: serving a new configuration (window)");
  // A second start hands its file over and ends at once; the first one opens it.
  testenv::ServerProcess second;
  ASSERT_TRUE(second.Start({SERVER_PROGRAM, config_}));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.ReadLine(), "QUOVINSvr_VTA: opened " + config_ + " for another start");
  // The first program now serves that configuration to a client process.
  {
    testenv::ServerProcess client;
    ASSERT_TRUE(client.Start({APP_CLIENT, "Plc.HR0"}));
    EXPECT_EQ(client.ReadLine(), "value=1234 quality=192");
  }
  // A start without a file only shows the first window; registration still runs and says how
  // it went.
  testenv::ServerProcess third;
  ASSERT_TRUE(third.Start({SERVER_PROGRAM}));
  EXPECT_EQ(third.Wait(), 0);
  std::string out;
  EXPECT_EQ(RunProgram({SERVER_PROGRAM, "-RegServer"}, &out), 0) << out;
  std::string path;
  EXPECT_TRUE(reg::ReadString(HKEY_CLASSES_ROOT,
                              "CLSID\\" + com::GuidToString(CLSID_QUOVINSvr) + "\\LocalServer32",
                              "", &path));
  // A first program that dies outright leaves its lock free and its socket stale: the next
  // start is the first again.
  ASSERT_TRUE(first.Signal(SIGKILL));
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  testenv::ServerProcess next;
  ASSERT_TRUE(next.Start({SERVER_PROGRAM, config_}));
  EXPECT_EQ(next.ReadLine(), "QUOVINSvr_VTA: serving " + config_ + " (window)");
  ASSERT_TRUE(next.Signal(SIGTERM));
  EXPECT_EQ(next.Wait(), 0);
}

TEST_F(ServerProcessTest, ARecentFileThatCannotBeReadGivesANewConfigurationAndANamedOneEnds) {
  const std::string bad = runtime_.file("bad.tdb");
  { std::ofstream(bad) << "not a configuration"; }
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                               "File1", bad));
  {
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({SERVER_PROGRAM, "-Headless"}));
    EXPECT_EQ(server.ReadLine(), "QUOVINSvr_VTA: serving a new configuration (no window)");
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0);
  }
  // Named on the command line, the same file ends the start with the reason.
  std::string out;
  EXPECT_EQ(RunProgram({SERVER_PROGRAM, "-Headless", bad}, &out), 1);
  EXPECT_NE(out.find("cannot open the configuration \"" + bad + "\""), std::string::npos) << out;
}

TEST_F(ServerProcessTest, TheUnregisterCommandRemovesTheProgramsKeysAndNothingWritesThemAgain) {
  std::string out;
  {
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({SERVER_PROGRAM, "-Headless", config_}));
    ASSERT_EQ(server.ReadLine(), "QUOVINSvr_VTA: serving " + config_ + " (no window)");
    ASSERT_TRUE(server.Signal(SIGTERM));
    ASSERT_EQ(server.Wait(), 0);
  }
  std::string file1;
  ASSERT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                              "File1", &file1));
  EXPECT_EQ(file1, std::filesystem::absolute(config_).lexically_normal().string());
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\Other", "Keep", "1"));
  // With a window running, the command still runs in its own process (no hand-over).
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testenv::ServerProcess window;
  ASSERT_TRUE(window.Start({SERVER_PROGRAM, config_}));
  ASSERT_EQ(window.ReadLine(), "QUOVINSvr_VTA: serving " + config_ + " (window)");
  EXPECT_EQ(RunProgram({SERVER_PROGRAM, "-Unregister"}, &out), 0) << out;
  EXPECT_EQ(out, "");
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  if (key) RegCloseKey(key);
  std::string keep;
  EXPECT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\Other", "Keep", &keep));
  ASSERT_TRUE(window.Signal(SIGTERM));
  EXPECT_EQ(window.Wait(), 0);
}

TEST_F(ServerProcessTest, TheRecentFileComesFromTheHiveTheStoredSettingsName) {
  // Valid settings whose File Source names the current user's hive; only that hive lists the
  // configuration. The defaults (before loading) would name the local machine's.
  {
    CAppSettings s;
    s.Load();
    ui::ResetSettingsUnlessValid(s);
    s.m_fileSource = 0;
    ASSERT_TRUE(s.Save());
  }
  ASSERT_TRUE(reg::WriteString(HKEY_CURRENT_USER, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                               "File1", config_));
  testenv::ServerProcess server;
  ASSERT_TRUE(server.Start({SERVER_PROGRAM, "-Headless"}));
  EXPECT_EQ(server.ReadLine(), "QUOVINSvr_VTA: serving " + config_ + " (no window)");
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
  // At exit the list is still in that hive only.
  std::string file1;
  EXPECT_TRUE(reg::ReadString(HKEY_CURRENT_USER, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                              "File1", &file1));
  EXPECT_EQ(file1, config_);
  EXPECT_FALSE(reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List",
                               "File1", &file1));
}

}  // namespace
