// The class factory's results and counts, the registry keys and categories of the
// registration, and the ordered shut-down of the COM server thread, in one process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "com/comcat.h"
#include "com/guid.h"
#include "com/utf.h"
#include "opc/comserver/com_thread.h"
#include "opc/comserver/comserver.h"
#include "opc/opcda.h"
#include "opc/server/server_base.h"
#include "server/opc/opc_fixture.h"
#include "win32/registry.h"

using com::ComPtr;

namespace {

// Reads the file byte for byte, line ends included. A file that cannot be opened gives an empty
// string and no error.
std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pairs CoInitializeEx with CoUninitialize over a test's scope. Locals go in reverse order, so
// whatever is declared before it outlives COM, and whatever comes after it is destroyed while COM
// is still up.
struct ComInit {
  ComInit() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComInit() { CoUninitialize(); }
};

TEST(ServerClassFactory, CreateInstanceResultsAndCounts) {
  opctest::TreeDoc tree;
  int created = 0;
  // The callback counts the server objects handed out; the failing cases below must leave it at 0.
  auto f = com::MakeObject<CServerClassFactory>(&tree.doc, [&] { ++created; });
  // The counts are process-wide, so the tests compare with a starting value instead of zero.
  const LONG docBefore = g_moduleLockCount, comBefore = com::ModuleLockCount();
  struct Case {
    const char *what;
    // outer passes the factory's own identity as the controlling object; nullOut passes no place
    // for the result.
    bool outer, nullOut;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"null out", false, true, IID_IOPCServer, E_POINTER},
      {"aggregation", true, false, IID_IOPCServer, CLASS_E_NOAGGREGATION},
      {"interface it has not", false, false, IID_IOPCDataCallback, E_NOINTERFACE},
  };
  for (const Case &c : cases) {
    // Starts as a non-null dummy, so the check for null below proves that the failing call cleared
    // it. It is never dereferenced.
    void *out = reinterpret_cast<void *>(1);
    HRESULT hr =
        f->CreateInstance(c.outer ? f->Identity() : nullptr, c.iid, c.nullOut ? nullptr : &out);
    EXPECT_EQ(hr, c.hr) << c.what;
    if (!c.nullOut) EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(g_moduleLockCount, docBefore) << c.what;  // a failed query undoes the count
    EXPECT_EQ(com::ModuleLockCount(), comBefore) << c.what;
  }
  // This includes the E_NOINTERFACE case: the callback does not run when the requested interface
  // is refused.
  EXPECT_EQ(created, 0);
  ComPtr<IOPCServer> a, b;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IOPCServer, a.put_void()), S_OK);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IOPCServer, b.put_void()), S_OK);
  EXPECT_NE(a.get(), b.get());  // one server object per call
  EXPECT_EQ(created, 2);
  EXPECT_EQ(g_moduleLockCount, docBefore + 2);
  // These are the last references, so each reset destroys a server and gives its count back:
  // docBefore + 2 falls to docBefore.
  a.reset();
  b.reset();
  EXPECT_EQ(g_moduleLockCount, docBefore);
  EXPECT_EQ(com::ModuleLockCount(), comBefore);
}

// Follows the locks held by one factory: 0, still 0 after an early unlock, 2 after two locks, then
// 1, 0, 0 over three unlocks, and 1 after a last lock. Had an extra unlock been counted, that last
// lock would not reach docBefore + 1.
TEST(ServerClassFactory, LockServerIsClampedAtWhatItGave) {
  const LONG docBefore = g_moduleLockCount, comBefore = com::ModuleLockCount();
  {
    // No document is needed, as the test only locks and unlocks and creates no server.
    auto f = com::MakeObject<CServerClassFactory>(nullptr);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);  // nothing to give back
    EXPECT_EQ(g_moduleLockCount, docBefore);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(g_moduleLockCount, docBefore + 2);
    // The starting value was taken before the factory existed, so a total of exactly two means
    // that the living factory adds nothing itself.
    EXPECT_EQ(com::ModuleLockCount(), comBefore + 2);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(g_moduleLockCount, docBefore);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(g_moduleLockCount, docBefore + 1);
  }
  // A factory that goes while it holds locks gives them back.
  EXPECT_EQ(g_moduleLockCount, docBefore);
  EXPECT_EQ(com::ModuleLockCount(), comBefore);
}

