// The server object in process: groups (names, rates, handles, removal, enumeration, groups
// that outlive their server), error texts, locales, status, the shutdown broadcast and the
// list of live servers. Task memory and the module's object count are back where they were
// after every test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "opc/server/group.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "server/opc/opc_fixture.h"
#include "win32/time.h"

using com::ComPtr;
using namespace opctest;

namespace {

// Calls the server object straight through its COM interfaces, on a document the fixture owns, and
// checks return codes, out parameters and what stays behind. The fixture notes three counters
// before a test and compares them afterwards, so a leaked reference or string fails the test that
// caused it. Add and NameOf wrap AddGroup and GetState for the tests. SlowServer holds one group's
// creation open so that other calls can be made meanwhile, and ShutdownSink answers the shutdown
// call in four ways. The list of live servers is shared by the whole process, so tests that expect
// it empty need their own servers gone first.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counts are starting points rather than zeros, so objects that already live in the
    // process do no harm. tree_ is built before SetUp runs, and whatever it holds is part of them.
    blocks_ = com::TaskMemLiveBlocks();
    locks_ = com::ModuleLockCount();
    docLocks_ = g_moduleLockCount;
  }
  void TearDown() override {
    // Waiting comes first, so that the exact comparisons below see the count once it has settled.
    // Locals of the test body are already destroyed here, so their references are gone.
    EXPECT_TRUE(WaitForObjectCount(locks_));
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks_);
    EXPECT_EQ(com::ModuleLockCount(), locks_);
    EXPECT_EQ(g_moduleLockCount, docLocks_);
  }
  ComPtr<COPCServerBase> NewServer() {
    // The server gets the document by address, so tree_ has to outlive it. It does for servers
    // held by test locals, since fixture members go after the test body.
    return ComPtr<COPCServerBase>(new COPCServerObject(&tree_.doc));
  }

  // hr has no initializer of its own, but the braces in Added{} set it to zero, which is S_OK. A
  // success code alone therefore does not prove that AddGroup ran.
  struct Added {
    HRESULT hr;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IOPCGroupStateMgt> group;
  };
  // The result holds the client's reference. Letting it go does not remove the group: the server
  // keeps it and its name stays taken, as the Group5 step in the first test relies on.
  static Added Add(IOPCServer *s, const char16_t *name, DWORD rate = 1000, BOOL active = FALSE) {
    Added a{};
    // The cast is sound only because the IID asked for matches the pointer type of Added::group.
    // Change one and the other must follow.
    a.hr = s->AddGroup(name, active, rate, 7, nullptr, nullptr, 0x409, &a.handle, &a.revised,
                       IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(a.group.put()));
    return a;
  }
  static std::u16string NameOf(IOPCGroupStateMgt *g) {
    LPWSTR name = nullptr;
    // Null out pointers are skipped, so only the name is fetched. It arrives in task memory that
    // the caller has to free, or the block count in TearDown would be off.
    EXPECT_EQ(g->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    return Take(name);
  }

  TreeDoc tree_;
  long blocks_ = 0;
  LONG locks_ = 0, docLocks_ = 0;
};

TEST_F(ServerTest, DefaultNamesTakeTheSmallestFreeNumber) {
  ComPtr<COPCServerBase> s = NewServer();
  Added g1 = Add(s.get(), u""), g2 = Add(s.get(), nullptr), g3 = Add(s.get(), u"");
  EXPECT_EQ(NameOf(g1.group.get()), u"Group1");
  EXPECT_EQ(NameOf(g2.group.get()), u"Group2");
  EXPECT_EQ(NameOf(g3.group.get()), u"Group3");
  // g2.group still holds a reference, yet the name is free as soon as the group leaves the server.
  // Group1 and Group3 remain, so the smallest free number is 2.
  ASSERT_EQ(s->RemoveGroup(g2.handle, FALSE), S_OK);
  EXPECT_EQ(NameOf(Add(s.get(), u"").group.get()), u"Group2");  // the gap is reused
  EXPECT_EQ(NameOf(Add(s.get(), nullptr).group.get()), u"Group4");
  // A name given by the client takes part too.
  EXPECT_EQ(Add(s.get(), u"Group5").hr, S_OK);
  // Numbers 1 to 5 are now taken, four generated and one given by the client. Counting only the
  // generated names would arrive at 5 and collide.
  EXPECT_EQ(NameOf(Add(s.get(), u"").group.get()), u"Group6");
}

