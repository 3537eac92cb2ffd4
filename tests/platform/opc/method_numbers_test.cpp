// Method numbers against the interfaces' vtables: each OPC method's number is its vtable place
// after the three IUnknown methods, and every stub knows exactly as many methods as its
// interface has (the next number is refused as an unknown method, the last one is not).
#include <gtest/gtest.h>

#include <cstring>

#include "com/ocidl.h"
#include "opc/data_callback.h"
#include "opc/opc_methods.h"
#include "platform/com/runtime/rpc_fixture.h"
#include "platform/opc/call_messages.h"

using com::ComPtr;
using namespace opc::wire;

namespace {

// The vtable slot of a virtual member function, read from its pointer-to-member as the Itanium
// C++ ABI lays it out (the ABI of every Linux compiler): 1 + the function's byte offset in the
// vtable.
template <class C, class F>
size_t Slot(F C::*pm) {
  // The copy below reads exactly two words, so the build must stop on any platform where a
  // pointer-to-member has another size.
  static_assert(sizeof(pm) == 2 * sizeof(uintptr_t));
  uintptr_t rep[2];
  // The bytes are copied because C++ has no cast from a pointer-to-member to an integer.
  std::memcpy(rep, &pm, sizeof rep);
  // A virtual member has the low bit of the first word set, while a non-virtual one would hold a
  // plain function address there. EXPECT is used since a fatal assertion can't return from a
  // function with a result, so after a failure the number returned means nothing.
  EXPECT_EQ(rep[0] & 1, 1u) << "not a virtual member";
  // With 8-byte pointers, the first virtual function has offset 0 and is stored as 1, which gives
  // slot 0. The fourth has offset 24 and is stored as 25, which gives (25 - 1) / 8 = slot 3.
  return (rep[0] - 1) / sizeof(void *);
}

// The method number a vtable slot carries on the wire.
template <class C, class F>
uint32_t NumberOf(F C::*pm) {
  // Slots 0 to 2 belong to IUnknown, so slot 3 becomes method 0 and slot 4 becomes method 1. For
  // IUnknown's own slots the unsigned subtraction wraps to a huge number, which the last check of
  // the first test relies on.
  return uint32_t(Slot(pm) - 3);
}

// Compares two independent sources, the numbers written in the wire enums and the order in which
// the interfaces declare their virtual functions. Moving a declaration or changing an enum value
// on one side alone breaks a row. No stub runs here; the stubs are probed by the next test.
TEST(MethodNumbers, EachOpcMethodNumberIsItsVtablePlace) {
  struct Row {
    const char *name;
    // The first value comes from the wire enum through Num, the second from the vtable through
    // NumberOf.
    uint32_t number, slotNumber;
  };
  using S = IOPCServerMethod;
  using C = IOPCCommonMethod;
  using B = IOPCBrowseServerAddressSpaceMethod;
  using P = IOPCItemPropertiesMethod;
  using G = IOPCGroupStateMgtMethod;
  using I = IOPCItemMgtMethod;
  using E = IEnumOPCItemAttributesMethod;
  using Y = IOPCSyncIOMethod;
  using A = IOPCAsyncIOMethod;
  using A2 = IOPCAsyncIO2Method;
  using D = IOPCDataCallbackMethod;
  // A method name that occurs in several interfaces carries a prefix, as in "sync Read" and
  // "async2 Read", because the name is what tells a failing row from the others. A new method
  // needs its own row; nothing here notices a missing one.
  const Row rows[] = {
      {"AddGroup", Num(S::kAddGroup), NumberOf(&IOPCServer::AddGroup)},
      {"GetErrorString", Num(S::kGetErrorString), NumberOf(&IOPCServer::GetErrorString)},
      {"GetGroupByName", Num(S::kGetGroupByName), NumberOf(&IOPCServer::GetGroupByName)},
      {"GetStatus", Num(S::kGetStatus), NumberOf(&IOPCServer::GetStatus)},
      {"RemoveGroup", Num(S::kRemoveGroup), NumberOf(&IOPCServer::RemoveGroup)},
      {"CreateGroupEnumerator", Num(S::kCreateGroupEnumerator),
       NumberOf(&IOPCServer::CreateGroupEnumerator)},
      {"SetLocaleID", Num(C::kSetLocaleID), NumberOf(&IOPCCommon::SetLocaleID)},
      {"GetLocaleID", Num(C::kGetLocaleID), NumberOf(&IOPCCommon::GetLocaleID)},
      {"QueryAvailableLocaleIDs", Num(C::kQueryAvailableLocaleIDs),
       NumberOf(&IOPCCommon::QueryAvailableLocaleIDs)},
      {"common GetErrorString", Num(C::kGetErrorString), NumberOf(&IOPCCommon::GetErrorString)},
      {"SetClientName", Num(C::kSetClientName), NumberOf(&IOPCCommon::SetClientName)},
      {"ShutdownRequest", Num(IOPCShutdownMethod::kShutdownRequest),
       NumberOf(&IOPCShutdown::ShutdownRequest)},
      {"QueryOrganization", Num(B::kQueryOrganization),
       NumberOf(&IOPCBrowseServerAddressSpace::QueryOrganization)},
      {"ChangeBrowsePosition", Num(B::kChangeBrowsePosition),
       NumberOf(&IOPCBrowseServerAddressSpace::ChangeBrowsePosition)},
      {"BrowseOPCItemIDs", Num(B::kBrowseOPCItemIDs),
       NumberOf(&IOPCBrowseServerAddressSpace::BrowseOPCItemIDs)},
      {"GetItemID", Num(B::kGetItemID), NumberOf(&IOPCBrowseServerAddressSpace::GetItemID)},
      {"BrowseAccessPaths", Num(B::kBrowseAccessPaths),
       NumberOf(&IOPCBrowseServerAddressSpace::BrowseAccessPaths)},
      {"QueryAvailableProperties", Num(P::kQueryAvailableProperties),
       NumberOf(&IOPCItemProperties::QueryAvailableProperties)},
      {"GetItemProperties", Num(P::kGetItemProperties),
       NumberOf(&IOPCItemProperties::GetItemProperties)},
      {"LookupItemIDs", Num(P::kLookupItemIDs), NumberOf(&IOPCItemProperties::LookupItemIDs)},
      {"GetState", Num(G::kGetState), NumberOf(&IOPCGroupStateMgt::GetState)},
      {"SetState", Num(G::kSetState), NumberOf(&IOPCGroupStateMgt::SetState)},
      {"SetName", Num(G::kSetName), NumberOf(&IOPCGroupStateMgt::SetName)},
      {"CloneGroup", Num(G::kCloneGroup), NumberOf(&IOPCGroupStateMgt::CloneGroup)},
      {"AddItems", Num(I::kAddItems), NumberOf(&IOPCItemMgt::AddItems)},
      {"ValidateItems", Num(I::kValidateItems), NumberOf(&IOPCItemMgt::ValidateItems)},
      {"RemoveItems", Num(I::kRemoveItems), NumberOf(&IOPCItemMgt::RemoveItems)},
      {"SetActiveState", Num(I::kSetActiveState), NumberOf(&IOPCItemMgt::SetActiveState)},
      {"SetClientHandles", Num(I::kSetClientHandles), NumberOf(&IOPCItemMgt::SetClientHandles)},
      {"SetDatatypes", Num(I::kSetDatatypes), NumberOf(&IOPCItemMgt::SetDatatypes)},
      {"CreateEnumerator", Num(I::kCreateEnumerator), NumberOf(&IOPCItemMgt::CreateEnumerator)},
      {"attributes Next", Num(E::kNext), NumberOf(&IEnumOPCItemAttributes::Next)},
      {"attributes Skip", Num(E::kSkip), NumberOf(&IEnumOPCItemAttributes::Skip)},
      {"attributes Reset", Num(E::kReset), NumberOf(&IEnumOPCItemAttributes::Reset)},
      {"attributes Clone", Num(E::kClone), NumberOf(&IEnumOPCItemAttributes::Clone)},
      {"sync Read", Num(Y::kRead), NumberOf(&IOPCSyncIO::Read)},
      {"sync Write", Num(Y::kWrite), NumberOf(&IOPCSyncIO::Write)},
      {"async Read", Num(A::kRead), NumberOf(&IOPCAsyncIO::Read)},
      {"async Write", Num(A::kWrite), NumberOf(&IOPCAsyncIO::Write)},
      {"Refresh", Num(A::kRefresh), NumberOf(&IOPCAsyncIO::Refresh)},
      {"Cancel", Num(A::kCancel), NumberOf(&IOPCAsyncIO::Cancel)},
      {"async2 Read", Num(A2::kRead), NumberOf(&IOPCAsyncIO2::Read)},
      {"async2 Write", Num(A2::kWrite), NumberOf(&IOPCAsyncIO2::Write)},
      {"Refresh2", Num(A2::kRefresh2), NumberOf(&IOPCAsyncIO2::Refresh2)},
      {"Cancel2", Num(A2::kCancel2), NumberOf(&IOPCAsyncIO2::Cancel2)},
      {"SetEnable", Num(A2::kSetEnable), NumberOf(&IOPCAsyncIO2::SetEnable)},
      {"GetEnable", Num(A2::kGetEnable), NumberOf(&IOPCAsyncIO2::GetEnable)},
      {"OnDataChange", Num(D::kOnDataChange), NumberOf(&IOPCDataCallback::OnDataChange)},
      {"OnReadComplete", Num(D::kOnReadComplete), NumberOf(&IOPCDataCallback::OnReadComplete)},
      {"OnWriteComplete", Num(D::kOnWriteComplete), NumberOf(&IOPCDataCallback::OnWriteComplete)},
      {"OnCancelComplete", Num(D::kOnCancelComplete),
       NumberOf(&IOPCDataCallback::OnCancelComplete)},
  };
  // A non-fatal check, so one run reports every row that disagrees.
  for (const Row &r : rows) EXPECT_EQ(r.number, r.slotNumber) << r.name;
  // QueryInterface sits in slot 0, so its number is 0 - 3, wrapped to 0xFFFFFFFD. If anything came
  // before IUnknown's methods, subtracting 3 would be the wrong base for the whole table above.
  EXPECT_EQ(NumberOf(&IOPCServer::QueryInterface), uint32_t(-3));  // the slots start at IUnknown
}

// Local objects for the interfaces the fake server has no object of.
struct Shutdown : com::Object<Shutdown, IOPCShutdown> {
  // The object has to exist as a dispatch target; what the method does with its reason is of no
  // interest to the test.
  HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }
};
// OnClose takes no arguments, so the probe with an empty argument list can really run it. The
// empty bodies make that harmless.
struct AdviseSink : com::Object<AdviseSink, IAdviseSink> {
  void OnDataChange(FORMATETC *, STGMEDIUM *) override {}
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IUnknown *) override {}
  void OnSave() override {}
  void OnClose() override {}
};
// Takes its method bodies from the sink class and adds none, serving as the target for the
// IOPCDataCallback row.
struct Callback : com::Object<Callback, opc::DataChangeSink> {};

