// What the proxies take from a server that does not keep to the wire: methods are answered, from
// another process, with crafted replies (a null object or a missing block with success, a count
// that disagrees with S_OK, stray bytes after the out arguments, a failure). The caller gets
// either what a success promises or an error with nothing to free, and every reference and block
// the reply brought is given back.
#include <functional>

#include "opc/opc_methods.h"
#include "peers/opc/crafted_reply.h"
#include "platform/com/runtime/rpc_fixture.h"

using com::ComPtr;
using namespace rpctest;
using craftedreply::Ref;
using craftedreply::Script;

namespace {

// The objects whose methods are called: made through the real stubs before any reply is armed.
struct Targets {
  // A test keeps its Targets as a local, so these references go when the test body ends, before
  // TearDown drops the fixture's own server and common.
  ComPtr<IClassFactory> factory;
  ComPtr<IOPCServer> server;
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  ComPtr<IEnumString> strings;
  ComPtr<IEnumUnknown> groups;
  GroupWithItems group;
  ComPtr<IOPCItemMgt> items;
  ComPtr<IEnumOPCItemAttributes> attributes;
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  ComPtr<IDataObject> data;
  ComPtr<IOPCCommon> common;
  ComPtr<IOPCItemProperties> properties;
  ComPtr<IOPCSyncIO> sync;
  ComPtr<IOPCAsyncIO> async;
  ComPtr<IOPCAsyncIO2> async2;
};

// Runs the scripted server as a process of its own and steers it through ordinary IOPCCommon
// calls: SetClientName carries a script to it, and GetErrorString with a special code brings back
// its number of live probes. No extra channel is needed, but common has to stay connected for the
// whole test.
class CraftedReplyTest : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // The class has to be registered with the path of its executable before the CoCreateInstance
    // below can find and start it.
    ASSERT_TRUE(reg::WriteString(
        HKEY_CLASSES_ROOT,
        "CLSID\\" + com::GuidToString(craftedreply::CLSID_CraftedReplyServer) + "\\LocalServer32",
        "", COM_CRAFTED_SERVER));
    ASSERT_EQ(CoCreateInstance(craftedreply::CLSID_CraftedReplyServer, nullptr, 0x17,
                               IID_IOPCServer, server.put_void()),
              S_OK);
    ASSERT_EQ(server.As(&common), S_OK);
  }
  void TearDown() override {
    // The proxies are released first, while what the base fixture set up is still in place.
    common.reset();
    server.reset();
    RpcFixture::TearDown();
  }

  // The script travels as text in the client name. It should be armed directly before the call it
  // is meant for, after the targets have been made through the real stubs.
  void Arm(const Script &s) { ASSERT_EQ(common->SetClientName(Command(s).c_str()), S_OK); }

  // Probe objects alive in the server (-1 when the query failed).
  long Probes() {
    // The server answers the special code with the count as decimal text. The text is a task
    // memory block owned by the caller, and it is freed here so that the query does not disturb
    // the block counts the tests compare. A failed query gives -1, which can match neither of the
    // expected counts, 0 and 1.
    LPWSTR text = nullptr;
    if (FAILED(common->GetErrorString(craftedreply::kProbeCountQuery, &text)) || !text) return -1;
    long n = std::atol(com::Utf16ToUtf8(text).c_str());
    CoTaskMemFree(text);
    return n;
  }

  // Makes every object whose methods the tests call, through the real stubs.
  void MakeTargets(Targets *t) {
    // The order matters: browse is needed for the strings, the group for its enumerator and for
    // the item interfaces, and the items for theirs. Each assertion leaves only this function, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(CoGetClassObject(craftedreply::CLSID_CraftedReplyServer, CLSCTX_LOCAL_SERVER, nullptr,
                               IID_IClassFactory, t->factory.put_void()),
              S_OK);
    t->server = server;
    ASSERT_EQ(server.As(&t->browse), S_OK);
    ASSERT_EQ(t->browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, t->strings.put()), S_OK);
    t->group = MakeGroup(server.get());
    ASSERT_TRUE(t->group.group);
    ComPtr<IUnknown> unk;
    // The group has to exist by now: an enumeration with nothing in it may be answered with
    // S_FALSE and no object, while S_OK is required here.
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, unk.put()), S_OK);
    ASSERT_EQ(unk.As(&t->groups), S_OK);
    ASSERT_EQ(t->group.group.As(&t->items), S_OK);
    ASSERT_EQ(t->items->CreateEnumerator(IID_IEnumOPCItemAttributes, unk.put()), S_OK);
    ASSERT_EQ(unk.As(&t->attributes), S_OK);
    ASSERT_EQ(t->group.group.As(&t->container), S_OK);
    ASSERT_EQ(t->container->FindConnectionPoint(IID_IOPCDataCallback, t->point.put()), S_OK);
    ASSERT_EQ(t->group.group.As(&t->data), S_OK);
    t->common = common;
    ASSERT_EQ(server.As(&t->properties), S_OK);
    ASSERT_EQ(t->group.group.As(&t->sync), S_OK);
    ASSERT_EQ(t->group.group.As(&t->async), S_OK);
    ASSERT_EQ(t->group.group.As(&t->async2), S_OK);
    // None of the objects made above is a probe, so a probe counted later was brought by a crafted
    // reply.
    ASSERT_EQ(Probes(), 0);
  }

  ComPtr<IOPCServer> server;
  ComPtr<IOPCCommon> common;
};

