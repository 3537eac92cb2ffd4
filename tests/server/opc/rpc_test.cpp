// The server object from another process, through the proxies and stubs: the test server
// program offers the real server class on a document of simulated devices. Task memory is
// back where it was in both processes afterwards, and the server process holds no reference
// on the tree once the client let go.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "modbus_peers.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "server/opc/opc_test_server.h"
#include "support/test_env.h"
#include "win32/registry.h"
#include "win32/time.h"

// Starts the server program through COM activation, calls it through proxies and compares its
// answers and its resource counts with fixed expectations. The fixture holds one server and one
// probe; tests take a report from the probe, do their work, let go, and poll the probe until the
// counts have come back. Callbacks arrive on other threads, so the sink classes record them under
// a mutex, and those a test has to wait for signal a condition variable. The environment and the
// class registration must be in place before the first activation, because the server process
// depends on both. One test runs this same program again as a client that dies.
extern char **environ;

using com::ComPtr;
using namespace opctest;

namespace {

// Takes ownership: the text is copied, then its task memory is freed, so the pointer must not be
// used afterwards. Null gives an empty string, and CoTaskMemFree accepts null.
std::u16string Take(LPWSTR s) {
  std::u16string v = s ? s : u"";
  CoTaskMemFree(s);
  return v;
}

std::vector<std::u16string> Drain(IEnumString *e) {
  std::vector<std::u16string> out;
  LPWSTR names[4];
  ULONG n = 0;
  HRESULT hr;
  do {
    // Next answers S_OK for a full chunk and S_FALSE for a short one, so the names of the short
    // chunk are taken before the loop ends. Seven names come as 4 with S_OK and 3 with S_FALSE;
    // eight need a third call that brings none.
    hr = e->Next(4, names, &n);
    for (ULONG i = 0; i < n; ++i) out.push_back(Take(names[i]));
  } while (hr == S_OK);
  return out;
}

// What the probe reports about the server process.
struct ServerState {
  // A field the report did not fill stays -1, so a broken answer cannot pass for a count of 0.
  long blocks = -1, servers = -1, refs = -1, docObjects = -1, pid = -1;
};

class OpcRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // The server process writes what the sanitizers find (leaks at its exit included) here.
    for (int i = 0; i < 2; ++i) {
      const char *old = std::getenv(kSanitizerOptions[i]);
      oldOptions_[i] = old ? old : "";
      // Options given later in the string win, so the log path is appended to what was set before.
      // The sanitizers add the process id to this path, which is why TearDown looks for a name
      // prefix and not for an exact file.
      setenv(kSanitizerOptions[i],
             (oldOptions_[i] + ":log_path=" + runtime_.file("sanitizer")).c_str(), 1);
    }
    for (const CLSID &c : {CLSID_TestOpcServer, CLSID_TestProbe})
      ASSERT_TRUE(reg::WriteString(HKEY_CLASSES_ROOT,
                                   "CLSID\\" + com::GuidToString(c) + "\\LocalServer32", "",
                                   OPC_TEST_SERVER));
    com::SetActivationTimeout(20000);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    opc::RegisterOpcMarshalers();
    // The baseline is taken before any interface exists; tests compare with it after releasing
    // theirs.
    clientBlocks_ = com::TaskMemLiveBlocks();
    ASSERT_EQ(CoCreateInstance(CLSID_TestOpcServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                               server_.put_void()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                               probe_.put_void()),
              S_OK);
    // Remembered now, since TearDown needs the pid at a time when the probe is already released.
    serverPid_ = pid_t(Probe().pid);
    ASSERT_GT(serverPid_, 0);
  }
  void TearDown() override {
    // Both references go before CoUninitialize, and the wait for the process comes last: the
    // server runs on as long as one of its objects is counted. Resetting a pointer that a test has
    // already emptied does nothing.
    server_.reset();
    probe_.reset();
    CoUninitialize();
    // The server process ends once its last object is gone, cleanly and without leaks.
    EXPECT_TRUE(Ended(serverPid_));
    for (const auto &f : std::filesystem::directory_iterator(runtime_.path()))
      EXPECT_NE(f.path().filename().string().rfind("sanitizer", 0), 0u)
          << "the server process reported:\n"
          << Slurp(f.path().string());
    for (int i = 0; i < 2; ++i) setenv(kSanitizerOptions[i], oldOptions_[i].c_str(), 1);
  }
  // Waits (hang guard 20 s) until pid has exited (gone, or a zombie nobody reaped yet).
  static bool Ended(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
      // The program name stands in parentheses and may contain spaces or parentheses itself, so
      // the last one is searched for and the state letter is two characters further on. In "42
      // (srv) Z 1" the parenthesis is at 7 and the Z at 9. An empty text means that the /proc
      // entry is gone.
      size_t paren = stat.rfind(')');
      if (stat.empty() ||
          (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static std::string Slurp(const std::string &path) {
    // A file that cannot be opened reads as an empty string; Ended depends on that to notice a
    // process that has vanished.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ServerState Probe() {
    ServerState st;
    LPWSTR text = nullptr;
    EXPECT_EQ(probe_->GetErrorString(0, &text), S_OK);
    std::string s = com::Utf16ToUtf8(Take(text));
    // The format has to match the one the probe in the server program writes, word for word.
    // sscanf stops at the first difference and leaves the remaining fields at -1.
    std::sscanf(s.c_str(), "blocks=%ld servers=%ld refs=%ld docobjects=%ld pid=%ld", &st.blocks,
                &st.servers, &st.refs, &st.docObjects, &st.pid);
    return st;
  }

  // Releases reach the server process one way, without waiting: probes until pred holds
  // (hang guard 20 s) and returns the last report.
  template <class P>
  ServerState ProbeUntil(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ServerState st = Probe();
    // When the time runs out the last report is returned although pred does not hold. Callers
    // therefore check the awaited fields again, and a failure then shows the actual figures.
    while (!pred(st) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      st = Probe();
    }
    return st;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  long clientBlocks_ = 0;
  static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
  std::string oldOptions_[2];
  pid_t serverPid_ = 0;
  ComPtr<IOPCServer> server_;
  ComPtr<IOPCCommon> probe_;
};

// A shutdown sink that unadvises itself from inside the call (back into the server process).
class ShutdownSink : public com::Object<ShutdownSink, IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    {
      std::lock_guard<std::mutex> g(mu);
      reasons.push_back(reason ? reason : u"");
    }
    // The mutex is already released here, so it is not held across a call into the other process.
    // That process is itself still waiting for this method to return.
    if (point) unadvised = point->Unadvise(cookie);
    return S_OK;
  }
  std::mutex mu;
  std::vector<std::u16string> reasons;
  // A plain pointer without a reference: the test keeps the connection point alive and sets this
  // to null before letting go of it.
  IConnectionPoint *point = nullptr;
  DWORD cookie = 0;
  // Starts as an error, so a sink that was not called differs from one whose Unadvise succeeded.
  std::atomic<HRESULT> unadvised{E_UNEXPECTED};
};

TEST_F(OpcRpcTest, EveryServerCallFromAnotherProcess) {
  // The fixture's server is already counted in this baseline. No item exists yet, so no device is
  // referenced.
  const ServerState before = Probe();
  ASSERT_GE(before.blocks, 0);
  EXPECT_EQ(before.servers, 1);
  EXPECT_EQ(before.refs, 0);

  // ---- IOPCServer
  struct Added {
    HRESULT hr;
    OPCHANDLE h = 0;
    DWORD revised = 0;
    ComPtr<IOPCGroupStateMgt> g;
  };
  // Adds an inactive group and returns the result, the handle, the rate granted and the interface
  // together. The interface is owned by the returned value, so dropping that value releases the
  // client's reference but does not remove the group.
  auto add = [&](const char16_t *name, DWORD rate) {
    Added a{};
    a.hr = server_->AddGroup(name, FALSE, rate, 5, nullptr, nullptr, 0x409, &a.h, &a.revised,
                             IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(a.g.put()));
    return a;
  };
  // An empty name lets the server choose, which gives Group1, Group2 and Group3 in this order. A
  // rate of 5 is below what the server offers, so it is raised to 10 and reported by a success
  // code of its own.
  Added g1 = add(u"", 5), g2 = add(u"", 1000), g3 = add(u"", 100);
  EXPECT_EQ(g1.hr, OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(g1.revised, 10u);
  EXPECT_EQ(g2.hr, S_OK);
  EXPECT_EQ(g2.revised, 1000u);
  ASSERT_EQ(server_->RemoveGroup(g2.h, FALSE), S_OK);
  EXPECT_EQ(server_->RemoveGroup(g2.h, FALSE), E_INVALIDARG);
  DWORD rate = 0;
  // The interface of a removed group can still be called while a client holds it, but the group
  // answers with an error.
  EXPECT_EQ(g2.g->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_FAIL);
  g2.g.reset();
  // A null name is treated like an empty one. Removing the second group freed the number 2, and
  // the next generated name takes it.
  Added again = add(nullptr, 100);
  LPWSTR name = nullptr;
  ASSERT_EQ(again.g->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Take(name), u"Group2");  // the gap
  EXPECT_NE(again.h, g2.h);          // a removed handle is never handed out again
  EXPECT_EQ(add(u"Group1", 100).hr, OPC_E_DUPLICATENAME);
  // Names are compared with regard to case, so this one is no duplicate of Group1. The returned
  // value is dropped at once, yet the group stays in the server and is counted by GetStatus below.
  EXPECT_EQ(add(u"group1", 100).hr, S_OK);
  ComPtr<IUnknown> unk;
  // The interface asked for is not one of a group. The call must leave no group behind: "x" is
  // missing from the four that GetStatus counts.
  EXPECT_EQ(server_->AddGroup(u"x", FALSE, 100, 1, nullptr, nullptr, 0, nullptr, nullptr,
                              IID_IOPCServer, unk.put()),
            E_NOINTERFACE);
  EXPECT_EQ(server_->GetGroupByName(nullptr, IID_IUnknown, unk.put()), E_INVALIDARG);
  ComPtr<IOPCGroupStateMgt> byName;
  ASSERT_EQ(server_->GetGroupByName(u"Group3", IID_IOPCGroupStateMgt,
                                    reinterpret_cast<LPUNKNOWN *>(byName.put())),
            S_OK);
  OPCHANDLE h = 0;
  EXPECT_EQ(byName->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
            S_OK);
  EXPECT_EQ(h, g3.h);
  byName.reset();

  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(server_->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 4u);  // Group1, Group2, Group3, group1
  EXPECT_EQ(st->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(st->wMajorVersion, 2);
  EXPECT_EQ(st->wMinorVersion, 10);
  // No group has sent data yet, so the time of the last update is still zero.
  EXPECT_EQ(FileTimeToU64(st->ftLastUpdateTime), 0u);
  // The vendor text is a block of its own whose pointer lies in the structure, so it is taken
  // before the structure is freed.
  EXPECT_EQ(Take(st->szVendorInfo), u"(QUOVIN) QUOVIN_VTA DA Server.");
  CoTaskMemFree(st);

  ComPtr<IEnumString> groups;
  EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                           reinterpret_cast<LPUNKNOWN *>(groups.put())),
            E_NOTIMPL);
  EXPECT_FALSE(groups);

  LPWSTR text = nullptr;
  EXPECT_EQ(server_->GetErrorString(OPC_E_UNKNOWNITEMID, 0x409, &text), S_OK);
  EXPECT_EQ(Take(text), u"This ItemID is not known.");
  EXPECT_EQ(server_->GetErrorString(E_FAIL, 0x409, &text), S_OK);
  EXPECT_EQ(Take(text), u"Unknown error.");

  // ---- IOPCCommon
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server_.As(&common), S_OK);
  // 0x409 is the one locale the server lists, and another is refused. GetLocaleID still answers
  // 0x800, a value that is not in the list.
  EXPECT_EQ(common->SetLocaleID(0x407), E_INVALIDARG);
  LCID lcid = 0;
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0x800u);
  DWORD count = 0;
  LCID *lcids = nullptr;
  ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &lcids), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(lcids[0], 0x409u);
  CoTaskMemFree(lcids);
  EXPECT_EQ(common->GetErrorString(OPC_E_DUPLICATENAME, &text), S_OK);
  EXPECT_EQ(Take(text), u"Duplicate group name is not allowed.");
  EXPECT_EQ(common->SetClientName(u"rpc test"), S_OK);

  // ---- browsing
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  ASSERT_EQ(server_.As(&browse), S_OK);
  OPCNAMESPACETYPE ns{};
  EXPECT_EQ(browse->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_HIERARCHIAL);
  ComPtr<IEnumString> e;
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e.put()), S_OK);
  EXPECT_EQ(Drain(e.get()), (std::vector<std::u16string>{u"Dev1", u"Dev2"}));
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);
  // The browse position is kept in the server, so each move builds on the one before. Names are
  // matched without regard to case here, unlike group names: DEV1 finds Dev1 and grp finds Grp.
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"DEV1"), S_OK);
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"grp"), S_OK);
  // The filter ignores case as well, so t* finds both T1 and tag1 but not X9. Sub is missing
  // because it is a branch and leaves were asked for.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"t*", VT_EMPTY, 0, e.put()), S_OK);
  EXPECT_EQ(Drain(e.get()), (std::vector<std::u16string>{u"T1", u"tag1"}));
  LPWSTR id = nullptr;
  // The bare name is completed from the browse position, Dev1.Grp, into the full item id. A name
  // that does not exist there fails.
  EXPECT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"tag1"), &id), S_OK);
  EXPECT_EQ(Take(id), u"Dev1.Grp.tag1");
  EXPECT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"nothing"), &id), E_FAIL);
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Dev1.Nope"), E_INVALIDARG);
  // The flat list starts at RootTag, although the last successful move went down to Dev1.Grp.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.put()), S_OK);
  LPWSTR first[2] = {};
  ULONG n = 0;
  ASSERT_EQ(e->Next(2, first, &n), S_OK);
  EXPECT_EQ(Take(first[0]), u"RootTag");
  EXPECT_EQ(Take(first[1]), u"Dev1.AI0");
  ComPtr<IEnumString> clone;
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  // The tree has nine tags and two were read, so seven are left. The clone is drained first and
  // the original afterwards; both give the same names, which shows that each keeps its own place.
  std::vector<std::u16string> rest = Drain(clone.get());
  ASSERT_EQ(rest.size(), 7u);  // the clone goes on where the original stood
  EXPECT_EQ(rest[0], u"Dev1.DO0");
  EXPECT_EQ(Drain(e.get()), rest);
  e.reset();
  clone.reset();
  EXPECT_EQ(browse->BrowseAccessPaths(u"Dev1.AI0", e.put()), E_NOTIMPL);

  // ---- item properties
  ComPtr<IOPCItemProperties> props;
  ASSERT_EQ(server_.As(&props), S_OK);
  DWORD *ids = nullptr;
  LPWSTR *descs = nullptr;
  VARTYPE *types = nullptr;
  ASSERT_EQ(props->QueryAvailableProperties(const_cast<LPWSTR>(u"Dev2.Coil"), &count, &ids, &descs,
                                            &types),
            S_OK);
  ASSERT_EQ(count, 6u);
  const DWORD wantIds[] = {1, 2, 3, 4, 5, 101};
  // Each description is a block of its own, so the strings are freed one by one before the array
  // that points to them. One left over would show in the client's block count at the end.
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_EQ(ids[i], wantIds[i]);
    CoTaskMemFree(descs[i]);
  }
  // Index 3 belongs to property 4, the timestamp.
  EXPECT_EQ(types[3], VT_DATE);
  CoTaskMemFree(ids);
  CoTaskMemFree(descs);
  CoTaskMemFree(types);
  EXPECT_EQ(
      props->QueryAvailableProperties(const_cast<LPWSTR>(u"No.Such"), &count, &ids, &descs, &types),
      OPC_E_UNKNOWNITEMID);
  // Asked out of order, and with a property 7 that is not among those listed for Coil. Answers
  // keep the order of the request: index 0 is property 5, the access rights, where 3 means
  // readable and writable, and index 4 is property 1, the data type. The one that does not apply
  // comes back as an empty value without an error.
  DWORD want[] = {5, 7, 4, 3, 1};
  VARIANT *values = nullptr;
  HRESULT *errors = nullptr;
  ASSERT_EQ(props->GetItemProperties(const_cast<LPWSTR>(u"Dev1.DO0"), 5, want, &values, &errors),
            S_OK);
  EXPECT_EQ(values[0].vt, VT_I4);
  EXPECT_EQ(values[0].lVal, 3);
  EXPECT_EQ(values[1].vt, VT_EMPTY);
  EXPECT_EQ(errors[1], S_OK);
  EXPECT_EQ(values[2].vt, VT_DATE);
  EXPECT_EQ(values[3].vt, VT_I2);
  EXPECT_TRUE(values[3].iVal == 0x40 || values[3].iVal == 0xC0) << values[3].iVal;  // polled
  EXPECT_EQ(values[4].iVal, VT_BOOL);
  for (int i = 0; i < 5; ++i) VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  // An unknown tag under a device is known; the stand-in tag is let go in the server.
  ASSERT_EQ(props->GetItemProperties(const_cast<LPWSTR>(u"Dev2.Ghost"), 1, want, &values, &errors),
            S_OK);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  LPWSTR *newIds = nullptr;
  EXPECT_EQ(props->LookupItemIDs(const_cast<LPWSTR>(u"Dev1.DO0"), 1, want, &newIds, &errors),
            E_NOTIMPL);

  // ---- shutdown: the sink calls back into the server while it is being told
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(server_.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()), S_OK);
  auto sink = com::MakeObject<ShutdownSink>();
  sink->point = cp.get();
  // Advise fills in the cookie before the broadcast below is sent, so the sink finds it set when
  // it unadvises itself.
  ASSERT_EQ(cp->Advise(sink->Identity(), &sink->cookie), S_OK);
  // Three calls are nested here: this one waits in the server process, which calls the sink in
  // this process, which calls Unadvise in the server process. A lock held there across the
  // broadcast and needed by Unadvise would hang the test.
  ASSERT_EQ(probe_->SetClientName(u"broadcast"), S_OK);  // returns after every sink was called
  {
    std::lock_guard<std::mutex> g(sink->mu);
    EXPECT_EQ(sink->reasons, std::vector<std::u16string>{u"Exiting Server"});
  }
  EXPECT_EQ(sink->unadvised.load(), S_OK);
  // The cookie is no longer known, so the Unadvise made inside the call really removed the
  // connection.
  EXPECT_EQ(cp->Unadvise(sink->cookie), CONNECT_E_NOCONNECTION);
  sink->point = nullptr;
  cp.reset();
  cpc.reset();

  // ---- everything let go: both processes are back where they were
  g1.g.reset();
  g3.g.reset();
  again.g.reset();
  common.reset();
  browse.reset();
  props.reset();
  ASSERT_EQ(server_->RemoveGroup(g1.h, FALSE), S_OK);
  ASSERT_EQ(server_->RemoveGroup(g3.h, FALSE), S_OK);
  ASSERT_EQ(server_->RemoveGroup(again.h, FALSE), S_OK);
  // The releases may still be on their way, so the count is polled and not read once. The baseline
  // included the server, which is still held at this point.
  const ServerState after =
      ProbeUntil([&](const ServerState &s) { return s.blocks == before.blocks; });
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(com::TaskMemLiveBlocks(), clientBlocks_);
  // With the server gone, no group, item or poll thread holds a device of the tree.
  server_.reset();
  // The probe outlives the server object and can still report, which is why it is a separate class
  // with its own reference.
  const ServerState gone = ProbeUntil([](const ServerState &s) { return s.docObjects == 0; });
  EXPECT_EQ(gone.servers, 0);
  EXPECT_EQ(gone.refs, 0);
  EXPECT_EQ(gone.docObjects, 0);
}