// Collects one live object for each interface, then feeds hand-built requests straight to the
// dispatcher and looks at whether the status is RPC_E_INVALID_METHOD. The numbers tried lie around
// the end of each vtable, where a stub with one method too many or too few shows itself.
TEST(MethodNumbers, EveryStubKnowsExactlyTheMethodsOfItsVtable) {
  ComPtr<IClassFactory> factory(fakeopc::NewFactory(), false);
  ComPtr<IOPCServer> server;
  // The setup uses fatal assertions because each object is obtained through an earlier one: the
  // group from the server, the items and the container from the group, the connection enumerator
  // from the connection point.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IOPCServer, server.put_void()), S_OK);
  rpctest::GroupWithItems g = rpctest::MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  // These stay plain IUnknown pointers because that is what the creating calls return. The
  // interface a request is meant for is named by the IID in its row.
  ComPtr<IUnknown> strings, unknowns, attributes;
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, strings.put()), S_OK);
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, unknowns.put()), S_OK);
  ComPtr<IOPCItemMgt> items;
  ASSERT_EQ(g.group.As(&items), S_OK);
  ASSERT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, attributes.put()), S_OK);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(g.group.As(&container), S_OK);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  // The rows below keep raw pointers, so these locals must hold the objects until the loop has
  // ended.
  auto shutdown = com::MakeObject<Shutdown>();
  auto sink = com::MakeObject<AdviseSink>();
  auto callback = com::MakeObject<Callback>();

  struct Row {
    const char *name;
    const IID *iid;
    // Borrowed from the smart pointers above; the row holds no reference.
    IUnknown *object;
    // Slot of the interface's last method, still counting IUnknown's three.
    size_t lastSlot;
    uint32_t enumCount;  // kMethodCount of the interface's enum (0: none in a header)
  };
  // The server and the group each appear in several rows, since one object implements several
  // interfaces. When an interface grows, its row must name the new last method, or the number that
  // was formerly the first unknown one will be accepted and the row fails.
  const Row rows[] = {
      {"IClassFactory", &IID_IClassFactory, factory.get(), Slot(&IClassFactory::LockServer), 0},
      {"IEnumString", &IID_IEnumString, strings.get(), Slot(&IEnumString::Clone), 0},
      {"IEnumUnknown", &IID_IEnumUnknown, unknowns.get(), Slot(&IEnumUnknown::Clone), 0},
      {"IEnumConnectionPoints", &IID_IEnumConnectionPoints, points.get(),
       Slot(&IEnumConnectionPoints::Clone), 0},
      {"IEnumConnections", &IID_IEnumConnections, connections.get(), Slot(&IEnumConnections::Clone),
       0},
      {"IConnectionPointContainer", &IID_IConnectionPointContainer, container.get(),
       Slot(&IConnectionPointContainer::FindConnectionPoint), 0},
      {"IConnectionPoint", &IID_IConnectionPoint, point.get(),
       Slot(&IConnectionPoint::EnumConnections), 0},
      {"IDataObject", &IID_IDataObject, g.group.get(), Slot(&IDataObject::EnumDAdvise), 0},
      {"IAdviseSink", &IID_IAdviseSink, sink.get(), Slot(&IAdviseSink::OnClose), 0},
      {"IOPCServer", &IID_IOPCServer, server.get(), Slot(&IOPCServer::CreateGroupEnumerator),
       kMethodCount<IOPCServerMethod>},
      {"IOPCCommon", &IID_IOPCCommon, server.get(), Slot(&IOPCCommon::SetClientName),
       kMethodCount<IOPCCommonMethod>},
      {"IOPCShutdown", &IID_IOPCShutdown, shutdown.get(), Slot(&IOPCShutdown::ShutdownRequest),
       kMethodCount<IOPCShutdownMethod>},
      {"IOPCBrowseServerAddressSpace", &IID_IOPCBrowseServerAddressSpace, server.get(),
       Slot(&IOPCBrowseServerAddressSpace::BrowseAccessPaths),
       kMethodCount<IOPCBrowseServerAddressSpaceMethod>},
      {"IOPCItemProperties", &IID_IOPCItemProperties, server.get(),
       Slot(&IOPCItemProperties::LookupItemIDs), kMethodCount<IOPCItemPropertiesMethod>},
      {"IOPCGroupStateMgt", &IID_IOPCGroupStateMgt, g.group.get(),
       Slot(&IOPCGroupStateMgt::CloneGroup), kMethodCount<IOPCGroupStateMgtMethod>},
      {"IOPCItemMgt", &IID_IOPCItemMgt, g.group.get(), Slot(&IOPCItemMgt::CreateEnumerator),
       kMethodCount<IOPCItemMgtMethod>},
      {"IEnumOPCItemAttributes", &IID_IEnumOPCItemAttributes, attributes.get(),
       Slot(&IEnumOPCItemAttributes::Clone), kMethodCount<IEnumOPCItemAttributesMethod>},
      {"IOPCSyncIO", &IID_IOPCSyncIO, g.group.get(), Slot(&IOPCSyncIO::Write),
       kMethodCount<IOPCSyncIOMethod>},
      {"IOPCAsyncIO", &IID_IOPCAsyncIO, g.group.get(), Slot(&IOPCAsyncIO::Cancel),
       kMethodCount<IOPCAsyncIOMethod>},
      {"IOPCAsyncIO2", &IID_IOPCAsyncIO2, g.group.get(), Slot(&IOPCAsyncIO2::GetEnable),
       kMethodCount<IOPCAsyncIO2Method>},
      {"IOPCDataCallback", &IID_IOPCDataCallback, callback.get(),
       Slot(&IOPCDataCallback::OnCancelComplete), kMethodCount<IOPCDataCallbackMethod>},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Without a registered marshaler the statuses below would say nothing about method numbers.
    ASSERT_TRUE(com::rpc::FindMarshaler(*r.iid));
    // The last slot is a zero-based index, so the count is lastSlot + 1 - 3. IOPCSyncIO ends with
    // Write in slot 4, which gives 2 methods, numbered 0 and 1.
    uint32_t count = uint32_t(r.lastSlot - 2);  // the methods after IUnknown's three
    // Zero marks an interface with no enum to compare, so its count is checked through the stub
    // alone.
    if (r.enumCount) {
      EXPECT_EQ(r.enumCount, count);
    }
    // Tries the last known number, the two after it and the largest 32-bit value, which would slip
    // through a signed bounds check as -1. Every row's last slot is at least 3, so count is at
    // least 1 and count - 1 does not wrap. For IOPCShutdown the numbers are 0, 1, 2 and
    // 0xFFFFFFFF.
    for (uint32_t method : {count - 1, count, count + 1, 0xFFFFFFFFu}) {
      // An empty argument list: the last method is refused for its data (or runs when it takes
      // none), never as a method the stub does not know.
      auto w = rpctest::Head(*r.iid, method);
      HRESULT hr = com::rpc::DispatchCallForTest(r.object, w.buffer().data(), w.buffer().size());
      // Compares two truth values: the unknown-method status must appear exactly when the number
      // is out of range. For the last method any other status passes, whether success or failure.
      EXPECT_EQ(hr == com::rpc::RPC_E_INVALID_METHOD, method >= count) << "method " << method;
    }
  }
}

}  // namespace