// One method that returns an interface pointer: how to address it in a script, what its reply
// holds before the reference, and how to call it through the proxy. The script and the call must
// name the same method, or the crafted reply would not meet the call under test.
struct Row {
  const char *name;
  const IID *iid;
  uint32_t method;
  // AddGroup, for example, returns a group handle and a revised rate of four bytes each before its
  // object, so its prefix is 8; a method whose only out argument is the object has 0.
  uint32_t prefix;    // bytes of out arguments (zeros) before the reference in the reply
  const IID *refIid;  // the interface the proxy asks the reference for
  // True for the methods that may answer S_FALSE with a null enumerator when there is nothing to
  // list. For the others a null object is refused with S_FALSE just as with S_OK.
  bool emptyWithSFalse;
  std::function<HRESULT(Targets &, IUnknown **)> call;
};

std::vector<Row> Rows() {
  using namespace opc::wire;
  // Literal method indexes count from the first method after IUnknown, as in IDataObject, where
  // EnumFormatEtc is 5 and EnumDAdvise is 8. Each lambda casts the common IUnknown out pointer to
  // the type its method wants, which works because these interfaces derive from IUnknown singly
  // and share its address.
  return {
      {"IClassFactory::CreateInstance", &IID_IClassFactory, 0, 0, &IID_IOPCServer, false,
       [](Targets &t, IUnknown **out) {
         return t.factory->CreateInstance(nullptr, IID_IOPCServer, reinterpret_cast<void **>(out));
       }},
      {"IEnumString::Clone", &IID_IEnumString, 3, 0, &IID_IEnumString, false,
       [](Targets &t, IUnknown **out) {
         return t.strings->Clone(reinterpret_cast<IEnumString **>(out));
       }},
      {"IEnumUnknown::Clone", &IID_IEnumUnknown, 3, 0, &IID_IEnumUnknown, false,
       [](Targets &t, IUnknown **out) {
         return t.groups->Clone(reinterpret_cast<IEnumUnknown **>(out));
       }},
      {"IEnumOPCItemAttributes::Clone", &IID_IEnumOPCItemAttributes,
       Num(IEnumOPCItemAttributesMethod::kClone), 0, &IID_IEnumOPCItemAttributes, false,
       [](Targets &t, IUnknown **out) {
         return t.attributes->Clone(reinterpret_cast<IEnumOPCItemAttributes **>(out));
       }},
      {"IConnectionPointContainer::EnumConnectionPoints", &IID_IConnectionPointContainer, 0, 0,
       &IID_IEnumConnectionPoints, false,
       [](Targets &t, IUnknown **out) {
         return t.container->EnumConnectionPoints(reinterpret_cast<IEnumConnectionPoints **>(out));
       }},
      {"IConnectionPointContainer::FindConnectionPoint", &IID_IConnectionPointContainer, 1, 0,
       &IID_IConnectionPoint, false,
       [](Targets &t, IUnknown **out) {
         return t.container->FindConnectionPoint(IID_IOPCDataCallback,
                                                 reinterpret_cast<IConnectionPoint **>(out));
       }},
      {"IConnectionPoint::GetConnectionPointContainer", &IID_IConnectionPoint, 1, 0,
       &IID_IConnectionPointContainer, false,
       [](Targets &t, IUnknown **out) {
         return t.point->GetConnectionPointContainer(
             reinterpret_cast<IConnectionPointContainer **>(out));
       }},
      {"IConnectionPoint::EnumConnections", &IID_IConnectionPoint, 4, 0, &IID_IEnumConnections,
       false,
       [](Targets &t, IUnknown **out) {
         return t.point->EnumConnections(reinterpret_cast<IEnumConnections **>(out));
       }},
      {"IDataObject::EnumFormatEtc", &IID_IDataObject, 5, 0, &IID_IEnumFORMATETC, false,
       [](Targets &t, IUnknown **out) {
         return t.data->EnumFormatEtc(DATADIR_GET, reinterpret_cast<IEnumFORMATETC **>(out));
       }},
      {"IDataObject::EnumDAdvise", &IID_IDataObject, 8, 0, &IID_IEnumSTATDATA, false,
       [](Targets &t, IUnknown **out) {
         return t.data->EnumDAdvise(reinterpret_cast<IEnumSTATDATA **>(out));
       }},
      {"IOPCServer::AddGroup", &IID_IOPCServer, Num(IOPCServerMethod::kAddGroup), 8,
       &IID_IOPCGroupStateMgt, false,
       [](Targets &t, IUnknown **out) {
         // The handle and the rate are only places for the eight prefix bytes; the test looks at
         // the result and the object alone.
         OPCHANDLE h = 0;
         DWORD revised = 0;
         return t.server->AddGroup(u"crafted", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised,
                                   IID_IOPCGroupStateMgt, out);
       }},
      {"IOPCServer::GetGroupByName", &IID_IOPCServer, Num(IOPCServerMethod::kGetGroupByName), 0,
       &IID_IOPCGroupStateMgt, false,
       [](Targets &t, IUnknown **out) {
         // The name need not belong to a group, since the armed script supplies the reply.
         return t.server->GetGroupByName(u"Qorv", IID_IOPCGroupStateMgt, out);
       }},
      {"IOPCServer::CreateGroupEnumerator", &IID_IOPCServer,
       Num(IOPCServerMethod::kCreateGroupEnumerator), 0, &IID_IEnumUnknown, true,
       [](Targets &t, IUnknown **out) {
         return t.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, out);
       }},
      {"IOPCGroupStateMgt::CloneGroup", &IID_IOPCGroupStateMgt,
       Num(IOPCGroupStateMgtMethod::kCloneGroup), 0, &IID_IOPCGroupStateMgt, false,
       [](Targets &t, IUnknown **out) {
         return t.group.group->CloneGroup(u"copy", IID_IOPCGroupStateMgt, out);
       }},
      {"IOPCItemMgt::CreateEnumerator", &IID_IOPCItemMgt, Num(IOPCItemMgtMethod::kCreateEnumerator),
       0, &IID_IEnumOPCItemAttributes, true,
       [](Targets &t, IUnknown **out) {
         return t.items->CreateEnumerator(IID_IEnumOPCItemAttributes, out);
       }},
      {"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs", &IID_IOPCBrowseServerAddressSpace,
       Num(IOPCBrowseServerAddressSpaceMethod::kBrowseOPCItemIDs), 0, &IID_IEnumString, true,
       [](Targets &t, IUnknown **out) {
         return t.browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0,
                                           reinterpret_cast<IEnumString **>(out));
       }},
      {"IOPCBrowseServerAddressSpace::BrowseAccessPaths", &IID_IOPCBrowseServerAddressSpace,
       Num(IOPCBrowseServerAddressSpaceMethod::kBrowseAccessPaths), 0, &IID_IEnumString, true,
       [](Targets &t, IUnknown **out) {
         return t.browse->BrowseAccessPaths(u"Dev.Int", reinterpret_cast<IEnumString **>(out));
       }},
  };
}

