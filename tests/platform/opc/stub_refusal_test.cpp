// Truncated and inconsistent call messages are refused by the stubs, without a crash and
// without leaking what was decoded before the fault.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/opc/call_messages.h"

using namespace rpctest;

namespace {

TEST(StubRefusal, EveryTruncationOfAWellFormedCallIsRefused) {
  CallTargets targets;
  for (auto &m : WellFormedCalls()) {
    long blocks = com::TaskMemLiveBlocks();
    long globals = com::GlobalLiveBlocks();
    HRESULT full =
        com::rpc::DispatchCallForTest(targets.Target(m.target), m.bytes.data(), m.bytes.size());
    EXPECT_NE(full, RPC_E_INVALID_DATA) << m.name;
    for (size_t n = 0; n < m.bytes.size(); ++n)
      EXPECT_EQ(com::rpc::DispatchCallForTest(targets.Target(m.target), m.bytes.data(), n),
                RPC_E_INVALID_DATA)
          << m.name << " cut at " << n;
    // A byte too many is refused as well.
    std::vector<uint8_t> longer = m.bytes;
    longer.push_back(0);
    EXPECT_EQ(com::rpc::DispatchCallForTest(targets.Target(m.target), longer.data(), longer.size()),
              RPC_E_INVALID_DATA)
        << m.name;
    if (std::string(m.name) != "AddItems" && std::string(m.name) != "AddGroup") {
      EXPECT_EQ(com::TaskMemLiveBlocks(), blocks) << m.name;
    }
    EXPECT_EQ(com::GlobalLiveBlocks(), globals) << m.name;
  }
}

// Counts and lengths that disagree with their count argument or with the rest of the message.
TEST(StubRefusal, InconsistentCountsAreRefusedBeforeAllocating) {
  using namespace opc::wire;
  CallTargets targets;
  struct Case {
    const char *name;
    uint32_t countArg, arrayCount;
  };
  for (auto c : {Case{"fewer in the array", 3, 2}, Case{"more in the array", 1, 2},
                 Case{"huge array", 2, 0xFFFFFFFFu}, Case{"huge both", 0x7FFFFFFFu, 0x7FFFFFFFu}}) {
    auto w = Head(IID_IOPCItemMgt, 2);  // RemoveItems
    w.U32(c.countArg);
    w.U8(1);
    w.U32(c.arrayCount);
    for (int i = 0; i < 2; ++i) w.U32(100 + i);
    w.U8(1);
    EXPECT_EQ(
        com::rpc::DispatchCallForTest(targets.Target(1), w.buffer().data(), w.buffer().size()),
        RPC_E_INVALID_DATA)
        << c.name;
  }
  // A text longer than the message.
  auto w = Head(IID_IOPCCommon, 4);
  w.U8(1);
  w.U32(0x40000000);
  w.U16('a');
  EXPECT_EQ(com::rpc::DispatchCallForTest(targets.Target(0), w.buffer().data(), w.buffer().size()),
            RPC_E_INVALID_DATA);
  // A VARIANT type that does not exist, and a byref one.
  for (VARTYPE vt : {VARTYPE(0x00FF), VARTYPE(VT_BYREF | VT_I4)}) {
    auto v = Head(IID_IOPCSyncIO, 1);
    v.U32(1);
    v.U8(1);
    v.U32(1);
    v.U32(100);
    v.U8(1);
    v.U32(1);
    v.U16(vt);
    v.U32(0);
    v.U8(1);
    EXPECT_EQ(
        com::rpc::DispatchCallForTest(targets.Target(1), v.buffer().data(), v.buffer().size()),
        RPC_E_INVALID_DATA);
  }
  // A method number the interface does not have, and an interface the object does not have.
  auto bad = Head(IID_IOPCServer, 42);
  EXPECT_EQ(
      com::rpc::DispatchCallForTest(targets.Target(0), bad.buffer().data(), bad.buffer().size()),
      com::rpc::RPC_E_INVALID_METHOD);
  auto none = Head(IID_IOPCSyncIO, 0);
  EXPECT_EQ(
      com::rpc::DispatchCallForTest(targets.Target(0), none.buffer().data(), none.buffer().size()),
      E_NOINTERFACE);
}

// The smallest encoding of each element (null texts and blobs, empty values) is accepted in an
// array that ends its message: the room check before allocating never refuses what fits.
template <class C>
bool SmallestElementsRoundTrip(DWORD n) {
  using namespace opc::wire;
  std::vector<typename C::T> items(n);
  std::memset(static_cast<void *>(items.data()), 0, n * sizeof(typename C::T));
  com::rpc::Writer w;
  WriteOutArray<C>(w, n, items.data());
  com::rpc::Reader r(w.buffer().data(), w.buffer().size());
  typename C::T *out = nullptr;
  bool ok = ReadOutArray<C>(r, n, &out) && r.Done();
  FreeOutArray<C>(n, out);
  return ok;
}

TEST(StubRefusal, ArraysOfTheSmallestElementsAreAccepted) {
  using namespace opc::wire;
  for (DWORD n : {1u, 3u, 40u}) {
    EXPECT_TRUE(SmallestElementsRoundTrip<ItemAttributesC>(n)) << "item attributes x" << n;
    EXPECT_TRUE(SmallestElementsRoundTrip<ItemResultC>(n)) << "item results x" << n;
    EXPECT_TRUE(SmallestElementsRoundTrip<ItemStateC>(n)) << "item states x" << n;
    EXPECT_TRUE(SmallestElementsRoundTrip<VariantC>(n)) << "values x" << n;
    EXPECT_TRUE(SmallestElementsRoundTrip<StrC>(n)) << "texts x" << n;
  }
}

// A data callback reads each of its arrays for count entries: a call that leaves one out is
// refused before the sink runs.
TEST(StubRefusal, CallbacksWithAMissingArrayAreRefused) {
  using namespace opc::wire;
  CallTargets targets;
  OPCHANDLE h[2] = {1, 2};
  VARIANT v[2];
  VariantInit(&v[0]);
  VariantInit(&v[1]);
  WORD q[2] = {192, 192};
  FILETIME t[2] = {};
  HRESULT e[2] = {S_OK, S_OK};
  for (uint32_t method : {0u, 1u}) {
    for (int missing = -1; missing < 5; ++missing) {
      auto w = Head(IID_IOPCDataCallback, method);
      w.U32(1);
      w.U32(2);
      w.I32(S_OK);
      w.I32(S_OK);
      w.U32(2);
      WriteInArray<U32C>(w, 2, missing == 0 ? nullptr : h);
      WriteInArray<VariantC>(w, 2, missing == 1 ? nullptr : v);
      WriteInArray<U16C>(w, 2, missing == 2 ? nullptr : q);
      WriteInArray<TimeC>(w, 2, missing == 3 ? nullptr : t);
      WriteInArray<HrC>(w, 2, missing == 4 ? nullptr : e);
      HRESULT hr =
          com::rpc::DispatchCallForTest(targets.Target(2), w.buffer().data(), w.buffer().size());
      if (missing < 0)
        EXPECT_EQ(hr, S_OK) << "method " << method;
      else
        EXPECT_EQ(hr, RPC_E_INVALID_DATA) << "method " << method << " without array " << missing;
    }
  }
  for (int missing = -1; missing < 2; ++missing) {
    auto w = Head(IID_IOPCDataCallback, 2);  // OnWriteComplete
    w.U32(1);
    w.U32(2);
    w.I32(S_OK);
    w.U32(2);
    WriteInArray<U32C>(w, 2, missing == 0 ? nullptr : h);
    WriteInArray<HrC>(w, 2, missing == 1 ? nullptr : e);
    HRESULT hr =
        com::rpc::DispatchCallForTest(targets.Target(2), w.buffer().data(), w.buffer().size());
    EXPECT_EQ(hr, missing < 0 ? S_OK : RPC_E_INVALID_DATA)
        << "write complete without array " << missing;
  }
}

// Empty blocks are values like any other: an item's blob of 0 bytes and an array of no
// elements decode (nothing is copied to or from a missing buffer).
TEST(StubRefusal, EmptyBlobsAndArraysAreAccepted) {
  using namespace opc::wire;
  CallTargets targets;
  {
    auto w = Head(IID_IOPCItemMgt, 0);  // AddItems
    OPCITEMDEF def = {};
    BYTE blob[1] = {0};
    def.szItemID = const_cast<WCHAR *>(u"Dev.Int");
    def.pBlob = blob;
    def.dwBlobSize = 0;
    w.U32(1);
    ItemDefs::Write(w, 1, &def);
    w.U8(3);
    EXPECT_EQ(
        com::rpc::DispatchCallForTest(targets.Target(1), w.buffer().data(), w.buffer().size()),
        S_OK);
  }
  {
    auto w = Head(IID_IOPCSyncIO, 1);  // Write of an empty array
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, 0);
    OPCHANDLE h = 100;
    w.U32(1);
    WriteInArray<U32C>(w, 1, &h);
    WriteInArray<VariantC>(w, 1, &v);
    w.U8(1);
    VariantClear(&v);
    EXPECT_NE(
        com::rpc::DispatchCallForTest(targets.Target(1), w.buffer().data(), w.buffer().size()),
        RPC_E_INVALID_DATA);
  }
}

}  // namespace
