// The gateway's OPC client against the fake OPC server in its own process.
#include "core/opc_client.h"

#include <gtest/gtest.h>

#include "com/utf.h"
#include "platform/com/runtime/rpc_fixture.h"

namespace {

class GatewayOpcClientTest : public rpctest::RpcFixture {
 protected:
  // Asks the server for a refresh through the group's DA 2.0 interface: the fake delivers the
  // values to the data callback during the call.
  void Refresh(COpcGatewayClient &c) {
    com::ComPtr<IOPCAsyncIO2> io;
    ASSERT_EQ(c.Group()->QueryInterface(IID_IOPCAsyncIO2, io.put_void()), S_OK);
    DWORD cancel = 0;
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 9, &cancel), S_OK);
  }
};

TEST_F(GatewayOpcClientTest, AServerThatCannotBeMadeIsAFailureAndNotAConnection) {
  const CLSID nobody = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  COpcGatewayClient c(nobody, 300);
  EXPECT_TRUE(FAILED(c.ConnectServer()));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.AddItem("Dev.Int", nullptr), nullptr);
  COpcItemRecord r("Dev.Int", VT_I4);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 1;
  EXPECT_TRUE(FAILED(c.WriteItemValue(r, v)));
  c.Disconnect();  // harmless
}

TEST_F(GatewayOpcClientTest, BrowseAddUpdateWriteAndDisconnect) {
  // Another client keeps the server process running across the reconnection (a server that
  // ends with its last object could be caught exiting by the second connect).
  com::ComPtr<IOPCServer> keepAlive = NewServer();
  COpcGatewayClient c(fakeopc::CLSID_FakeOpcServer, 300);
  ASSERT_EQ(c.ConnectServer(), S_OK);
  EXPECT_TRUE(c.Connected());
  EXPECT_TRUE(c.UsesDataCallback());
  // Four names come in one batch that is also the last (S_FALSE): all are kept.
  EXPECT_EQ(c.BrowseItems(),
            (std::vector<std::string>{"Dev.Int", "Dev.Real", "Dev.Text", "Dev.Arr"}));
  EXPECT_EQ(c.BrowseItems().size(), 4u);  // a second browse holds the latest only

  DWORD access = 0;
  auto i4 = c.AddItem("Dev.Int", &access);
  ASSERT_TRUE(i4);
  EXPECT_EQ(i4->CanonicalType(), VT_I4);
  EXPECT_EQ(access, DWORD(OPC_READABLE | OPC_WRITEABLE));
  auto r8 = c.AddItem("Dev.Real", &access);
  ASSERT_TRUE(r8);
  HRESULT hr = S_OK;
  EXPECT_EQ(c.AddItem("Dev.Nothing", &access, &hr), nullptr);
  EXPECT_EQ(hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(c.Records().Size(), 2u);

  // Properties 1 and 5, asked for by id.
  COpcItemRecord listed("Dev.Real");
  access = 0;
  EXPECT_TRUE(c.ReadItemProperties(listed, &access));
  EXPECT_EQ(listed.CanonicalType(), VT_R8);
  EXPECT_EQ(access, DWORD(OPC_READABLE | OPC_WRITEABLE));
  COpcItemRecord unknown("Dev.Nothing", VT_I2);
  EXPECT_FALSE(c.ReadItemProperties(unknown, &access));
  EXPECT_EQ(unknown.CanonicalType(), VT_I2);

  // Values arrive through the callback, named by their client handles.
  Refresh(c);
  auto v = i4->Read();
  EXPECT_EQ(v.value.get().vt, VT_I4);
  EXPECT_EQ(v.value.get().lVal, 42);
  EXPECT_EQ(v.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(r8->Read().value.get().dblVal, 2.5);

  // Writes: taken, or the reason they were not.
  VARIANT w;
  VariantInit(&w);
  w.vt = VT_R8;
  w.dblVal = 7.0;
  EXPECT_EQ(c.WriteItemValue(*i4, w), S_OK);
  Refresh(c);
  EXPECT_EQ(i4->Read().value.get().lVal, 7);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"seven");
  EXPECT_TRUE(FAILED(c.WriteItemValue(*i4, text)));  // does not convert to the item's type
  VariantClear(&text);
  COpcItemRecord stale("Dev.Int", VT_I4);
  stale.SetServerHandle(0xDEAD);
  EXPECT_EQ(c.WriteItemValue(stale, w), OPC_E_INVALIDHANDLE);  // the item's own error

  c.Disconnect();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(i4->Read().quality, OPC_QUALITY_BAD);
  EXPECT_EQ(r8->Read().quality, OPC_QUALITY_BAD);
  EXPECT_EQ(c.Records().Size(), 0u);
  // A second connection browses and adds again.
  ASSERT_EQ(c.ConnectServer(), S_OK);
  EXPECT_EQ(c.BrowseItems().size(), 4u);
  EXPECT_TRUE(c.AddItem("Dev.Int", &access));
}

TEST_F(GatewayOpcClientTest, ListedItemsTakeTheirTypeFromTheProperties) {
  COpcGatewayClient c(fakeopc::CLSID_FakeOpcServer, 300);
  ASSERT_EQ(c.ConnectServer(), S_OK);
  auto r = c.AddListedItem("Dev.Real", "", VT_EMPTY);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CanonicalType(), VT_EMPTY);  // not from the add result
  DWORD access = 0;
  ASSERT_TRUE(c.ReadItemProperties(*r, &access));
  EXPECT_EQ(r->CanonicalType(), VT_R8);
  EXPECT_EQ(access, DWORD(OPC_READABLE | OPC_WRITEABLE));
  Refresh(c);  // the item is active again after its toggle, under its own handle
  EXPECT_EQ(r->Read().value.get().dblVal, 2.5);
  HRESULT hr = S_OK;
  EXPECT_EQ(c.AddListedItem("Dev.Nothing", "", VT_EMPTY, &hr), nullptr);
  EXPECT_EQ(hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(c.Records().Size(), 1u);
}

TEST_F(GatewayOpcClientTest, AShutdownRequestMarksEveryRecordBad) {
  COpcGatewayClient c(fakeopc::CLSID_FakeOpcServer, 300);
  ASSERT_EQ(c.ConnectServer(), S_OK);
  auto i4 = c.AddItem("Dev.Int", nullptr);
  ASSERT_TRUE(i4);
  Refresh(c);
  EXPECT_EQ(i4->Read().quality, OPC_QUALITY_GOOD);
  com::ComPtr<IOPCCommon> common;
  ASSERT_EQ(c.Server()->QueryInterface(IID_IOPCCommon, common.put_void()), S_OK);
  ASSERT_EQ(common->SetClientName(u"request-shutdown"), S_OK);
  // The notification is one-way: wait for it (hang guard only).
  ASSERT_TRUE(rpctest::Eventually([&] { return c.ShutdownRequested(); }));
  EXPECT_EQ(c.ShutdownReason(), u"Exiting Server");
  EXPECT_EQ(i4->Read().quality, OPC_QUALITY_BAD);
  EXPECT_EQ(i4->Read().value.get().lVal, 42);  // the last value is kept
}

TEST_F(GatewayOpcClientTest, AServerWithoutTheDataCallbackIsServedByTheStreams) {
  com::ComPtr<IOPCServer> other = NewServer();
  ASSERT_TRUE(other);
  com::ComPtr<IOPCCommon> common;
  ASSERT_EQ(other.As(&common), S_OK);
  ASSERT_EQ(common->SetClientName(u"refuse-data-callback"), S_OK);

  COpcGatewayClient c(fakeopc::CLSID_FakeOpcServer, 300);
  ASSERT_EQ(c.ConnectServer(), S_OK);
  EXPECT_FALSE(c.UsesDataCallback());
  auto i4 = c.AddItem("Dev.Int", nullptr);
  auto r8 = c.AddItem("Dev.Real", nullptr);
  ASSERT_TRUE(i4 && r8);
  VARIANT w;
  VariantInit(&w);
  w.vt = VT_I4;
  w.lVal = 5;
  ASSERT_EQ(c.WriteItemValue(*i4, w), S_OK);
  com::ComPtr<IOPCAsyncIO> io;
  ASSERT_EQ(c.Group()->QueryInterface(IID_IOPCAsyncIO, io.put_void()), S_OK);
  // The client advised the write-complete stream first (connection 1), then the data stream
  // (connection 2). A write-complete stream is taken and ignored.
  OPCHANDLE h = i4->ServerHandle();
  DWORD tid = 0;
  HRESULT *errs = nullptr;
  ASSERT_EQ(io->Write(1, 1, &h, &w, &tid, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_EQ(io->Refresh(2, OPC_DS_CACHE, &tid), S_OK);
  // The streams are one-way notifications: wait for the values (hang guard only).
  ASSERT_TRUE(rpctest::Eventually(
      [&] { return i4->Read().value.get().lVal == 5 && r8->Read().value.get().dblVal == 2.5; }));
  EXPECT_EQ(i4->Read().quality, OPC_QUALITY_GOOD);
  c.Disconnect();
  EXPECT_EQ(i4->Read().quality, OPC_QUALITY_BAD);
}

}  // namespace