// A request for 5 comes back as 10 with OPC_S_UNSUPPORTEDRATE, while 10 itself is accepted as
// asked. The largest DWORD passes unchanged, so there is no upper limit.
TEST_F(ServerTest, RequestedRatesBelowTenAreRaisedAndSaySo) {
  struct {
    DWORD requested, revised;
    HRESULT hr;
  } cases[] = {{0, 10, OPC_S_UNSUPPORTEDRATE},
               {5, 10, OPC_S_UNSUPPORTEDRATE},
               {10, 10, S_OK},
               {1000, 1000, S_OK},
               {0xFFFFFFFF, 0xFFFFFFFF, S_OK}};
  ComPtr<COPCServerBase> s = NewServer();
  for (auto &c : cases) {
    Added a = Add(s.get(), u"", c.requested);
    EXPECT_EQ(a.hr, c.hr) << c.requested;
    EXPECT_EQ(a.revised, c.revised) << c.requested;
    DWORD rate = 0;
    // OPC_S_UNSUPPORTEDRATE is a success code: the group must exist even when its rate was raised.
    ASSERT_TRUE(a.group);
    EXPECT_EQ(
        a.group->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        S_OK);
    // The rate the group runs with must be the one AddGroup reported, not the one requested.
    EXPECT_EQ(rate, c.revised);
  }
}