TEST_F(OpcRpcTest, ReleasingTheServerCutsOffTheGroupsItsClientStillHolds) {
  ComPtr<IOPCGroupStateMgt> group;
  ASSERT_EQ(server_->AddGroup(u"kept", TRUE, 100, 1, nullptr, nullptr, 0, nullptr, nullptr,
                              IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(group.put())),
            S_OK);
  const ServerState with = Probe();
  EXPECT_EQ(with.servers, 1);
  server_.reset();
  const ServerState without = ProbeUntil([](const ServerState &s) { return s.servers == 0; });
  EXPECT_EQ(without.servers, 0);
  DWORD rate = 0;
  HRESULT hr =
      group->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // RPC_E_DISCONNECTED comes when nothing answers for the group in the server process any more,
  // E_FAIL when the group itself answers after losing its server. Either shows that the client's
  // remaining interface is cut off.
  EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == E_FAIL) << std::hex << hr;
  group.reset();
  // The group is freed in the server process: only the probe keeps the document counted.
  EXPECT_EQ(ProbeUntil([](const ServerState &s) { return s.docObjects == 0; }).docObjects, 0);
  EXPECT_EQ(com::TaskMemLiveBlocks(), clientBlocks_);
}

// A data callback in the client: records values by client handle; on the first call with
// `leaveOn` quality it unadvises and lets go of its group from inside the call.
class DataSink : public com::Object<DataSink, opc::DataChangeSink> {
 public:
  struct Change {
    OPCHANDLE client;
    VARTYPE vt;
    double value;
    WORD quality;
  };
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *h, VARIANT *v,
                       WORD *q, FILETIME *, HRESULT *) override {
    bool leave = false;
    {
      std::lock_guard<std::mutex> g(mu);
      for (DWORD i = 0; i < count; ++i) {
        VARIANT d;
        VariantInit(&d);
        // Values are compared as doubles whatever type the item has. A value that cannot be
        // converted is recorded as -1, with its original type beside it.
        double num = SUCCEEDED(VariantChangeType(&d, &v[i], 0, VT_R8)) ? d.dblVal : -1;
        changes.push_back({h[i], v[i].vt, num, q[i]});
        leave = leave || (leaveOn && q[i] == leaveOn);
      }
      if (count == 0) ++empty;
    }
    // Done after the mutex is released, because Unadvise is a call back into the server process.
    // The cookie belongs to this connection point, so Unadvise precedes the reset. A later call
    // finds the pointer empty and does not leave twice.
    if (leave && point) {
      unadvised = point->Unadvise(cookie);
      point.reset();
      group.reset();
    }
    cv.notify_all();
    return S_OK;
  }
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate sees the whole history under the mutex, so a change that arrived before this
    // call counts too. The result is false when 30 s pass without a match.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return pred(changes); });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> changes;
  int empty = 0;
  WORD leaveOn = 0;
  // Both are owned here, so the callback can drop the client's last reference to the group from
  // inside the call.
  ComPtr<IConnectionPoint> point;
  ComPtr<IUnknown> group;
  DWORD cookie = 0;
  std::atomic<HRESULT> unadvised{E_UNEXPECTED};
};

