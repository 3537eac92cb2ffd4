// The in-process parts of the COM runtime: objects, class factories, connection points,
// enumerators, global memory, clipboard formats, categories, the global interface table and
// apartments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "com/objbase.h"
#include "com/object.h"
#include "opc/opcda.h"
#include "support/test_env.h"
#include "win32/registry.h"

using com::ComPtr;

namespace {

// Counts destroyed Things for the whole process. A test that compares it with an exact number sets
// it to 0 first, because Things made by other tests raise it too.
int g_destroyed = 0;

// Two unrelated interfaces on one object give the tests two different interface pointers to
// compare. The methods are stubs that return S_OK without writing their out parameters, so a
// caller must not read those. IOPCServer and IOPCDataCallback are left out of the base list, and
// the refusal checks depend on that.
class Thing : public com::Object<Thing, IOPCShutdown, IOPCCommon> {
 public:
  ~Thing() override { ++g_destroyed; }
  HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }
  HRESULT SetLocaleID(LCID) override { return S_OK; }
  HRESULT GetLocaleID(LCID *) override { return S_OK; }
  HRESULT QueryAvailableLocaleIDs(DWORD *, LCID **) override { return S_OK; }
  HRESULT GetErrorString(HRESULT, LPWSTR *) override { return S_OK; }
  HRESULT SetClientName(LPCWSTR) override { return S_OK; }

 private:
  // Ties the object's life to the module count: com::ModuleLockCount() rises by one for a living
  // Thing and falls again when it is destroyed.
  com::ModuleObject mod_;
};

TEST(ComObjects, QueryInterfaceKeepsIdentityAndCountsReferences) {
  g_destroyed = 0;
  {
    // The inner block ends the life of all the smart pointers, so the destruction checks after it
    // see the object with no references left.
    ComPtr<Thing> t = com::MakeObject<Thing>();
    EXPECT_EQ(t->RefCount(), 1u);
    EXPECT_EQ(com::ModuleLockCount(), 1);
    ComPtr<IOPCShutdown> a;
    ComPtr<IOPCCommon> b;
    ASSERT_EQ(t.As(&a), S_OK);
    ASSERT_EQ(t.As(&b), S_OK);
    EXPECT_NE(static_cast<void *>(a.get()), static_cast<void *>(b.get()));
    ComPtr<IUnknown> ua, ub;
    ASSERT_EQ(a.As(&ua), S_OK);
    ASSERT_EQ(b.As(&ub), S_OK);
    // COM identity: a query for IUnknown gives the same pointer whichever interface it starts
    // from, although a and b themselves differ. Comparing these pointers is how a client tells
    // whether two interfaces belong to one object.
    EXPECT_EQ(ua.get(), ub.get());
    // One count serves the whole object, not one per interface: t, a, b, ua and ub hold one
    // reference each, which makes 5.
    EXPECT_EQ(t->RefCount(), 5u);
    ComPtr<IOPCServer> no;
    EXPECT_EQ(t.As(&no), E_NOINTERFACE);
    EXPECT_EQ(t->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  }
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(com::ModuleLockCount(), 0);
}

// Creation callback for the class factory. The context argument is not used. When the query for
// riid fails, the new Thing does not outlive the call, which the factory test checks through
// g_destroyed.
HRESULT MakeThing(REFIID riid, void **ppv, void *) { return com::CreateAndQuery<Thing>(riid, ppv); }

TEST(ComObjects, ClassFactoryRefusesAggregationAndCountsLocks) {
  g_destroyed = 0;
  auto f = com::MakeObject<com::ClassFactory>(&MakeThing);
  auto outerObj = com::MakeObject<Thing>();
  IUnknown *outer = outerObj->Identity();
  // Taken after the factory and the outer object exist, so whatever they add to the count drops
  // out of the later comparisons. The outer object also stays alive to the end of the test and so
  // cannot disturb g_destroyed.
  LONG base = com::ModuleLockCount();
  ComPtr<IUnknown> o;
  // Aggregation is refused without making a Thing: g_destroyed is only 1 after the next call, and
  // that one belongs to the failed query.
  EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, o.put_void()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(com::ModuleLockCount(), base);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IOPCServer, o.put_void()), E_NOINTERFACE);
  EXPECT_EQ(g_destroyed, 1);  // the failed query destroyed the new object
  EXPECT_EQ(com::ModuleLockCount(), base);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IOPCCommon, nullptr), E_POINTER);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IOPCCommon, o.put_void()), S_OK);
  EXPECT_EQ(com::ModuleLockCount(), base + 1);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  // Server locks and living objects share one counter: one for the Thing in o and one for the lock
  // make base + 2. Each has to be given back before the count is at base again.
  EXPECT_EQ(com::ModuleLockCount(), base + 2);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  o.reset();
  EXPECT_EQ(com::ModuleLockCount(), base);
}