TEST_F(ServerTest, NamesCompareWithCase) {
  ComPtr<COPCServerBase> s = NewServer();
  Added a = Add(s.get(), u"Alpha");
  EXPECT_EQ(a.hr, S_OK);
  EXPECT_EQ(Add(s.get(), u"alpha").hr, S_OK);
  Added dup = Add(s.get(), u"Alpha");
  EXPECT_EQ(dup.hr, OPC_E_DUPLICATENAME);
  // A refused name hands out neither an interface nor a handle.
  EXPECT_FALSE(dup.group);
  EXPECT_EQ(dup.handle, 0u);

  ComPtr<IOPCGroupStateMgt> found;
  EXPECT_EQ(s->GetGroupByName(u"Alpha", IID_IOPCGroupStateMgt,
                              reinterpret_cast<LPUNKNOWN *>(found.put())),
            S_OK);
  // The lookup returns the existing group itself, not a copy or a wrapper.
  EXPECT_EQ(found.get(), a.group.get());
  ComPtr<IUnknown> none;
  // An unknown name and a null name give the same code. The next two calls do name an existing
  // group, so they fail for the missing out pointer and for an interface that groups do not have.
  EXPECT_EQ(s->GetGroupByName(u"ALPHA", IID_IUnknown, none.put()), E_INVALIDARG);
  EXPECT_EQ(s->GetGroupByName(nullptr, IID_IUnknown, none.put()), E_INVALIDARG);
  EXPECT_EQ(s->GetGroupByName(u"Alpha", IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(s->GetGroupByName(u"Alpha", IID_IOPCServer, none.put()), E_NOINTERFACE);
  EXPECT_FALSE(none);

  // SetName: the same rules, against the other groups of the server.
  EXPECT_EQ(a.group->SetName(u"alpha"), OPC_E_DUPLICATENAME);
  // A group's own name is no duplicate, because only the other groups are compared.
  EXPECT_EQ(a.group->SetName(u"Alpha"), S_OK);
  EXPECT_EQ(a.group->SetName(u"Beta"), S_OK);
  EXPECT_EQ(NameOf(a.group.get()), u"Beta");
  // The rename to Beta released Alpha, so a new group can take it.
  EXPECT_EQ(Add(s.get(), u"Alpha").hr, S_OK);
  EXPECT_EQ(a.group->SetName(nullptr), E_POINTER);
}

TEST_F(ServerTest, RemovedHandlesStayInvalid) {
  ComPtr<COPCServerBase> s = NewServer();
  Added a = Add(s.get(), u"a"), b = Add(s.get(), u"b");
  EXPECT_NE(a.handle, 0u);
  EXPECT_NE(a.handle, b.handle);
  OPCHANDLE state = 0;
  EXPECT_EQ(
      a.group->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &state),
      S_OK);
  EXPECT_EQ(state, a.handle);

  // Zero is refused as a handle, which is why AddGroup must not give it out.
  EXPECT_EQ(s->RemoveGroup(0, FALSE), E_INVALIDARG);
  EXPECT_EQ(s->RemoveGroup(a.handle, FALSE), S_OK);  // the client still holds it
  EXPECT_EQ(s->RemoveGroup(a.handle, FALSE), E_INVALIDARG);
  // The removed group lives on for its client, failing every call.
  DWORD rate = 0, revised = 0;
  EXPECT_EQ(a.group->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_FAIL);
  EXPECT_EQ(a.group->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_FAIL);
  // The missing revised pointer is reported before the removal is: the same call with that pointer
  // gives E_FAIL.
  EXPECT_EQ(a.group->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_POINTER);
  EXPECT_EQ(a.group->SetName(u"z"), E_FAIL);
  ComPtr<IUnknown> clone;
  EXPECT_EQ(a.group->CloneGroup(u"c", IID_IUnknown, clone.put()), E_FAIL);

  // New groups get new handles: none of them is the removed one.
  for (int i = 0; i < 20; ++i) {
    Added n = Add(s.get(), u"");
    ASSERT_EQ(n.hr, S_OK);
    EXPECT_NE(n.handle, a.handle);
    // n.group is still held here, so forced removal succeeds with a client reference outstanding,
    // just as the unforced one did above.
    EXPECT_EQ(s->RemoveGroup(n.handle, TRUE), S_OK);
  }
  EXPECT_EQ(s->RemoveGroup(b.handle, TRUE), S_OK);
  // Force does not take the object away from its client either: the pointer stays usable and the
  // call fails in an orderly way.
  EXPECT_EQ(b.group->SetName(u"y"), E_FAIL);
}

TEST_F(ServerTest, AddGroupWhoseInterfaceIsRefusedLeavesNothing) {
  ComPtr<COPCServerBase> s = NewServer();
  // Starting at 77 makes the zeros below meaningful: AddGroup must clear both values when it
  // fails, not merely leave them alone.
  OPCHANDLE h = 77;
  DWORD revised = 77;
  ComPtr<IUnknown> out;
  EXPECT_EQ(
      s->AddGroup(u"g", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised, IID_IOPCServer, out.put()),
      E_NOINTERFACE);
  EXPECT_FALSE(out);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(revised, 0u);
  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 0u);
  // The vendor string is a block of its own. It goes first, because its pointer is stored in the
  // structure.
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  // The group is gone (the module count is checked at the end) and its name is free.
  EXPECT_EQ(Add(s.get(), u"g").hr, S_OK);
  EXPECT_EQ(
      s->AddGroup(u"h", TRUE, 100, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, nullptr),
      E_POINTER);
}

TEST_F(ServerTest, StatusCountsGroupsAndTheLastUpdate) {
  ComPtr<COPCServerBase> s = NewServer();
  Added a = Add(s.get(), u"a"), b = Add(s.get(), u"b");
  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 2u);
  EXPECT_EQ(st->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(st->wMajorVersion, 2);
  EXPECT_EQ(st->wMinorVersion, 10);
  EXPECT_EQ(st->wBuildNumber, 0);
  EXPECT_EQ(st->dwBandWidth, 0u);
  // Zero means that no update has happened yet; adding groups does not count as one.
  EXPECT_EQ(FileTimeToU64(st->ftLastUpdateTime), 0u);
  EXPECT_EQ(FileTimeToU64(st->ftStartTime), FileTimeToU64(g_serverStartTime));
  // Not strictly greater, because the clock may not have advanced since the start time was taken.
  EXPECT_GE(FileTimeToU64(st->ftCurrentTime), FileTimeToU64(g_serverStartTime));
  EXPECT_EQ(Take(st->szVendorInfo), u"(QUOVIN) QUOVIN_VTA DA Server.");
  CoTaskMemFree(st);
  EXPECT_EQ(s->GetStatus(nullptr), E_POINTER);

  s->TouchLastUpdateTime();
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_NE(FileTimeToU64(st->ftLastUpdateTime), 0u);
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
}