class OpcRpcDataTest : public OpcRpcTest {
 protected:
  void SetUp() override {
    // The peer must be listening and its port in the environment before the base class starts the
    // server process, which reads the variable once, when it builds its document.
    ASSERT_TRUE(peer_.StartTcp());
    peer_.SetHoldingRegister(0, 1234);
    setenv("QUOVIN_TEST_MODBUS_PORT", std::to_string(peer_.Port()).c_str(), 1);
    OpcRpcTest::SetUp();
  }
  void TearDown() override {
    // The base class waits for the server process to end first. The peer is a member and is
    // destroyed later, so its port stays in use by this test until then, unless the test stopped
    // it.
    OpcRpcTest::TearDown();
    unsetenv("QUOVIN_TEST_MODBUS_PORT");
  }
  peers::LibmodbusServer peer_;
};

TEST_F(OpcRpcDataTest, DataChangesFromAPeerAndASimulatedDevice) {
  ComPtr<IOPCItemMgt> items;
  OPCHANDLE hGroup = 0;
  ASSERT_EQ(server_->AddGroup(u"Qorv", TRUE, 50, 77, nullptr, nullptr, 0, &hGroup, nullptr,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put())),
            S_OK);
  auto sink = com::MakeObject<DataSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(items.As(&cpc), S_OK);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, sink->point.put()), S_OK);
  // Advised before the items are added, so their first values reach the sink.
  ASSERT_EQ(sink->point->Advise(sink->Identity(), &sink->cookie), S_OK);
  cpc.reset();

  OPCITEMDEF defs[2] = {};
  defs[0].szItemID = const_cast<LPWSTR>(u"Plc.HR0");
  defs[1].szItemID = const_cast<LPWSTR>(u"Dev1.AI0");
  for (int i = 0; i < 2; ++i) {
    defs[i].bActive = TRUE;
    defs[i].hClient = OPCHANDLE(i + 1);
  }
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  ASSERT_EQ(items->AddItems(2, defs, &res, &errs), S_OK);
  CoTaskMemFree(res);
  CoTaskMemFree(errs);

  // The peer's value and the simulated device's, both good.
  ASSERT_TRUE(sink->WaitFor([](auto &cs) {
    bool plc = false, sim = false;
    for (auto &c : cs) {
      plc = plc || (c.client == 1 && c.quality == 0xC0 && c.value == 1234);
      sim = sim || (c.client == 2 && c.quality == 0xC0);
    }
    return plc && sim;
  }));
  peer_.SetHoldingRegister(0, 4321);
  ASSERT_TRUE(sink->WaitFor([](auto &cs) {
    for (auto &c : cs)
      if (c.client == 1 && c.value == 4321) return true;
    return false;
  }));
  // The peer stops: 0x18, and the sink unadvises and lets go of the group inside that call.
  sink->group = items;
  items.reset();
  ASSERT_EQ(server_->RemoveGroup(hGroup, FALSE), S_OK);
  // Set before the peer stops, so the first report of the loss already makes the sink leave.
  sink->leaveOn = 0x18;
  peer_.Stop();
  ASSERT_TRUE(sink->WaitFor([](auto &cs) {
    for (auto &c : cs)
      if (c.client == 1 && c.quality == 0x18) return true;
    return false;
  }));
  EXPECT_EQ(sink->unadvised.load(), S_OK);
  EXPECT_EQ(sink->empty, 0);
  const ServerState st = ProbeUntil([](const ServerState &s) { return s.refs == 0; });
  EXPECT_EQ(st.refs, 0);  // the group, its items and polling let go of every device
  server_.reset();
}