TEST(ServerClassFactory, LocaleCallbackAddsLanguageAndGoesOn) {
  // TRUE tells the resource enumeration to go on. The second call repeats the language, which must
  // still be listed once.
  EXPECT_EQ(AddLocaleId(nullptr, "STRING", nullptr, 0x0411, 0), TRUE);
  EXPECT_EQ(AddLocaleId(nullptr, "STRING", nullptr, 0x0411, 0), TRUE);
  auto ids = LocaleIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), DWORD(0x0411)), 1);
  // 0x0409 stays first even after another language was added.
  EXPECT_EQ(ids.front(), 0x0409u);
}

// Every key and value under HKEY_CLASSES_ROOT that the registration writes.
struct Value {
  std::string key, name, data;
};
// The class ID is spelled out here, while the test builds its own keys from CLSID_QUOVINSvr, so
// the two must agree. Only the LocalServer32 data depends on the path.
std::vector<Value> ExpectedKeys(const std::string &path) {
  const std::string id = "{5A7C19E2-3B04-4D6F-9E21-47C8B0D3F615}";
  const std::string d = "QUOVIN_VTA DA Server";
  return {
      {"QUOVIN.Svr.1", "", d},
      {"QUOVIN.Svr.1\\CLSID", "", id},
      {"QUOVIN.Svr", "", d},
      {"QUOVIN.Svr\\CLSID", "", id},
      {"QUOVIN.Svr\\OPC", "Vendor", "MORVAX CO., LTD."},
      {"CLSID\\" + id, "", d},
      {"CLSID\\" + id + "\\ProgID", "", "QUOVIN.Svr.1"},
      {"CLSID\\" + id + "\\VersionIndependentProgID", "", "QUOVIN.Svr"},
      {"CLSID\\" + id + "\\LocalServer32", "", path},
      {"CLSID\\" + id + "\\LocalServer32", "ThreadingModel", "both"},
      {"AppID\\" + id, "", d},
      {"Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}", "409",
       "OPC Data Access Servers Version 1.0"},
      {"Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", "409",
       "OPC Data Access Servers Version 2.0"},
  };
}

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const std::string &key) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

TEST(Registration, KeysTwiceAreOnceAndUnregisterKeepsTheCategories) {
  testenv::ScopedRegistry registry;
  ComInit com;
  // The space and the apostrophe must come back unchanged from LocalServer32.
  const std::string path = "/opt/it's here/QUOVINSvr_VTA";
  // A stale value under the class's key goes with the replaced key.
  ASSERT_TRUE(reg::WriteString(
      HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidToString(CLSID_QUOVINSvr) + "\\Stale", "", "x"));
  std::string what;
  ASSERT_EQ(comserver::RegisterAll(path, &what), S_OK) << what;
  // The registry file's text after one registration; a second one must reproduce it exactly, with
  // nothing added or reordered.
  const std::string once = Slurp(registry.hklm());
  ASSERT_EQ(comserver::RegisterAll(path, &what), S_OK) << what;
  EXPECT_EQ(Slurp(registry.hklm()), once);
  for (const Value &v : ExpectedKeys(path)) {
    std::string data;
    EXPECT_TRUE(reg::ReadString(HKEY_CLASSES_ROOT, v.key, v.name, &data)) << v.key << " " << v.name;
    EXPECT_EQ(data, v.data) << v.key << " " << v.name;
  }
  const std::string clsidKey = "CLSID\\" + com::GuidToString(CLSID_QUOVINSvr);
  EXPECT_FALSE(KeyExists(clsidKey + "\\Stale"));
  for (const char *cat :
       {"{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}", "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"})
    EXPECT_TRUE(KeyExists(clsidKey + "\\Implemented Categories\\" + cat)) << cat;

  ASSERT_EQ(comserver::UnregisterAll(&what), S_OK) << what;
  for (const char *gone : {"QUOVIN.Svr.1", "QUOVIN.Svr"}) EXPECT_FALSE(KeyExists(gone)) << gone;
  EXPECT_FALSE(KeyExists(clsidKey));
  EXPECT_FALSE(KeyExists("AppID\\" + com::GuidToString(CLSID_QUOVINSvr)));
  // The parent keys are shared with other classes, so only this server's subkeys may go.
  EXPECT_TRUE(KeyExists("CLSID"));
  EXPECT_TRUE(KeyExists("AppID"));
  // rfind with position 0 matches only at the start of the key, which picks the two category rows
  // out of the table.
  for (const Value &v : ExpectedKeys(path))
    if (v.key.rfind("Component Categories", 0) == 0) {
      std::string data;
      EXPECT_TRUE(reg::ReadString(HKEY_CLASSES_ROOT, v.key, v.name, &data)) << v.key;
      EXPECT_EQ(data, v.data);
    }
  // Unregistering what is not there is no failure.
  EXPECT_EQ(comserver::UnregisterAll(&what), S_OK) << what;
  EXPECT_EQ(comserver::RegisterServer("relative/path"), E_INVALIDARG);
}