TEST_F(ServerTest, ErrorTextsAndLocales) {
  // The last three rows have no text of their own. They get the fallback text, and that includes
  // S_OK, which is not an error.
  const struct {
    HRESULT code;
    const char16_t *text;
  } cases[] = {
      {OPC_E_INVALIDHANDLE, u"Invalid Server Handle."},
      {OPC_E_BADTYPE, u"Server cannot convert data to the requested type."},
      {OPC_E_PUBLIC, u"Illegal operation on a Public Group."},
      {OPC_E_BADRIGHTS, u"Access Rights do not allow this operation."},
      {OPC_E_UNKNOWNITEMID, u"This ItemID is not known."},
      {OPC_E_INVALIDITEMID, u"This ItemID is not valid."},
      {OPC_E_INVALIDFILTER, u"The filter string is not valid."},
      {OPC_E_UNKNOWNPATH, u"The Item's access path is not known."},
      {OPC_E_RANGE, u"The value is out of range."},
      {OPC_E_DUPLICATENAME, u"Duplicate group name is not allowed."},
      {OPC_S_UNSUPPORTEDRATE, u"The requested data rate is not supported."},
      {OPC_S_CLAMP, u"The value was written but its output was clamped."},
      {OPC_S_INUSE, u"Illegal operation while the object is in use."},
      {OPC_E_INVALIDCONFIGFILE, u"The configuration file is an invalid format."},
      {OPC_E_NOTFOUND, u"The object could not be found."},
      {E_FAIL, u"Unknown error."},
      {S_OK, u"Unknown error."},
      {OPC_E_INVALID_PID, u"Unknown error."},
  };
  ComPtr<COPCServerBase> s = NewServer();
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(s.As(&common), S_OK);
  for (auto &c : cases) {
    LPWSTR text = nullptr;
    // The lookup ignores the locale: 0x0407 gives the English text and S_OK, though SetLocaleID
    // refuses that same locale below.
    EXPECT_EQ(s->GetErrorString(c.code, 0x0407, &text), S_OK);
    EXPECT_EQ(Take(text), c.text) << std::hex << c.code;
    EXPECT_EQ(common->GetErrorString(c.code, &text), S_OK);
    EXPECT_EQ(Take(text), c.text) << std::hex << c.code;
  }
  EXPECT_EQ(s->GetErrorString(E_FAIL, 0x409, nullptr), E_POINTER);

  LCID lcid = 0;
  EXPECT_EQ(common->SetLocaleID(0x0407), E_INVALIDARG);
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  // A refused locale leaves the setting as it was, here the value a new server starts with.
  EXPECT_EQ(lcid, 0x0800u);
  EXPECT_EQ(common->SetLocaleID(0x0409), S_OK);
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0x0409u);
  EXPECT_EQ(common->GetLocaleID(nullptr), E_POINTER);
  DWORD count = 0;
  LCID *ids = nullptr;
  ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &ids), S_OK);
  // The single locale listed is the one SetLocaleID accepted above. The array is task memory owned
  // by the caller.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 0x0409u);
  CoTaskMemFree(ids);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(&count, nullptr), E_POINTER);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(nullptr, &ids), E_POINTER);
  EXPECT_EQ(common->SetClientName(u"gateway"), S_OK);
  EXPECT_EQ(common->SetClientName(nullptr), E_POINTER);
}