// A client process that dies holding a server, a group with an active item and an advised
// sink: the server process lets go of all of it.
TEST(OpcRpcChild, DiesHoldingEverything) {
  if (!std::getenv("QUOVIN_OPC_CHILD")) GTEST_SKIP() << "runs only as the child of ClientDeath";
  // There is no fixture in this process: the class registration and the runtime directory are
  // those that the parent's SetUp made.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  opc::RegisterOpcMarshalers();
  ComPtr<IOPCServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_TestOpcServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                             server.put_void()),
            S_OK);
  ComPtr<IOPCItemMgt> items;
  ASSERT_EQ(server->AddGroup(u"", TRUE, 20, 1, nullptr, nullptr, 0, nullptr, nullptr,
                             IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put())),
            S_OK);
  auto sink = com::MakeObject<DataSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(items.As(&cpc), S_OK);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, sink->point.put()), S_OK);
  ASSERT_EQ(sink->point->Advise(sink->Identity(), &sink->cookie), S_OK);
  OPCITEMDEF def{};
  def.szItemID = const_cast<LPWSTR>(u"Dev1.AI0");
  def.bActive = TRUE;
  def.hClient = 1;
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  ASSERT_EQ(items->AddItems(1, &def, &res, &errs), S_OK);
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  // Waits for one delivered change, so polling and callbacks are running when the process dies.
  ASSERT_TRUE(sink->WaitFor([](auto &cs) { return !cs.empty(); }));
  // _exit does not flush the stdio buffers, so the test output would be lost without this.
  std::fflush(nullptr);
  _exit(0);  // no Release, no Unadvise, no CoUninitialize
}