// Runs each row against each case, so that the generic rule for returned interfaces is checked for
// every method listed. The expected outcome is worked out from the case and, for S_FALSE, from the
// row.
TEST_F(CraftedReplyTest, InterfaceRepliesGiveALiveObjectOrNothing) {
  Targets t;
  ASSERT_NO_FATAL_FAILURE(MakeTargets(&t));

  struct Case {
    const char *name;
    HRESULT hr;
    Ref ref;
    uint32_t trailing;
  };
  const Case cases[] = {
      {"a reference", S_OK, Ref::kProbe, 0},
      {"a reference and a stray byte", S_OK, Ref::kProbe, 1},
      {"a reference and stray bytes", S_OK, Ref::kProbe, 9},
      {"success without an object", S_OK, Ref::kNull, 0},
      {"S_FALSE without an object", S_FALSE, Ref::kNull, 0},
      {"success and no reference at all", S_OK, Ref::kNone, 0},
      {"a failure", E_FAIL, Ref::kNone, 0},
  };
  for (const Row &row : Rows()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(row.name) + " answered with " + c.name);
      Script s;
      s.iid = *row.iid;
      s.method = row.method;
      s.hr = c.hr;
      // The prefix is zeros of the size this method's other out arguments take, so that the
      // reference sits where the proxy looks for it.
      s.prefix.assign(row.prefix, 0);
      s.ref = c.ref;
      s.refIid = *row.refIid;
      s.trailing = c.trailing;
      Arm(s);
      // The value is no real object; it only shows whether the proxy wrote to the out pointer,
      // which a null start value could not show on the failing paths.
      IUnknown *out = reinterpret_cast<IUnknown *>(uintptr_t(0x1));  // must be overwritten
      HRESULT hr = row.call(t, &out);
      // Covers the layout of the reply only: a null reference still counts as well formed, and the
      // branches below decide whether it is allowed. The failure case carries no reference either,
      // so it has to be tested before this flag is used.
      bool wellFormed = c.trailing == 0 && c.ref != Ref::kNone;
      if (FAILED(c.hr)) {
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(out, nullptr);
      } else if (wellFormed && c.ref == Ref::kProbe) {
        // The caller must get the success code unchanged together with an object it can release.
        EXPECT_EQ(hr, c.hr);
        ASSERT_NE(out, nullptr);
        // Asked while out is still held: one live probe shows that the pointer really keeps an
        // object alive in the server. The Release below must then bring the count back to 0.
        EXPECT_EQ(Probes(), 1);
        out->Release();
      } else if (wellFormed && c.hr == S_FALSE && row.emptyWithSFalse) {
        // With S_FALSE and a null reference, CreateGroupEnumerator comes here, while
        // IEnumString::Clone, whose row has the flag false, goes to the branch below and must
        // report RPC_E_INVALID_DATA.
        EXPECT_EQ(hr, S_FALSE);  // "nothing to enumerate" may come without an enumerator
        EXPECT_EQ(out, nullptr);
      } else {
        // Takes the success codes that break their promise: S_OK with a null or absent reference,
        // stray bytes even after a good reference, and S_FALSE without an object where the row
        // does not allow it.
        EXPECT_EQ(hr, RPC_E_INVALID_DATA);
        EXPECT_EQ(out, nullptr);
        // Reached with a real object only if the expectation above has failed; releasing it keeps
        // that failure from spilling into the probe counts of later cases. The start value is left
        // out because it is not an object.
        if (out && out != reinterpret_cast<IUnknown *>(uintptr_t(0x1))) out->Release();
      }
      // Whatever the reply brought has been given back to the server.
      EXPECT_TRUE(Eventually([&] { return Probes() == 0; })) << Probes() << " probes alive";
    }
  }
}