TEST_F(ServerTest, InterfacesServedAndRefused) {
  ComPtr<COPCServerBase> s = NewServer();
  const IID served[] = {IID_IOPCServer,
                        IID_IOPCCommon,
                        IID_IOPCBrowseServerAddressSpace,
                        IID_IOPCItemProperties,
                        IID_IConnectionPointContainer,
                        IID_IUnknown};
  ComPtr<IUnknown> identity;
  ASSERT_EQ(s->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
  for (const IID &iid : served) {
    ComPtr<IUnknown> p, id;
    ASSERT_EQ(s->QueryInterface(iid, p.put_void()), S_OK);
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, id.put_void()), S_OK);
    // COM identity: asking for IUnknown through any interface of an object must give the same
    // pointer, as clients compare these to tell objects apart.
    EXPECT_EQ(id.get(), identity.get());
  }
  ComPtr<IUnknown> no;
  EXPECT_EQ(s->QueryInterface(IID_IOPCServerPublicGroups, no.put_void()), E_NOINTERFACE);
  EXPECT_EQ(s->QueryInterface(IID_IOPCGroupStateMgt, no.put_void()), E_NOINTERFACE);
  EXPECT_EQ(s->QueryInterface(IID_IDataObject, no.put_void()), E_NOINTERFACE);
}

TEST_F(ServerTest, GroupEnumerationIsNotOffered) {
  ComPtr<COPCServerBase> s = NewServer();
  Add(s.get(), u"one");
  const struct {
    OPCENUMSCOPE scope;
    IID iid;
  } cases[] = {{OPC_ENUM_ALL, IID_IEnumString},
               {OPC_ENUM_PRIVATE_CONNECTIONS, IID_IEnumUnknown},
               {OPC_ENUM_PUBLIC, IID_IEnumString},
               {OPCENUMSCOPE(9), IID_IOPCServer}};
  for (const auto &c : cases) {
    // The value 1 cannot be a real object, so finding null afterwards proves the method cleared
    // it. A plain pointer is used because a ComPtr would try to release it.
    IUnknown *e = reinterpret_cast<IUnknown *>(1);
    EXPECT_EQ(s->CreateGroupEnumerator(c.scope, c.iid, &e), E_NOTIMPL);
    EXPECT_EQ(e, nullptr);
  }
  // With no out pointer the answer is still E_NOTIMPL, so the method has to test for null before
  // it clears anything.
  EXPECT_EQ(s->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, nullptr), E_NOTIMPL);
}

TEST_F(ServerTest, CloneGroupMakesAnInactiveCopyWithTheSameSettings) {
  ComPtr<COPCServerBase> s = NewServer();
  LONG bias = 90;
  FLOAT dead = 2.5f;
  ComPtr<IOPCGroupStateMgt> g;
  // The handle and the revised rate are optional: null for both still gives S_OK.
  ASSERT_EQ(s->AddGroup(u"orig", TRUE, 250, 42, &bias, &dead, 0x409, nullptr, nullptr,
                        IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(g.put())),
            S_OK);
  ComPtr<IOPCGroupStateMgt> c;
  ASSERT_EQ(g->CloneGroup(u"", IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(c.put())),
            S_OK);
  DWORD rate = 0, lcid = 0;
  // Starts as TRUE, the state of the original, so that FALSE can only come from the clone.
  BOOL active = TRUE;
  LONG cbias = 0;
  FLOAT cdead = 0;
  OPCHANDLE client = 0, server = 0;
  LPWSTR name = nullptr;
  ASSERT_EQ(c->GetState(&rate, &active, &name, &cbias, &cdead, &lcid, &client, &server), S_OK);
  // An empty clone name follows the rule of AddGroup. "orig" uses up no number, so the first
  // default name is free.
  EXPECT_EQ(Take(name), u"Group1");
  EXPECT_EQ(rate, 250u);
  EXPECT_EQ(active, FALSE);
  EXPECT_EQ(cbias, 90);
  EXPECT_EQ(cdead, 2.5f);
  EXPECT_EQ(lcid, 0x409u);
  // The client's handle is copied along with the settings.
  EXPECT_EQ(client, 42u);
  EXPECT_NE(server, 0u);
  EXPECT_EQ(g->CloneGroup(u"orig", IID_IUnknown, reinterpret_cast<LPUNKNOWN *>(c.put())),
            OPC_E_DUPLICATENAME);
}