TEST_F(OpcRpcTest, AClientThatDiesLetsGoOfEverything) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=OpcRpcChild.DiesHoldingEverything";
  std::string flag = "QUOVIN_OPC_CHILD=1";
  // The child dies on purpose: its own sanitizers are not to report the threads and memory it
  // leaves behind (this test is about the server process, which still reports).
  std::string asan = "ASAN_OPTIONS=detect_leaks=0", tsan = "TSAN_OPTIONS=report_thread_leaks=0";
  std::vector<char *> envp;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0)
      envp.push_back(*e);
  envp.push_back(flag.data());
  envp.push_back(asan.data());
  envp.push_back(tsan.data());
  // The list ends with a null entry. It borrows pointers from environ and from the strings above,
  // so these must stay unchanged until the process is started.
  envp.push_back(nullptr);
  char *argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child reaches its _exit(0) after all its assertions have passed; a failed one ends the
  // test early and gives another exit code.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Only this test's own server is left; the dead client's group, item and polling are gone.
  const ServerState st = ProbeUntil(
      [](const ServerState &s) { return s.servers == 1 && s.refs == 0 && s.docObjects == 1; });
  EXPECT_EQ(st.servers, 1);
  EXPECT_EQ(st.refs, 0);
  EXPECT_EQ(st.docObjects, 1);
}

}  // namespace