// A success whose out blocks, texts or counts the caller would read through a null pointer or
// past what was sent: refused, with every element already decoded freed again.
TEST_F(CraftedReplyTest, SuccessesMissingWhatTheyPromiseAreRefused) {
  using namespace opc::wire;
  Targets t;
  ASSERT_NO_FATAL_FAILURE(MakeTargets(&t));
  // The handle, property id, value and item definition are single elements shared by the calls
  // below, most of which pass a count of 1 and so promise one result.
  OPCHANDLE h = t.group.items[0];
  DWORD pid = 1;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  OPCITEMDEF def{};
  def.szItemID = const_cast<WCHAR *>(u"Dev.Int");
  struct Case {
    const char *name;
    const IID *iid;
    uint32_t method;
    // Raw bytes with numbers in little-endian order, and one byte per optional block that says
    // whether it is there. {5, 0, 0, 0, 0} is thus the number 5 followed by an absent block.
    std::vector<uint8_t> prefix;  // the reply after its HRESULT (S_OK)
    Ref ref;                      // after the prefix (a probe as IUnknown)
    std::function<HRESULT()> call;
  };
  // The lambdas write to these through their captures, and the loop checks them after each call.
  // Out arguments of other types are locals of a lambda and are checked there.
  HRESULT *errs = nullptr;
  LPWSTR text = nullptr;
  const std::vector<uint8_t> absent = {0}, twoAbsent = {0, 0};
  const Case cases[] = {
      {"RemoveItems without its errors", &IID_IOPCItemMgt, Num(IOPCItemMgtMethod::kRemoveItems),
       absent, Ref::kNone, [&] { return t.items->RemoveItems(1, &h, &errs); }},
      {"SetActiveState without its errors", &IID_IOPCItemMgt,
       Num(IOPCItemMgtMethod::kSetActiveState), absent, Ref::kNone,
       [&] { return t.items->SetActiveState(1, &h, TRUE, &errs); }},
      {"AddItems without its results", &IID_IOPCItemMgt, Num(IOPCItemMgtMethod::kAddItems),
       twoAbsent, Ref::kNone,
       [&] {
         // Both blocks are absent although one item was added with S_OK; a caller would go on to
         // read the first result through a null pointer.
         OPCITEMRESULT *res = nullptr;
         HRESULT hr = t.items->AddItems(1, &def, &res, &errs);
         EXPECT_EQ(res, nullptr);
         return hr;
       }},
      {"sync Read without its values", &IID_IOPCSyncIO, Num(IOPCSyncIOMethod::kRead), twoAbsent,
       Ref::kNone,
       [&] {
         OPCITEMSTATE *st = nullptr;
         HRESULT hr = t.sync->Read(OPC_DS_CACHE, 1, &h, &st, &errs);
         EXPECT_EQ(st, nullptr);
         return hr;
       }},
      {"sync Write without its errors", &IID_IOPCSyncIO, Num(IOPCSyncIOMethod::kWrite), absent,
       Ref::kNone, [&] { return t.sync->Write(1, &h, &v, &errs); }},
      {"async Read without its errors",
       &IID_IOPCAsyncIO,
       Num(IOPCAsyncIOMethod::kRead),
       {5, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // The reply does bring a transaction id, 5, but a refused call must not hand out part of
         // its results, so the caller has to see 0.
         DWORD tid = 0;
         HRESULT hr = t.async->Read(1, OPC_DS_CACHE, 1, &h, &tid, &errs);
         EXPECT_EQ(tid, 0u);
         return hr;
       }},
      {"async2 Write without its errors",
       &IID_IOPCAsyncIO2,
       Num(IOPCAsyncIO2Method::kWrite),
       {5, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // As with the transaction id above, the cancel id 5 was decoded before the missing errors
         // were noticed and must be taken back.
         DWORD cancel = 0;
         HRESULT hr = t.async2->Write(1, &h, &v, 1, &cancel, &errs);
         EXPECT_EQ(cancel, 0u);
         return hr;
       }},
      {"GetItemProperties without its values", &IID_IOPCItemProperties,
       Num(IOPCItemPropertiesMethod::kGetItemProperties), twoAbsent, Ref::kNone,
       [&] {
         VARIANT *vals = nullptr;
         HRESULT hr = t.properties->GetItemProperties(const_cast<WCHAR *>(u"Dev.Int"), 1, &pid,
                                                      &vals, &errs);
         EXPECT_EQ(vals, nullptr);
         return hr;
       }},
      {"LookupItemIDs without its ids", &IID_IOPCItemProperties,
       Num(IOPCItemPropertiesMethod::kLookupItemIDs), twoAbsent, Ref::kNone,
       [&] {
         LPWSTR *ids = nullptr;
         HRESULT hr =
             t.properties->LookupItemIDs(const_cast<WCHAR *>(u"Dev.Int"), 1, &pid, &ids, &errs);
         EXPECT_EQ(ids, nullptr);
         return hr;
       }},
      {"QueryAvailableProperties: one property, no arrays",
       &IID_IOPCItemProperties,
       Num(IOPCItemPropertiesMethod::kQueryAvailableProperties),
       {1, 0, 0, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // The seven bytes are the count 1 and three absent arrays. The count starts at 7, so 0
         // afterwards shows that it was reset, neither left alone nor set to the 1 from the reply.
         DWORD n = 7, *ids = nullptr;
         LPWSTR *descs = nullptr;
         VARTYPE *vts = nullptr;
         HRESULT hr = t.properties->QueryAvailableProperties(const_cast<WCHAR *>(u"Dev.Int"), &n,
                                                             &ids, &descs, &vts);
         EXPECT_EQ(n, 0u);
         EXPECT_EQ(ids, nullptr);
         EXPECT_EQ(descs, nullptr);
         EXPECT_EQ(vts, nullptr);
         return hr;
       }},
      {"QueryAvailableLocaleIDs: two locales, no array",
       &IID_IOPCCommon,
       Num(IOPCCommonMethod::kQueryAvailableLocaleIDs),
       {2, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // Here the count says 2 while the array is absent; a caller trusting it would index a
         // null pointer twice.
         DWORD n = 7;
         LCID *ids = nullptr;
         HRESULT hr = t.common->QueryAvailableLocaleIDs(&n, &ids);
         EXPECT_EQ(n, 0u);
         EXPECT_EQ(ids, nullptr);
         return hr;
       }},
      {"GetStatus without a status", &IID_IOPCServer, Num(IOPCServerMethod::kGetStatus), absent,
       Ref::kNone,
       [&] {
         OPCSERVERSTATUS *st = nullptr;
         HRESULT hr = t.server->GetStatus(&st);
         EXPECT_EQ(st, nullptr);
         return hr;
       }},
      {"server GetErrorString without a text", &IID_IOPCServer,
       Num(IOPCServerMethod::kGetErrorString), absent, Ref::kNone,
       [&] { return t.server->GetErrorString(E_FAIL, 0x409, &text); }},
      {"common GetErrorString without a text", &IID_IOPCCommon,
       Num(IOPCCommonMethod::kGetErrorString), absent, Ref::kNone,
       [&] { return t.common->GetErrorString(E_FAIL, &text); }},
      {"GetItemID without a text", &IID_IOPCBrowseServerAddressSpace,
       Num(IOPCBrowseServerAddressSpaceMethod::kGetItemID), absent, Ref::kNone,
       [&] { return t.browse->GetItemID(const_cast<WCHAR *>(u"Dev.Int"), &text); }},
      {"GetState without a name",
       &IID_IOPCGroupStateMgt,
       Num(IOPCGroupStateMgtMethod::kGetState),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // Only the name is absent; the other zeros are the values of the seven numeric out
         // arguments, which are valid as they stand. The loop checks the name through text.
         DWORD rate = 0, lcid = 0;
         BOOL active = 0;
         LONG bias = 0;
         FLOAT dead = 0;
         OPCHANDLE hc = 0, hs = 0;
         return t.group.group->GetState(&rate, &active, &text, &bias, &dead, &lcid, &hc, &hs);
       }},
      {"item attributes: one fetched, no array",
       &IID_IEnumOPCItemAttributes,
       Num(IEnumOPCItemAttributesMethod::kNext),
       {1, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // The reply claims one fetched element but marks the array as absent, so both the array
         // and the count must come back empty.
         OPCITEMATTRIBUTES *a = nullptr;
         ULONG fetched = 7;
         HRESULT hr = t.attributes->Next(1, &a, &fetched);
         EXPECT_EQ(a, nullptr);
         EXPECT_EQ(fetched, 0u);
         return hr;
       }},
      {"item attributes: S_OK with none of one",
       &IID_IEnumOPCItemAttributes,
       Num(IEnumOPCItemAttributesMethod::kNext),
       {0, 0, 0, 0, 1, 0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // The array is present this time but has no elements, and the fetched count is 0. S_OK
         // from Next means that as many elements were delivered as were asked for, here one; fewer
         // would have to be S_FALSE.
         OPCITEMATTRIBUTES *a = nullptr;
         ULONG fetched = 7;
         HRESULT hr = t.attributes->Next(1, &a, &fetched);
         EXPECT_EQ(a, nullptr);
         EXPECT_EQ(fetched, 0u);
         return hr;
       }},
      {"strings: S_OK with none of one, no count asked",
       &IID_IEnumString,
       0,
       {0, 0, 0, 0},
       Ref::kNone,
       [&] {
         // With one element asked for, the count pointer may be null, and then the result code is
         // all that tells the caller whether the element is there. S_OK with none must therefore
         // be refused.
         LPWSTR one = reinterpret_cast<LPWSTR>(uintptr_t(0x1));
         HRESULT hr = t.strings->Next(1, &one, nullptr);
         return hr;
       }},
      {"unknowns: S_OK with one of two",
       &IID_IEnumUnknown,
       0,
       {1, 0, 0, 0},
       Ref::kProbe,
       [&] {
         // One reference was decoded before the shortfall against the two asked for is known. It
         // has to be released by the proxy, which the probe count in the loop confirms; the test
         // itself releases nothing.
         IUnknown *two[2] = {};
         ULONG fetched = 7;
         HRESULT hr = t.groups->Next(2, two, &fetched);
         EXPECT_EQ(fetched, 0u);
         return hr;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call and compared after it, so a block that was decoded and then forgotten
    // on the refusal shows as a difference.
    long blocks = com::TaskMemLiveBlocks();
    Script s;
    s.iid = *c.iid;
    s.method = c.method;
    s.hr = S_OK;
    s.prefix = c.prefix;
    s.ref = c.ref;
    // The reference is read as IUnknown, the type IEnumUnknown::Next delivers; only that case
    // brings a probe.
    s.refIid = IID_IUnknown;
    Arm(s);
    // Cleared for each case, since not every call writes both and a pointer left by an earlier
    // failure would be blamed on the next one.
    errs = nullptr;
    text = nullptr;
    EXPECT_EQ(c.call(), RPC_E_INVALID_DATA);
    EXPECT_EQ(errs, nullptr);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks);
    EXPECT_TRUE(Eventually([&] { return Probes() == 0; })) << Probes() << " probes alive";
  }
}