TEST_F(ServerTest, GroupsOutliveTheirServerDisconnectedAndDead) {
  ComPtr<IOPCGroupStateMgt> kept;
  {
    ComPtr<COPCServerBase> s = NewServer();
    kept = Add(s.get(), u"kept").group;
    Add(s.get(), u"dropped");
    // A server enters the list on its own, and once only. The list holds no reference that keeps
    // it alive, since it is empty right after this block.
    EXPECT_EQ(std::count(g_serverList.begin(), g_serverList.end(), s.get()), 1);
  }
  EXPECT_TRUE(g_serverList.empty());
  ASSERT_TRUE(kept);
  DWORD rate = 0;
  EXPECT_EQ(kept->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_FAIL);
  EXPECT_EQ(kept->SetName(u"x"), E_FAIL);
  ComPtr<IUnknown> clone;
  EXPECT_EQ(kept->CloneGroup(u"c", IID_IUnknown, clone.put()), E_FAIL);
  kept.reset();  // the last reference frees it (the counts are checked at the end)
}

// A server whose groups take as long to start as the test wants.
class SlowServer : public COPCServerObject {
 public:
  using COPCServerObject::COPCServerObject;
  // mu guards both flags. cv carries signals both ways: inside tells the test that creation has
  // begun, and release lets creation go on.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;

 protected:
  HRESULT CreateGroup(const std::string &name, BOOL active, DWORD rate, OPCHANDLE client,
                      const LONG *bias, const FLOAT *dead, DWORD lcid,
                      ComPtr<COPCGroupBase> *out) override {
    // Only this name is held up, so other groups on the same server are created at full speed.
    if (name == "slow") {
      std::unique_lock<std::mutex> l(mu);
      inside = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return COPCServerObject::CreateGroup(name, active, rate, client, bias, dead, lcid, out);
  }
};

TEST_F(ServerTest, ASlowGroupStartStallsNeitherStatusNorOtherGroups) {
  // The plain pointer is kept to reach the flags, which the base class does not have. s holds the
  // reference that keeps the object alive.
  auto *slow = new SlowServer(&tree_.doc);
  ComPtr<COPCServerBase> s(slow);
  Added slowGroup{};
  std::thread t([&] { slowGroup = Add(s.get(), u"slow"); });
  {
    // Without this wait the checks below could run before the other thread has entered
    // CreateGroup, and would prove nothing.
    std::unique_lock<std::mutex> l(slow->mu);
    slow->cv.wait(l, [&] { return slow->inside; });
  }
  // While the group is being made: status, other groups and the name's reservation.
  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  // A group still being made is not counted, although its name is already reserved.
  EXPECT_EQ(st->dwGroupCount, 0u);
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  EXPECT_EQ(Add(s.get(), u"slow").hr, OPC_E_DUPLICATENAME);
  Added other = Add(s.get(), u"");
  EXPECT_EQ(other.hr, S_OK);
  // Renaming respects the reservation too, so it cannot take a name that a pending AddGroup is
  // about to use.
  EXPECT_EQ(other.group->SetName(u"slow"), OPC_E_DUPLICATENAME);
  {
    std::lock_guard<std::mutex> l(slow->mu);
    slow->release = true;
  }
  slow->cv.notify_all();
  // slowGroup is written by the other thread and may be read only after this join.
  t.join();
  EXPECT_EQ(slowGroup.hr, S_OK);
  EXPECT_EQ(NameOf(slowGroup.group.get()), u"slow");
}

// ---- the shutdown connection point

class ShutdownSink : public com::Object<ShutdownSink, IOPCShutdown> {
 public:
  enum Mode { kRecord, kFail, kThrow, kUnadviseSelf };
  explicit ShutdownSink(Mode mode) : mode_(mode) {}
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    // The reason is noted before the mode is acted on, so a sink that fails or throws still shows
    // that it was reached.
    reasons.push_back(reason ? reason : u"");
    if (mode_ == kFail) return E_FAIL;
    if (mode_ == kThrow) throw std::runtime_error("sink fault");
    // Calls back into the connection point from inside the broadcast, which therefore must not
    // hold a lock that Unadvise needs.
    if (mode_ == kUnadviseSelf) return point->Unadvise(cookie);
    return S_OK;
  }
  std::vector<std::u16string> reasons;
  // Not counted: the point holds its sinks while they are advised, and a counted pointer back
  // would form a cycle. The test keeps the point alive instead.
  IConnectionPoint *point = nullptr;
  DWORD cookie = 0;