// ---- reads, writes and asynchronous requests from another process

// A DA 1.0 client's view of a data-with-time stream: every offset and size checked against the
// bytes before it is used.
struct TimedStream {
  struct Item {
    OPCHANDLE client;
    WORD quality;
    uint64_t time;
    VARTYPE vt;
    int64_t value;  // the 8 data bytes of a scalar
  };
  uint32_t size = 0, count = 0, group = 0, transaction = 0, status = 0;
  std::vector<Item> items;
};
// Reads four bytes, lowest first, without relying on alignment or on the byte order of the
// machine: 34 12 00 00 gives 0x1234. The caller makes sure that at + 4 lies within b.
uint32_t Le32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}
// The stream is a header of 20 bytes, then 20 bytes for each item, then the data that the item
// headers point to. On false, out may be partly filled. An empty string, which
// ClientStreams::WaitFor returns after its time limit, fails the first check.
bool DecodeTimed(const std::string &b, TimedStream *out) {
  if (b.size() < 20) return false;
  out->size = Le32(b, 0);
  out->count = Le32(b, 4);
  out->group = Le32(b, 8);
  out->transaction = Le32(b, 12);
  out->status = Le32(b, 16);
  // Dividing the remaining size bounds the count before it is multiplied: a stream of 100 bytes
  // has room for at most (100 - 20) / 20 = 4 item headers.
  if (out->size != b.size() || out->count > (b.size() - 20) / 20) return false;
  for (uint32_t k = 0; k < out->count; ++k) {
    const size_t h = 20 + 20 * size_t(k);
    TimedStream::Item it{};
    it.client = Le32(b, h);
    uint32_t at = Le32(b, h + 4);
    it.quality = uint16_t(Le32(b, h + 8));
    it.time = Le32(b, h + 12) | uint64_t(Le32(b, h + 16)) << 32;
    // The data has to start behind the last item header, at 60 or later for two items, and 16
    // bytes must follow. Widening to size_t keeps a very large offset from wrapping round.
    if (at < 20 + 20 * size_t(out->count) || size_t(at) + 16 > b.size()) return false;
    // The data is a VARIANT: the type is in its first two bytes, which the cast keeps, and the
    // value starts at byte 8.
    it.vt = VARTYPE(Le32(b, at));
    it.value = int64_t(Le32(b, at + 8) | uint64_t(Le32(b, at + 12)) << 32);
    out->items.push_back(it);
  }
  return true;
}

// Records the streams of a DA 1.0 advise in the client process.
class ClientStreams : public com::Object<ClientStreams, IAdviseSink> {
 public:
  void OnDataChange(FORMATETC *f, STGMEDIUM *m) override {
    std::string bytes;
    if (m && m->tymed == TYMED_HGLOBAL) {
      void *p = GlobalLock(m->hGlobal);
      // Copied while the memory is locked, because the medium belongs to the caller and is not
      // kept after the call.
      bytes.assign(static_cast<const char *>(p), GlobalSize(m->hGlobal));
      GlobalUnlock(m->hGlobal);
    }
    std::lock_guard<std::mutex> g(mu);
    streams.push_back({f ? f->cfFormat : CLIPFORMAT(0), bytes});
    cv.notify_all();
  }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IUnknown *) override {}
  void OnSave() override {}
  void OnClose() override {}
  // The first stream of format whose transaction id (at `at`) is tid; empty after the guard.
  std::string WaitFor(CLIPFORMAT format, size_t at, DWORD tid) {
    std::unique_lock<std::mutex> l(mu);
    std::string found;
    cv.wait_for(l, std::chrono::seconds(30), [&] {
      // The transaction id is at byte 12 in data streams and at byte 8 in write completions. The
      // length is checked first so that Le32 stays within the bytes. Streams are not removed, so
      // one that arrived before the request returned its id is still found.
      for (auto &s : streams)
        if (s.first == format && s.second.size() >= at + 4 && Le32(s.second, at) == tid) {
          found = s.second;
          return true;
        }
      return false;
    });
    return found;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<CLIPFORMAT, std::string>> streams;
};