// Stray bytes after the out arguments of a real reply: refused, and what was decoded before
// them (a medium, a format's target device) freed.
TEST_F(CraftedReplyTest, StrayBytesAfterTheOutArgumentsAreRefused) {
  using namespace opc::wire;
  Targets t;
  ASSERT_NO_FATAL_FAILURE(MakeTargets(&t));
  // The sink for Advise; it is passed to the server as a real object, because these methods run in
  // earnest and only the end of their reply is altered.
  auto sink = com::MakeObject<DataSink>();
  UINT cf = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
  FORMATETC f{CLIPFORMAT(cf), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  // Gives DAdvise a sink to register; its notifications are ignored because only the reply to the
  // registration matters.
  struct Stream : com::Object<Stream, IAdviseSink> {
    void OnDataChange(FORMATETC *, STGMEDIUM *) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IUnknown *) override {}
    void OnSave() override {}
    void OnClose() override {}
  };
  auto stream = com::MakeObject<Stream>();
  struct Case {
    const char *name;
    const IID *iid;
    uint32_t method;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"GetConnectionInterface", &IID_IConnectionPoint, 0,
       [&] {
         // Starts as a valid id other than GUID_NULL, so finding GUID_NULL afterwards shows that
         // the out argument was cleared.
         IID iid = IID_IOPCServer;
         HRESULT hr = t.point->GetConnectionInterface(&iid);
         EXPECT_EQ(iid, GUID_NULL);
         return hr;
       }},
      {"Advise", &IID_IConnectionPoint, 2,
       [&] {
         // A connection cookie was in the reply ahead of the stray byte; the caller must see 0 and
         // not a cookie from a call that reports an error.
         DWORD cookie = 7;
         HRESULT hr = t.point->Advise(sink->Identity(), &cookie);
         EXPECT_EQ(cookie, 0u);
         return hr;
       }},
      {"GetData", &IID_IDataObject, 0,
       [&] {
         // The medium was complete when the stray byte was found. The null handle shows that the
         // caller got nothing to release, and the loop's global block count that the decoded
         // memory was freed.
         STGMEDIUM m{};
         HRESULT hr = t.data->GetData(&f, &m);
         EXPECT_EQ(m.hGlobal, nullptr);
         return hr;
       }},
      {"GetCanonicalFormatEtc", &IID_IDataObject, 3,
       [&] {
         FORMATETC o{};
         HRESULT hr = t.data->GetCanonicalFormatEtc(&f, &o);
         EXPECT_EQ(o.ptd, nullptr);
         return hr;
       }},
      {"DAdvise", &IID_IDataObject, 6,
       [&] {
         // Must become 0 just like the cookie of Advise, though this connection is made through
         // the data object.
         DWORD conn = 7;
         HRESULT hr = t.data->DAdvise(&f, 0, stream.get(), &conn);
         EXPECT_EQ(conn, 0u);
         return hr;
       }},
      {"GetStatus", &IID_IOPCServer, Num(IOPCServerMethod::kGetStatus),
       [&] {
         OPCSERVERSTATUS *st = nullptr;
         HRESULT hr = t.server->GetStatus(&st);
         EXPECT_EQ(st, nullptr);
         return hr;
       }},
      {"sync Read", &IID_IOPCSyncIO, Num(IOPCSyncIOMethod::kRead),
       [&] {
         // The count of 1 makes the call use only the first of the group's items. Values and
         // errors both arrive in full here, so both arrays have to be freed and nulled.
         OPCITEMSTATE *st = nullptr;
         HRESULT *errs = nullptr;
         HRESULT hr = t.sync->Read(OPC_DS_CACHE, 1, t.group.items, &st, &errs);
         EXPECT_EQ(st, nullptr);
         EXPECT_EQ(errs, nullptr);
         return hr;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    long blocks = com::TaskMemLiveBlocks();
    // Counted apart from task memory because the medium of GetData is an HGLOBAL, which the task
    // memory count would miss.
    long globals = com::GlobalLiveBlocks();
    Script s;
    s.iid = *c.iid;
    s.method = c.method;
    // The server's own reply is kept and one byte is added to it, so every out argument decodes
    // well and only the check for the end of the reply can refuse it.
    s.ref = Ref::kReal;
    s.trailing = 1;
    Arm(s);
    EXPECT_EQ(c.call(), RPC_E_INVALID_DATA);
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks);
    EXPECT_EQ(com::GlobalLiveBlocks(), globals);
  }
}

}  // namespace