TEST(Registration, AnUnreadableRegistryFailsWithAReason) {
  testenv::ScopedRegistry registry;
  ComInit com;
  { std::ofstream(registry.hklm()) << "this is no registry file\n[\n"; }
  // The stream above lives in its own block, so the bad text is flushed and closed before
  // RegisterAll reads it.
  std::string what;
  EXPECT_TRUE(FAILED(comserver::RegisterAll("/usr/bin/x", &what)));
  EXPECT_NE(what.find("HKEY_LOCAL_MACHINE.reg"), std::string::npos) << what;
  // A failed registration must leave the file as it found it, not replace it with a fresh one.
  EXPECT_EQ(Slurp(registry.hklm()), "this is no registry file\n[\n");
}

// Keeps each shutdown reason as UTF-8, a null one as an empty string. The list has no lock; the
// test reads it only after Stop has returned.
class Sink : public com::Object<Sink, IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    reasons.push_back(com::Utf16ToUtf8(reason ? reason : u""));
    return S_OK;
  }
  std::vector<std::string> reasons;
};

TEST(ComServerThread, ShutdownTellsClientsAndNeverFreesAHeldServer) {
  opctest::TreeDoc tree;
  ComInit com;
  CComServerThread thread;
  CComServerThread::Options o;
  o.lingerMs = 50;
  o.afterDisconnectMs = 50;
  ASSERT_TRUE(thread.Start(&tree.doc, o));
  // Start succeeding does not yet mean that the class can be created; the wait must come before
  // CoCreateInstance.
  ASSERT_EQ(thread.WaitRegistered(), S_OK);
  // A second Start is refused while the thread runs.
  EXPECT_FALSE(thread.Start(&tree.doc, o));
  ComPtr<IOPCServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                             server.put_void()),
            S_OK);
  auto sink = com::MakeObject<Sink>();
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(server.As(&cpc), S_OK);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);

  ASSERT_TRUE(thread.Stop(INFINITE));
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(thread.Result(), S_OK);
  // Comparing the whole list also proves that the client was told exactly once.
  EXPECT_EQ(sink->reasons, std::vector<std::string>{"Exiting Server"});
  // The class is no longer offered, and the server this process holds is still whole.
  ComPtr<IOPCServer> late;
  EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IOPCServer, late.put_void())));
  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(server->GetStatus(&st), S_OK);
  // The vendor string is a separate allocation reached through the structure, so it is freed
  // first.
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  // The connection outlives the thread too: the cookie from before Stop is still valid.
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  cp.reset();
  cpc.reset();
  server.reset();
  // Taken only after the references are released, so the server's destruction does not run under
  // this lock.
  CLockGuard lock(g_serverListLock);
  EXPECT_TRUE(g_serverList.empty());
}

}  // namespace