// Records DA 2.0 completions by transaction id in the client process.
class ClientCompletions : public com::Object<ClientCompletions, IOPCDataCallback> {
 public:
  struct Call {
    std::string kind;
    std::vector<OPCHANDLE> clients;
    std::vector<double> values;
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
    HRESULT master = S_OK;
  };
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                       FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD t, OPCHANDLE, HRESULT, HRESULT me, DWORD n, OPCHANDLE *h, VARIANT *v,
                         WORD *q, FILETIME *, HRESULT *e) override {
    // The master error is kept beside the item errors, as a request that fails in part reports
    // S_FALSE there.
    Call c{"read", {}, {}, {}, {}, me};
    for (DWORD i = 0; i < n; ++i) {
      VARIANT d;
      VariantInit(&d);
      c.clients.push_back(h[i]);
      c.values.push_back(SUCCEEDED(VariantChangeType(&d, &v[i], 0, VT_R8)) ? d.dblVal : -1);
      c.qualities.push_back(q[i]);
      c.errors.push_back(e[i]);
    }
    Put(t, std::move(c));
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD t, OPCHANDLE, HRESULT me, DWORD n, OPCHANDLE *h,
                          HRESULT *e) override {
    Call c{"write", {}, {}, {}, {}, me};
    for (DWORD i = 0; i < n; ++i) {
      c.clients.push_back(h[i]);
      c.errors.push_back(e[i]);
    }
    Put(t, std::move(c));
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD t, OPCHANDLE) override {
    Put(t, Call{"cancel", {}, {}, {}, {}, S_OK});
    return S_OK;
  }
  void Put(DWORD t, Call c) {
    std::lock_guard<std::mutex> g(mu);
    // emplace keeps the first completion for a transaction id; a second one with the same id is
    // dropped.
    calls.emplace(t, std::move(c));
    cv.notify_all();
  }
  bool Wait(DWORD t, Call *out) {
    std::unique_lock<std::mutex> l(mu);
    // A completion that arrived before this call is found at once. After 30 s without one, out is
    // left as it was.
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return calls.count(t) > 0; })) return false;
    *out = calls.at(t);
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<DWORD, Call> calls;
};

