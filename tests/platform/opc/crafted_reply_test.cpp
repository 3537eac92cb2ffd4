// What the proxies of interface-returning methods take from a server that does not keep to the
// wire: each method is answered, from another process, with a crafted reply (a null object with
// success, a reference followed by stray bytes, a failure) and must hand the caller either a
// live object with a success code or nothing, giving back every reference it was sent.
#include <functional>

#include "opc/opc_methods.h"
#include "peers/opc/crafted_reply.h"
#include "platform/com/runtime/rpc_fixture.h"

using com::ComPtr;
using namespace rpctest;
using craftedreply::Ref;
using craftedreply::Script;

namespace {

class CraftedReplyTest : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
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
    common.reset();
    server.reset();
    RpcFixture::TearDown();
  }

  void Arm(const Script &s) { ASSERT_EQ(common->SetClientName(Command(s).c_str()), S_OK); }

  // Probe objects alive in the server (-1 when the query failed).
  long Probes() {
    LPWSTR text = nullptr;
    if (FAILED(common->GetErrorString(craftedreply::kProbeCountQuery, &text)) || !text) return -1;
    long n = std::atol(com::Utf16ToUtf8(text).c_str());
    CoTaskMemFree(text);
    return n;
  }

  ComPtr<IOPCServer> server;
  ComPtr<IOPCCommon> common;
};

// The objects whose methods are called: made through the real stubs before any reply is armed.
struct Targets {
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
};

struct Row {
  const char *name;
  const IID *iid;
  uint32_t method;
  uint32_t prefix;    // out arguments before the reference in the reply
  const IID *refIid;  // the interface the proxy asks the reference for
  bool emptyWithSFalse;
  std::function<HRESULT(Targets &, IUnknown **)> call;
};

std::vector<Row> Rows() {
  using namespace opc::wire;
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
         OPCHANDLE h = 0;
         DWORD revised = 0;
         return t.server->AddGroup(u"crafted", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised,
                                   IID_IOPCGroupStateMgt, out);
       }},
      {"IOPCServer::GetGroupByName", &IID_IOPCServer, Num(IOPCServerMethod::kGetGroupByName), 0,
       &IID_IOPCGroupStateMgt, false,
       [](Targets &t, IUnknown **out) {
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

TEST_F(CraftedReplyTest, InterfaceRepliesGiveALiveObjectOrNothing) {
  Targets t;
  ASSERT_EQ(CoGetClassObject(craftedreply::CLSID_CraftedReplyServer, CLSCTX_LOCAL_SERVER, nullptr,
                             IID_IClassFactory, t.factory.put_void()),
            S_OK);
  t.server = server;
  ASSERT_EQ(server.As(&t.browse), S_OK);
  ASSERT_EQ(t.browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, t.strings.put()), S_OK);
  t.group = MakeGroup(server.get());
  ASSERT_TRUE(t.group.group);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, unk.put()), S_OK);
  ASSERT_EQ(unk.As(&t.groups), S_OK);
  ASSERT_EQ(t.group.group.As(&t.items), S_OK);
  ASSERT_EQ(t.items->CreateEnumerator(IID_IEnumOPCItemAttributes, unk.put()), S_OK);
  ASSERT_EQ(unk.As(&t.attributes), S_OK);
  ASSERT_EQ(t.group.group.As(&t.container), S_OK);
  ASSERT_EQ(t.container->FindConnectionPoint(IID_IOPCDataCallback, t.point.put()), S_OK);
  ASSERT_EQ(t.group.group.As(&t.data), S_OK);
  ASSERT_EQ(Probes(), 0);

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
      s.prefix = row.prefix;
      s.ref = c.ref;
      s.refIid = *row.refIid;
      s.trailing = c.trailing;
      Arm(s);
      IUnknown *out = reinterpret_cast<IUnknown *>(uintptr_t(0x1));  // must be overwritten
      HRESULT hr = row.call(t, &out);
      bool wellFormed = c.trailing == 0 && c.ref != Ref::kNone;
      if (FAILED(c.hr)) {
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(out, nullptr);
      } else if (wellFormed && c.ref == Ref::kProbe) {
        EXPECT_EQ(hr, c.hr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Probes(), 1);
        out->Release();
      } else if (wellFormed && c.hr == S_FALSE && row.emptyWithSFalse) {
        EXPECT_EQ(hr, S_FALSE);  // "nothing to enumerate" may come without an enumerator
        EXPECT_EQ(out, nullptr);
      } else {
        EXPECT_EQ(hr, RPC_E_INVALID_DATA);
        EXPECT_EQ(out, nullptr);
        if (out && out != reinterpret_cast<IUnknown *>(uintptr_t(0x1))) out->Release();
      }
      // Whatever the reply brought has been given back to the server.
      EXPECT_TRUE(Eventually([&] { return Probes() == 0; })) << Probes() << " probes alive";
    }
  }
}

}  // namespace