 private:
  Mode mode_;
};

TEST_F(ServerTest, ShutdownReachesEverySinkWhateverTheOthersDo) {
  ComPtr<COPCServerBase> s = NewServer();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(s.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()), S_OK);
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, none.put()), CONNECT_E_NOCONNECTION);
  IID iid{};
  EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOPCShutdown);

  std::vector<ComPtr<ShutdownSink>> sinks;
  for (auto mode : {ShutdownSink::kThrow, ShutdownSink::kFail, ShutdownSink::kUnadviseSelf,
                    ShutdownSink::kRecord}) {
    auto sink = com::MakeObject<ShutdownSink>(mode);
    sink->point = cp.get();
    ASSERT_EQ(cp->Advise(sink->Identity(), &sink->cookie), S_OK);
    sinks.push_back(sink);
  }
  EXPECT_NE(sinks[0]->cookie, sinks[1]->cookie);
  // A sink that unadvises itself while it is called must not deadlock the broadcast.
  EXPECT_EQ(s->BroadcastShutdown("Exiting Server"), 2);
  // Of the four sinks, the self-removing one and the recording one return S_OK and make up the 2.
  // The throwing and the failing one are called, but not counted.
  for (auto &sink : sinks) EXPECT_EQ(sink->reasons, std::vector<std::u16string>{u"Exiting Server"});
  EXPECT_EQ(cp->Unadvise(sinks[2]->cookie), CONNECT_E_NOCONNECTION);  // it is gone
  EXPECT_EQ(cp->Unadvise(12345), CONNECT_E_NOCONNECTION);
  // A sink that threw is still connected: a fault during the broadcast does not drop it.
  EXPECT_EQ(cp->Unadvise(sinks[0]->cookie), S_OK);

  // A sink without IOPCShutdown cannot connect.
  auto wrong = com::MakeObject<com::ClassFactory>(nullptr);
  DWORD cookie = 0;
  EXPECT_EQ(cp->Advise(wrong->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
  // Both interfaces belong to the server's side and go first, so that the reset of s gives up the
  // last reference and the server really ends.
  cp.reset();
  cpc.reset();
  s.reset();  // releases the sinks still advised
  // The one reference left is that of the vector; anything higher would mean the server had kept a
  // sink.
  for (auto &sink : sinks) EXPECT_EQ(sink->RefCount(), 1u);
}

TEST_F(ServerTest, ServerListSnapshotsNeverReviveAServerBeingFreed) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread walker([&] {
    while (!stop) {
      for (auto &s : SnapshotServers()) {
        // The maker may drop its server between the snapshot and this call, so the snapshot itself
        // has to keep the server alive.
        s->BroadcastShutdown("walk");
        ++seen;
      }
    }
  });
  std::vector<std::thread> makers;
  // Four threads with 300 rounds each create and free 1200 servers, while the walker keeps copying
  // the list.
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // The server's only reference outside a snapshot ends with the round, so its destruction
        // keeps racing with the walker.
        ComPtr<COPCServerBase> s = NewServer();
        Add(s.get(), u"");
      }
    });
  for (auto &m : makers) m.join();
  // Set only after the makers are done, so the walker runs throughout their work. It is joined
  // before the list is checked, because a snapshot it still held could keep a server listed.
  stop = true;
  walker.join();
  EXPECT_TRUE(g_serverList.empty());
  EXPECT_TRUE(SnapshotServers().empty());
}

}  // namespace