TEST_F(OpcRpcDataTest, ReadsWritesAndCompletionsReachThePeer) {
  ComPtr<IOPCItemMgt> items;
  OPCHANDLE hGroup = 0;
  // Inactive: the update thread stays out of it; reads from device and writes still work.
  ASSERT_EQ(server_->AddGroup(u"io", FALSE, 50, 55, nullptr, nullptr, 0, &hGroup, nullptr,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put())),
            S_OK);
  OPCITEMDEF defs[3] = {};
  const char16_t *ids[3] = {u"Plc.HR0", u"Far.HR600", u"Dev1.AI0"};
  for (int i = 0; i < 3; ++i) {
    defs[i].szItemID = const_cast<LPWSTR>(ids[i]);
    defs[i].bActive = TRUE;
    defs[i].hClient = OPCHANDLE(i + 1);
  }
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  ASSERT_EQ(items->AddItems(3, defs, &res, &errs), S_OK);
  // The server handles are copied out because the result array is freed next and the later calls
  // need them.
  OPCHANDLE h[3] = {res[0].hServer, res[1].hServer, res[2].hServer};
  CoTaskMemFree(res);
  CoTaskMemFree(errs);

  // ---- IOPCSyncIO: a read from device gets the peer's register; a write reaches it; a write
  // the peer refuses is that item's error.
  ComPtr<IOPCSyncIO> sync;
  ASSERT_EQ(items.As(&sync), S_OK);
  peer_.SetHoldingRegister(0, 1111);
  OPCITEMSTATE *st = nullptr;
  ASSERT_EQ(sync->Read(OPC_DS_DEVICE, 1, h, &st, &errs), S_OK);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(st[0].hClient, 1u);
  EXPECT_EQ(st[0].wQuality, 0xC0);
  EXPECT_EQ(st[0].vDataValue.vt, VT_I2);
  EXPECT_EQ(st[0].vDataValue.iVal, 1111);
  CoTaskMemFree(st);
  CoTaskMemFree(errs);
  VARIANT v[2];
  for (auto &x : v) {
    VariantInit(&x);
    // The tags are VT_I2 and the client sends VT_I4, so the server has to convert before it
    // writes.
    x.vt = VT_I4;
  }
  v[0].lVal = 2222;
  v[1].lVal = 5;
  // S_FALSE means that the items did not all succeed: HR0 is written and HR600 is refused. The
  // write is synchronous, so the peer's register can be checked right after it.
  ASSERT_EQ(sync->Write(2, h, v, &errs), S_FALSE);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(errs[1], E_FAIL);
  CoTaskMemFree(errs);
  EXPECT_EQ(peer_.HoldingRegister(0), 2222);

  // ---- IOPCAsyncIO2: completions through the client's callback.
  auto calls = com::MakeObject<ClientCompletions>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(items.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(calls->Identity(), &cookie), S_OK);
  ComPtr<IOPCAsyncIO2> async2;
  ASSERT_EQ(items.As(&async2), S_OK);
  peer_.SetHoldingRegister(0, 3030);
  DWORD cancel = 0;
  // The second handle belongs to no item. It is reported in errs at once, and the completion then
  // carries just the valid item, client handle 1.
  OPCHANDLE readThese[2] = {h[0], 0xBAD};
  ASSERT_EQ(async2->Read(2, readThese, 701, &cancel, &errs), S_FALSE);
  EXPECT_EQ(errs[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errs);
  EXPECT_GE(cancel, 2u);
  ClientCompletions::Call c;
  ASSERT_TRUE(calls->Wait(701, &c));
  EXPECT_EQ(c.kind, "read");
  EXPECT_EQ(c.clients, std::vector<OPCHANDLE>{1});
  EXPECT_EQ(c.values, std::vector<double>{3030});
  EXPECT_EQ(c.qualities, std::vector<WORD>{0xC0});  // DA 2.0 reads take the device's quality
  v[0].lVal = 4040;
  // S_OK means that both handles were accepted, not that the values were written. The peer's
  // refusal arrives later, in the completion, as E_FAIL for client 2 and S_FALSE for the whole.
  ASSERT_EQ(async2->Write(2, h, v, 702, &cancel, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_TRUE(calls->Wait(702, &c));
  EXPECT_EQ(c.kind, "write");
  EXPECT_EQ(c.clients, (std::vector<OPCHANDLE>{1, 2}));
  EXPECT_EQ(c.errors, (std::vector<HRESULT>{S_OK, E_FAIL}));
  EXPECT_EQ(c.master, S_FALSE);
  EXPECT_EQ(peer_.HoldingRegister(0), 4040);

  // ---- IOPCAsyncIO: the completions are streams to the DA 1.0 advise sinks.
  const CLIPFORMAT cfTime = CLIPFORMAT(RegisterClipboardFormatA("OPCSTMFORMATDATATIME"));
  const CLIPFORMAT cfWrite = CLIPFORMAT(RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE"));
  ComPtr<IDataObject> data;
  ASSERT_EQ(items.As(&data), S_OK);
  auto streams = com::MakeObject<ClientStreams>();
  DWORD connTime = 0, connWrite = 0;
  FORMATETC fe{cfTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  ASSERT_EQ(data->DAdvise(&fe, 0, streams.get(), &connTime), S_OK);
  // The connection number is the number of the format, so both processes must map the registered
  // name to the same value.
  EXPECT_EQ(connTime, cfTime);
  fe.cfFormat = cfWrite;
  ASSERT_EQ(data->DAdvise(&fe, 0, streams.get(), &connWrite), S_OK);
  ComPtr<IOPCAsyncIO> async1;
  ASSERT_EQ(items.As(&async1), S_OK);
  peer_.SetHoldingRegister(0, 5050);
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  DWORD tid = 0;
  // The connection chooses the stream format of the answer. The transaction id is returned by the
  // call, and the stream is then looked up by it.
  ASSERT_EQ(async1->Read(connTime, OPC_DS_DEVICE, 2, h, &tid, &errs), S_OK);
  CoTaskMemFree(errs);
  TimedStream ts;
  ASSERT_TRUE(DecodeTimed(streams->WaitFor(cfTime, 12, tid), &ts));
  EXPECT_EQ(ts.group, 55u);
  EXPECT_EQ(ts.status, uint32_t(S_OK));
  ASSERT_EQ(ts.count, 2u);
  EXPECT_EQ(ts.items[0].client, 1u);
  EXPECT_EQ(ts.items[0].vt, VT_I2);
  // The value takes two of the eight data bytes, so the others are masked off.
  EXPECT_EQ(ts.items[0].value & 0xFFFF, 5050);
  // The group is inactive: the items go out of service, as a DA 1.0 read of them reports.
  EXPECT_EQ(ts.items[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
  // File times count 100 ns, so 20000000 allows the timestamp to be up to 2 s older than the
  // moment before the read.
  EXPECT_GE(ts.items[0].time, FileTimeToU64(before) - 20000000);  // the device's timestamp
  EXPECT_EQ(ts.items[1].client, 2u);
  v[0].lVal = 6060;
  ASSERT_EQ(async1->Write(connWrite, 2, h, v, &tid, &errs), S_OK);
  CoTaskMemFree(errs);
  std::string wc = streams->WaitFor(cfWrite, 8, tid);
  // 16 bytes of header and 8 for each of the two items make 32. The header holds the count, the
  // client's group handle, the transaction id and the overall result; each item is its client
  // handle followed by its error.
  ASSERT_EQ(wc.size(), 32u);
  EXPECT_EQ(Le32(wc, 0), 2u);
  EXPECT_EQ(Le32(wc, 4), 55u);
  EXPECT_EQ(Le32(wc, 12), uint32_t(S_FALSE));
  EXPECT_EQ(Le32(wc, 16), 1u);
  EXPECT_EQ(Le32(wc, 20), uint32_t(S_OK));
  EXPECT_EQ(Le32(wc, 24), 2u);
  EXPECT_EQ(Le32(wc, 28), uint32_t(E_FAIL));
  EXPECT_EQ(peer_.HoldingRegister(0), 6060);

  EXPECT_EQ(data->DUnadvise(connTime), S_OK);
  EXPECT_EQ(data->DUnadvise(connWrite), S_OK);
  EXPECT_EQ(data->DUnadvise(connWrite), OLE_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // The group's interfaces are let go before it is removed without force, so the device references
  // can fall to 0 while the server itself is still held.
  data.reset();
  async1.reset();
  async2.reset();
  sync.reset();
  point.reset();
  cpc.reset();
  items.reset();
  ASSERT_EQ(server_->RemoveGroup(hGroup, FALSE), S_OK);
  const ServerState after = ProbeUntil([](const ServerState &s) { return s.refs == 0; });
  EXPECT_EQ(after.refs, 0);
  server_.reset();
}