// A local server ends its module only when nothing is alive or being made; from then on its
// factories make nothing. Ending is for good, so each case runs in a child process (the exit
// code names the first check that failed).
TEST(ComObjectsDeathTest, EndingTheModuleWaitsForObjectsAndLocksAndThenRefusesNewOnes) {
  // In this style the child runs the test binary afresh instead of going on from a plain fork.
  // That matters here because the body starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body leaves through _exit on every path, so no destructors run in the child. That also
  // allows it to leave while the maker thread is still running, where destroying a joinable
  // std::thread would terminate the process with another code.
  EXPECT_EXIT(
      {
        auto f = com::MakeObject<com::ClassFactory>(&MakeThing);
        ComPtr<IUnknown> o;
        if (f->CreateInstance(nullptr, IID_IOPCCommon, o.put_void()) != S_OK) _exit(10);
        if (com::EndModuleIfUnused()) _exit(11);  // an object lives
        o.reset();
        if (f->LockServer(TRUE) != S_OK) _exit(12);  // not ended: the factory still works
        if (com::EndModuleIfUnused()) _exit(13);     // a lock is held
        if (f->LockServer(FALSE) != S_OK) _exit(14);
        // A thread that keeps making and dropping objects: once the module ended, none is
        // alive and none is made any more.
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::thread maker([&] {
          while (!stop) {
            ComPtr<IUnknown> x;
            // The counter goes up while x still holds the object, and x lets go only at the end of
            // the turn. So once the module count is back at 0, made already includes that object,
            // and the value read right after the module ended is final.
            if (f->CreateInstance(nullptr, IID_IOPCCommon, x.put_void()) == S_OK) ++made;
          }
        });
        while (made.load() == 0) std::this_thread::yield();
        while (!com::EndModuleIfUnused()) {}
        int after = made.load();
        for (int i = 0; i < 100000; ++i)
          if (com::ModuleLockCount() != 0) _exit(15);
        stop = true;
        maker.join();
        if (made.load() != after) _exit(16);
        if (f->CreateInstance(nullptr, IID_IOPCCommon, o.put_void()) != CO_E_SERVER_STOPPING || o)
          _exit(17);
        if (f->LockServer(TRUE) != CO_E_SERVER_STOPPING) _exit(18);
        if (com::ModuleLockCount() != 0) _exit(19);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class Source : public com::Object<Source, com::ConnectionPointContainerImpl> {
 public:
  Source() {
    // The order of these two calls matters: the enumerator hands the points out in the order they
    // were added, and the test expects the data callback point second.
    shut = &AddConnectionPoint(IID_IOPCShutdown);
    data = &AddConnectionPoint(IID_IOPCDataCallback);
  }
  // Plain pointers to points that belong to the container. They hold no reference, so they may be
  // used only while the Source is alive.
  com::ConnectionPoint *shut, *data;
};

TEST(ComConnectionPoints, AdviseUnadviseCookiesAndEnumerators) {
  auto src = com::MakeObject<Source>();
  auto sink = com::MakeObject<Thing>();
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(src->FindConnectionPoint(IID_IOPCServer, cp.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(src->FindConnectionPoint(IID_IOPCShutdown, cp.put()), S_OK);
  EXPECT_EQ(src->RefCount(), 2u);  // the point shares its container's count
  DWORD c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(cp->Advise(sink->Identity(), &c1), S_OK);
  // A connection is known by its cookie, not by its sink, so the same sink may be advised twice
  // and gets two different cookies.
  ASSERT_EQ(cp->Advise(sink->Identity(), &c2), S_OK);
  EXPECT_NE(c1, c2);
  ComPtr<IConnectionPoint> dataCp;
  ASSERT_EQ(src->FindConnectionPoint(IID_IOPCDataCallback, dataCp.put()), S_OK);
  EXPECT_EQ(dataCp->Advise(sink->Identity(), &c3), CONNECT_E_CANNOTCONNECT);  // no IOPCDataCallback
  EXPECT_EQ(c3, 0u);
  EXPECT_EQ(src->shut->Sinks<IOPCShutdown>().size(), 2u);
  ComPtr<IEnumConnections> conns;
  ASSERT_EQ(cp->EnumConnections(conns.put()), S_OK);
  CONNECTDATA cd[3] = {};
  ULONG n = 0;
  // Three are asked for and two exist, so the call returns S_FALSE, fills two entries and sets n
  // to 2.
  EXPECT_EQ(conns->Next(3, cd, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(cd[0].dwCookie, c1);
  // Each entry comes with a reference that the caller owns and has to release.
  for (ULONG i = 0; i < n; ++i) cd[i].pUnk->Release();
  EXPECT_EQ(conns->Next(3, cd, nullptr), E_POINTER);  // more than one needs a count
  EXPECT_EQ(cp->Unadvise(c1), S_OK);
  EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
  // Zero is refused like an unknown cookie. The failed Advise above left c3 at 0, so such a value
  // cannot end somebody else's connection.
  EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(src->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint *p[2] = {};
  ASSERT_EQ(points->Next(2, p, &n), S_OK);
  IID iid;
  p[1]->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IOPCDataCallback);
  p[0]->Release();
  p[1]->Release();
  // The point counts on its container, so these pointers must go before src for src.reset() to
  // drop the last reference. The connection c2 was never unadvised and still holds the sink, hence
  // the expected drop by one.
  cp.reset();
  dataCp.reset();
  conns.reset();
  points.reset();
  ULONG before = sink->RefCount();
  src.reset();  // the last reference: the remaining sink is released with it
  EXPECT_EQ(sink->RefCount(), before - 1);
}

TEST(ComEnumerators, StringEnumeratorNextSkipResetClone) {
  // Baseline for the leak check at the end, which holds only if each string handed out by Next is
  // freed with CoTaskMemFree.
  long blocks = com::TaskMemLiveBlocks();
  ComPtr<IEnumString> e;
  ASSERT_EQ(com::MakeEnumString({u"a", u"bb", u"ccc"}, e.put()), S_OK);
  struct Case {
    ULONG celt;
    HRESULT hr;
    ULONG fetched;
  };
  // After Skip(1): 2 left.
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IEnumString> c;
  ASSERT_EQ(e->Clone(c.put()), S_OK);
  // With "bb" and "ccc" left, Next(1) gives "bb" and S_OK, Next(5) gives only "ccc" and S_FALSE,
  // and the last Next(1) gives nothing. Starting n at 99 shows that the count is written even when
  // it is 0.
  for (auto [celt, hr, fetched] : {Case{1, S_OK, 1}, Case{5, S_FALSE, 1}, Case{1, S_FALSE, 0}}) {
    LPWSTR s[5] = {};
    ULONG n = 99;
    EXPECT_EQ(e->Next(celt, s, &n), hr);
    EXPECT_EQ(n, fetched);
    for (ULONG i = 0; i < n; ++i) CoTaskMemFree(s[i]);
  }
  LPWSTR s = nullptr;
  ASSERT_EQ(c->Next(1, &s, nullptr), S_OK);  // the clone kept its own position
  EXPECT_EQ(std::u16string(s), u"bb");
  CoTaskMemFree(s);
  EXPECT_EQ(e->Reset(), S_OK);
  // Reset went back to the first of three strings, so skipping four runs past the end.
  EXPECT_EQ(e->Skip(4), S_FALSE);
  e.reset();
  c.reset();
  EXPECT_EQ(com::TaskMemLiveBlocks(), blocks);
}

TEST(ComGlobalMemory, BlocksLockAndFree) {
  long before = com::GlobalLiveBlocks();
  HGLOBAL h = GlobalAlloc(GHND, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 10u);
  auto *p = static_cast<unsigned char *>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  // GHND asks for zeroed memory, and index 9 is the last of the 10 bytes.
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(GlobalLock(h), p);
  // Locks are counted. After two locks the first unlock leaves one and returns TRUE, the second
  // reaches zero and returns FALSE, and a further one also returns FALSE.
  EXPECT_EQ(GlobalUnlock(h), TRUE);
  EXPECT_EQ(GlobalUnlock(h), FALSE);
  EXPECT_EQ(GlobalUnlock(h), FALSE);
  // GlobalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);  // not live any more
  EXPECT_EQ(GlobalFree(h), h);   // a second free is refused
  EXPECT_EQ(GlobalLock(h), nullptr);
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 4);
  // With no pUnkForRelease set, the medium owns the block and this call frees it. The block count
  // at the end of the test would show it if it stayed.
  ReleaseStgMedium(&m);
  EXPECT_EQ(m.tymed, TYMED_NULL);
  auto owner = com::MakeObject<Thing>();
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 4);
  HGLOBAL kept = m.hGlobal;
  m.pUnkForRelease = owner->Identity();
  // This is the reference that ReleaseStgMedium will give back. Without it the release would take
  // the one held by owner.
  owner->AddRef();
  ReleaseStgMedium(&m);  // the owner is released, the block is its business
  EXPECT_EQ(owner->RefCount(), 1u);
  EXPECT_EQ(GlobalSize(kept), 4u);
  GlobalFree(kept);
  EXPECT_EQ(com::GlobalLiveBlocks(), before);
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  // Points the runtime at a fresh directory, so format numbers start from an empty table in each
  // test. Child processes inherit the variable and therefore share the same directory.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  testenv::TempDir dir_;
  testenv::ScopedRegistry reg_;
};

TEST_F(RuntimeDirTest, ClipboardFormatsHaveOneNumberPerNameInEveryProcess) {
  UINT a = RegisterClipboardFormatA("OPCSTMFORMATDATA");
  UINT b = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(b, a + 1);
  // Names are matched without regard to case, so this finds the first format instead of adding a
  // third.
  EXPECT_EQ(RegisterClipboardFormatA("opcstmformatdata"), a);
  EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
  EXPECT_EQ(RegisterClipboardFormatA("two\nlines"), 0u);
  char name[64];
  EXPECT_EQ(GetClipboardFormatNameA(b, name, sizeof name), 20);
  EXPECT_STREQ(name, "OPCSTMFORMATDATATIME");
  // The size includes the terminator: a buffer of 5 takes 4 characters, and the result counts only
  // those. The full name above gives 20.
  EXPECT_EQ(GetClipboardFormatNameA(b, name, 5), 4);
  EXPECT_STREQ(name, "OPCS");
  EXPECT_EQ(GetClipboardFormatNameA(b + 1, name, sizeof name), 0);
  EXPECT_EQ(GetClipboardFormatNameA(1, name, sizeof name), 0);
  // Another process sees the same numbers and adds the next one.
  for (auto [fmt, want] :
       {std::pair<const char *, UINT>{"OPCSTMFORMATDATATIME", b}, {"ZU485Zezezedo", b + 1}}) {
    // The child prints the number it gets for the name. The name goes through the shell unquoted,
    // so test names must be plain words.
    std::string cmd = std::string(COM_TEST_SERVER) + " --format " + fmt;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned got = 0;
    EXPECT_EQ(fscanf(p, "%u", &got), 1);
    pclose(p);
    EXPECT_EQ(got, want) << fmt;
  }
  // The name was added by the child process, yet it is found here with its number, again in
  // another case.
  EXPECT_EQ(RegisterClipboardFormatA("ZU485ZEZEZEDO"), b + 1);
}

TEST_F(RuntimeDirTest, RuntimeDirectoryIsPrivate) {
  std::string d = com::RuntimeDirectory();
  EXPECT_EQ(d, dir_.path() + "/quovin-com");
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory others may write to is refused: nothing is registered in it.
  chmod(d.c_str(), 0777);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  auto f = com::MakeObject<com::ClassFactory>(&MakeThing);
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(CLSID_StdComponentCategoriesMgr, f.get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            E_ACCESSDENIED);
  CoUninitialize();
  chmod(d.c_str(), 0700);
}

TEST_F(RuntimeDirTest, CategoriesAndClassKeysGoToTheRegistry) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ComPtr<ICatRegister> cat;
  ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICatRegister, cat.put_void()),
            S_OK);
  CATEGORYINFO info{};
  info.catid = CATID_OPCDAServer20;
  // The locale becomes the name of the registry value, in hexadecimal without a prefix: 0x409 is
  // read back below as "409".
  info.lcid = 0x409;
  std::u16string desc = u"OPC Data Access Servers Version 2.0";
  // Copies the 35 characters as 70 bytes without a terminator. The string still ends properly
  // because info was zeroed above.
  std::memcpy(info.szDescription, desc.data(), desc.size() * 2);
  ASSERT_EQ(cat->RegisterCategories(1, &info), S_OK);
  CLSID cls = {0x5A7C19E2, 0x3B04, 0x4D6F, {0x9E, 0x21, 0x47, 0xC8, 0xB0, 0xD3, 0xF6, 0x15}};
  CATID ids[1] = {CATID_OPCDAServer20};
  ASSERT_EQ(cat->RegisterClassImplCategories(cls, 1, ids), S_OK);
  ASSERT_EQ(cat->RegisterClassImplCategories(cls, 1, ids), S_OK);  // twice leaves one key
  std::string v;
  ASSERT_TRUE(reg::ReadString(HKEY_CLASSES_ROOT,
                              "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", "409",
                              &v));
  EXPECT_EQ(v, "OPC Data Access Servers Version 2.0");
  std::string implKey = "CLSID\\{5A7C19E2-3B04-4D6F-9E21-47C8B0D3F615}\\Implemented Categories";
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, implKey.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  char sub[64];
  DWORD len = sizeof sub;
  ASSERT_EQ(RegEnumKeyExA(k, 0, sub, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(sub, "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
  // RegEnumKeyExA replaces the buffer size in len with the length of the name, so it has to be set
  // again before the next call.
  len = sizeof sub;
  EXPECT_EQ(RegEnumKeyExA(k, 1, sub, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  ASSERT_EQ(cat->UnRegisterClassImplCategories(cls, 1, ids), S_OK);
  EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                          (implKey + "\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}").c_str(), 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  // Removing the class from the category leaves the category's own entry and description in place.
  EXPECT_TRUE(reg::ReadString(HKEY_CLASSES_ROOT,
                              "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", "409",
                              &v));
  cat.reset();
  CoUninitialize();
}

TEST(ComApartments, InitializeModesAndTheGlobalInterfaceTable) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // A repeated call in the same mode returns S_FALSE but still counts, so it needs its own
  // CoUninitialize. The refused change of mode does not count, which is why two calls at the end
  // are enough.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_TRUE(com::InSingleThreadedApartment());
  EXPECT_GE(com::ApartmentEventFd(), 0);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), S_OK);
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IGlobalInterfaceTable, git.put_void()),
            S_OK);
  auto t = com::MakeObject<Thing>();
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(t->Identity(), IID_IOPCCommon, &cookie), S_OK);
  EXPECT_EQ(t->RefCount(), 2u);
  ComPtr<IOPCShutdown> other;
  // The interface was registered as IOPCCommon but is fetched as IOPCShutdown, so the table
  // queries the object for what the caller asks. Joining at once makes it safe to read other
  // afterwards.
  std::thread([&] {
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IOPCShutdown, other.put_void()), S_OK);
  }).join();
  EXPECT_TRUE(other);
  other.reset();
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, other.put_void()), E_INVALIDARG);
  // Revoking gave back the table's reference and other was reset, so only t is left.
  EXPECT_EQ(t->RefCount(), 1u);
  git.reset();
  CoUninitialize();
  CoUninitialize();
  // The apartment ends with the second CoUninitialize, which matches the second successful
  // initialization. From then on the thread has no event descriptor.
  EXPECT_FALSE(com::InSingleThreadedApartment());
  EXPECT_EQ(com::ApartmentEventFd(), -1);
}

}  // namespace
