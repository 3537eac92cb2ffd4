// Groups and items in process: item management and its edge cases, the scan lists, the item
// attributes enumerator, polling attachment, and data-change delivery by the update thread
// (deadband, quality, strings, NaN, arrays, new sinks, sinks that let go of the group from
// inside the callback, and a stress run that loses no change).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "opc/data_callback.h"
#include "opc/server/group.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "server/opc/opc_fixture.h"
#include "tagdb/polling/polling.h"
#include "win32/time.h"

using com::ComPtr;
using namespace opctest;

namespace {

// Records what OnDataChange delivers; may let go of its group or unadvise from inside.
class DataSink : public com::Object<DataSink, opc::DataChangeSink> {
 public:
  struct Change {
    OPCHANDLE client;
    VARIANT value;
    WORD quality;
    HRESULT error;
  };
  ~DataSink() override {
    for (auto &c : changes) VariantClear(&c.value);
  }
  HRESULT OnDataChange(DWORD, OPCHANDLE group, HRESULT mq, HRESULT me, DWORD count, OPCHANDLE *h,
                       VARIANT *v, WORD *q, FILETIME *, HRESULT *e) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++calls;
      lastGroup = group;
      lastMasterQuality = mq;
      lastMasterError = me;
      if (count == 0) ++empty;
      for (DWORD i = 0; i < count; ++i) {
        Change c{h[i], {}, q[i], e[i]};
        VariantInit(&c.value);
        VariantCopy(&c.value, &v[i]);
        changes.push_back(c);
      }
    }
    if (point && cookie) point->Unadvise(std::exchange(cookie, 0));
    if (dropGroup) dropGroup.reset();  // the last reference, from inside the callback
    {
      std::lock_guard<std::mutex> g(mu);
      ++completed;
    }
    cv.notify_all();
    return S_OK;
  }

  // Waits (hang guard 20 s) until pred(changes) holds.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return pred(changes); });
  }
  std::vector<Change> For(OPCHANDLE client) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Change> out;
    for (auto &c : changes)
      if (c.client == client) out.push_back(c);
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> changes;
  int calls = 0, empty = 0, completed = 0;  // completed: calls that have returned
  OPCHANDLE lastGroup = 0;
  HRESULT lastMasterQuality = S_OK, lastMasterError = S_OK;
  ComPtr<IUnknown> dropGroup;
  IConnectionPoint *point = nullptr;
  DWORD cookie = 0;
};

bool Has(const std::vector<DataSink::Change> &cs, OPCHANDLE client, double value) {
  for (auto &c : cs)
    if (c.client == client && c.value.vt == VT_R8 && c.value.dblVal == value) return true;
  return false;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheScanEngine().m_settleMs = 0;
    scanRuns_ = g_scanRunCount;
    blocks_ = com::TaskMemLiveBlocks();
    locks_ = com::ModuleLockCount();
    dev3_ = AddDevice(tree_.doc, "Dev3", DeviceKindNotConfigured);
    dev3_->m_simulate = 0;
    a_ = AddTag(dev3_, "A", VT_R8);
    b_ = AddTag(dev3_, "B", VT_R8);
    text_ = AddTag(dev3_, "Text", VT_BSTR);
    arr_ = AddTag(dev3_, "Arr", VT_ARRAY | VT_I2);
    server_ = ComPtr<COPCServerBase>(new COPCServerObject(&tree_.doc));
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(WaitForObjectCount(locks_));
    EXPECT_EQ(g_scanRunCount, scanRuns_);
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks_);
    EXPECT_EQ(com::ModuleLockCount(), locks_);
    for (OTagGroup *d : tree_.doc.m_root.m_groups) EXPECT_EQ(d->m_refCount, 0) << d->m_name;
  }

  struct Group {
    ComPtr<IOPCGroupStateMgt> state;
    ComPtr<IOPCItemMgt> items;
    COPCGroupBase *object = nullptr;
    OPCHANDLE handle = 0;
  };
  Group NewGroup(BOOL active = FALSE, DWORD rate = 10) {
    Group g;
    EXPECT_EQ(
        server_->AddGroup(u"", active, rate, 99, nullptr, nullptr, 0, &g.handle, nullptr,
                          IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(g.state.put())),
        S_OK);
    EXPECT_EQ(g.state.As(&g.items), S_OK);
    g.object = static_cast<COPCGroupBase *>(g.state.get());
    return g;
  }
  // Adds items by ID (client handles 1, 2, ...); returns the server handles (0 for a failure).
  std::vector<OPCHANDLE> AddItems(IOPCItemMgt *m, std::vector<const char16_t *> ids,
                                  BOOL active = TRUE, HRESULT expect = S_OK,
                                  std::vector<HRESULT> *errs = nullptr,
                                  std::vector<VARTYPE> *canonical = nullptr,
                                  VARTYPE requested = VT_EMPTY, OPCHANDLE firstClient = 1) {
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      defs[i].szItemID = const_cast<LPWSTR>(ids[i]);
      defs[i].bActive = active;
      defs[i].hClient = OPCHANDLE(firstClient + i);
      defs[i].vtRequestedDataType = requested;
    }
    OPCITEMRESULT *res = nullptr;
    HRESULT *e = nullptr;
    EXPECT_EQ(m->AddItems(DWORD(ids.size()), defs.data(), &res, &e), expect);
    std::vector<OPCHANDLE> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      out.push_back(res[i].hServer);
      if (errs) errs->push_back(e[i]);
      if (canonical) canonical->push_back(res[i].vtCanonicalDataType);
    }
    CoTaskMemFree(res);
    CoTaskMemFree(e);
    return out;
  }
  static size_t InScanList(COPCGroupBase *g, ODevice *dev, ORS485Tag *tag) {
    GroupCore &core = g->Core();
    CLockGuard lock(core.itemLock);
    size_t n = 0;
    for (auto &t : core.topics)
      if (t->device == dev)
        for (ORS485Tag *x : t->scanList) n += x == tag;
    return n;
  }
  static void Drain(COPCGroupBase *g) {
    CLockGuard lock(g->Core().refreshLock);
    g->Core().RefreshGroup();
  }
  static void SetValue(ORS485Tag *t, double v, WORD quality = 0xC0) {
    CLockGuard lock(g_tagValueLock);
    VariantClear(&t->m_value);
    t->m_value.vt = VT_R8;
    t->m_value.dblVal = v;
    t->m_quality = quality;
    GetSystemTimeAsFileTime(&t->m_timestamp);
  }
  ComPtr<DataSink> Advise(Group &g, DWORD *cookie = nullptr) {
    auto sink = com::MakeObject<DataSink>();
    ComPtr<IConnectionPointContainer> cpc;
    EXPECT_EQ(g.state.As(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
    DWORD c = 0;
    EXPECT_EQ(cp->Advise(sink->Identity(), &c), S_OK);
    if (cookie) *cookie = c;
    return sink;
  }

  TreeDoc tree_;
  ODevice *dev3_ = nullptr;
  ORS485Tag *a_ = nullptr, *b_ = nullptr, *text_ = nullptr, *arr_ = nullptr;
  ComPtr<COPCServerBase> server_;
  LONG scanRuns_ = 0, locks_ = 0;
  long blocks_ = 0;
};

TEST_F(GroupTest, ScanListsFollowAddActivateDeactivateRemove) {
  Group g = NewGroup();
  std::vector<OPCHANDLE> h = AddItems(g.items.get(), {u"Dev3.A", u"dev3.a", u"Dev3.B"});
  EXPECT_EQ(InScanList(g.object, dev3_, a_), 2u);  // two active items on one tag
  EXPECT_EQ(InScanList(g.object, dev3_, b_), 1u);
  HRESULT *errs = nullptr;
  // Deactivating one of the two leaves the tag there once; twice changes nothing more.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(g.items->SetActiveState(1, &h[0], FALSE, &errs), S_OK);
    CoTaskMemFree(errs);
    EXPECT_EQ(InScanList(g.object, dev3_, a_), 1u);
  }
  // A BOOL that is neither 0 nor 1 counts as TRUE, once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(g.items->SetActiveState(1, &h[0], 7, &errs), S_OK);
    CoTaskMemFree(errs);
    EXPECT_EQ(InScanList(g.object, dev3_, a_), 2u);
  }
  // Removing an inactive item drains nothing from the scan list; an active one its entry.
  ASSERT_EQ(g.items->SetActiveState(1, &h[2], FALSE, &errs), S_OK);
  CoTaskMemFree(errs);
  OPCHANDLE gone[] = {h[1], h[2]};
  ASSERT_EQ(g.items->RemoveItems(2, gone, &errs), S_OK);
  CoTaskMemFree(errs);
  Drain(g.object);
  EXPECT_EQ(InScanList(g.object, dev3_, a_), 1u);
  EXPECT_EQ(InScanList(g.object, dev3_, b_), 0u);
  // The same handle twice: the second is no longer valid, and nothing is deleted twice.
  OPCHANDLE twice[] = {h[0], h[0]};
  ASSERT_EQ(g.items->RemoveItems(2, twice, &errs), S_FALSE);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(errs[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errs);
  ASSERT_EQ(g.items->RemoveItems(1, &h[0], &errs), S_FALSE);
  EXPECT_EQ(errs[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errs);
  Drain(g.object);
  EXPECT_EQ(InScanList(g.object, dev3_, a_), 0u);
}

TEST_F(GroupTest, ItemEdgeCases) {
  Group g = NewGroup();
  std::vector<HRESULT> errs;
  std::vector<VARTYPE> canon;
  std::vector<OPCHANDLE> h =
      AddItems(g.items.get(), {u"Dev3.A", u"Dev3.Ghost", u"Nope.A"}, FALSE, S_FALSE, &errs, &canon);
  EXPECT_EQ(errs, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_UNKNOWNITEMID}));
  EXPECT_EQ(canon[0], VT_R8);
  EXPECT_EQ(canon[1], VT_I2);  // a tag the device does not configure
  EXPECT_NE(h[0], 0u);
  EXPECT_NE(h[0], h[1]);

  // ValidateItems adds nothing and gives no handle.
  OPCITEMDEF def{};
  def.szItemID = const_cast<LPWSTR>(u"Dev3.B");
  OPCITEMRESULT *res = nullptr;
  HRESULT *e = nullptr;
  ASSERT_EQ(g.items->ValidateItems(1, &def, FALSE, &res, &e), S_OK);
  EXPECT_EQ(res[0].hServer, 0u);
  EXPECT_EQ(res[0].vtCanonicalDataType, VT_R8);
  CoTaskMemFree(res);
  CoTaskMemFree(e);

  // Requested types: VT_EMPTY on add is the tag's type, on SetDatatypes VT_R8.
  ComPtr<IUnknown> eu;
  ASSERT_EQ(g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, eu.put()), S_OK);
  ComPtr<IEnumOPCItemAttributes> en;
  ASSERT_EQ(eu.As(&en), S_OK);
  OPCITEMATTRIBUTES *attrs = nullptr;
  ULONG n = 0;
  ASSERT_EQ(en->Next(10, &attrs, &n), S_FALSE);  // two items: Dev3.B was only validated
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(attrs[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(attrs[1].vtRequestedDataType, VT_I2);
  EXPECT_EQ(std::u16string(attrs[0].szItemID), u"Dev3.A");
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(attrs[i].szAccessPath);
    CoTaskMemFree(attrs[i].szItemID);
    VariantClear(&attrs[i].vEUInfo);
  }
  CoTaskMemFree(attrs);
  VARTYPE types[] = {VT_EMPTY, VT_I4};
  HRESULT *errors = nullptr;
  ASSERT_EQ(g.items->SetDatatypes(2, h.data(), types, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_EQ(en->Reset(), S_OK);
  ASSERT_EQ(en->Next(2, &attrs, &n), S_OK);
  EXPECT_EQ(attrs[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(attrs[1].vtRequestedDataType, VT_I4);
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(attrs[i].szAccessPath);
    CoTaskMemFree(attrs[i].szItemID);
  }
  CoTaskMemFree(attrs);
  EXPECT_EQ(en->Next(2, nullptr, &n), E_INVALIDARG);

  // Deactivation marks the items out of service at once.
  {
    CLockGuard lock(g.object->Core().itemLock);
    (*g.object->Core().items.Find(h[0]))->quality = 0xC0;
  }
  ASSERT_EQ(g.items->SetActiveState(1, &h[0], FALSE, &errors), S_OK);
  CoTaskMemFree(errors);
  {
    CLockGuard lock(g.object->Core().itemLock);
    EXPECT_EQ((*g.object->Core().items.Find(h[0]))->quality, OPC_QUALITY_OUT_OF_SERVICE);
  }
  // Client handles, and a handle of no item.
  OPCHANDLE bad[] = {h[0], 12345};
  OPCHANDLE clients[] = {500, 501};
  ASSERT_EQ(g.items->SetClientHandles(2, bad, clients, &errors), S_FALSE);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);

  // SetState: rate 0 is raised to 10; a removed group fails every item call.
  DWORD zero = 0, revised = 0;
  EXPECT_EQ(g.state->SetState(&zero, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 10u);
  ComPtr<IOPCGroupStateMgt> clone;
  ASSERT_EQ(
      g.state->CloneGroup(u"", IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(clone.put())),
      S_OK);
  ComPtr<IOPCItemMgt> cloneItems;
  ASSERT_EQ(clone.As(&cloneItems), S_OK);
  ASSERT_EQ(cloneItems->CreateEnumerator(IID_IEnumOPCItemAttributes, eu.put()), S_OK);
  ASSERT_EQ(eu.As(&en), S_OK);
  EXPECT_EQ(en->Next(1, &attrs, &n), S_FALSE);  // the clone has no items
  EXPECT_EQ(n, 0u);
  CoTaskMemFree(attrs);
  ASSERT_EQ(server_->RemoveGroup(g.handle, FALSE), S_OK);
  EXPECT_EQ(g.items->RemoveItems(1, h.data(), &errors), E_FAIL);
  EXPECT_EQ(g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, eu.put()), E_FAIL);
}

TEST_F(GroupTest, AttributesOfScaledAndReadOnlyTags) {
  {
    CLockGuard lock(g_tagValueLock);
    b_->m_scaling = 1;
    b_->m_pAnalog->m_engLow = 0;
    b_->m_pAnalog->m_engHigh = 10;
  }
  Group g = NewGroup();
  AddItems(g.items.get(), {u"Dev3.B", u"Dev2.Reg", u"Dev2.Coil"});
  ComPtr<IUnknown> eu;
  ASSERT_EQ(g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, eu.put()), S_OK);
  ComPtr<IEnumOPCItemAttributes> en;
  ASSERT_EQ(eu.As(&en), S_OK);
  ComPtr<IEnumOPCItemAttributes> clone;
  ASSERT_EQ(en->Skip(1), S_OK);
  ASSERT_EQ(en->Clone(clone.put()), S_OK);
  ASSERT_EQ(en->Reset(), S_OK);
  OPCITEMATTRIBUTES *a = nullptr;
  ULONG n = 0;
  ASSERT_EQ(en->Next(3, &a, &n), S_OK);
  EXPECT_EQ(a[0].dwEUType, OPC_ANALOG);
  ASSERT_EQ(a[0].vEUInfo.vt, VT_ARRAY | VT_R8);
  LONG i0 = 0, i1 = 1;
  double lo = -1, hi = -1;
  SafeArrayGetElement(a[0].vEUInfo.parray, &i0, &lo);
  SafeArrayGetElement(a[0].vEUInfo.parray, &i1, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 10.0);
  EXPECT_EQ(a[1].dwEUType, OPC_NOENUM);
  EXPECT_EQ(a[1].dwAccessRights, 1u);  // an input register
  EXPECT_EQ(a[2].dwAccessRights, 3u);  // a coil
  EXPECT_EQ(std::u16string(a[1].szItemID), u"Dev2.Reg");
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(a[i].szAccessPath);
    CoTaskMemFree(a[i].szItemID);
    VariantClear(&a[i].vEUInfo);
  }
  CoTaskMemFree(a);
  ASSERT_EQ(clone->Next(5, &a, &n), S_FALSE);  // the clone stood after the first
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(a[0].szItemID), u"Dev2.Reg");
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(a[i].szAccessPath);
    CoTaskMemFree(a[i].szItemID);
    VariantClear(&a[i].vEUInfo);
  }
  CoTaskMemFree(a);
}

TEST_F(GroupTest, PollingStaysBalancedWhenTheModeChangesWhileGroupsLive) {
  tree_.doc.m_clientUpdate = 0;
  Group g1 = NewGroup();
  EXPECT_EQ(g_scanRunCount, scanRuns_ + 1);
  tree_.doc.m_clientUpdate = 1;
  Group g2 = NewGroup();  // single-thread mode: this one attaches nothing
  EXPECT_EQ(g_scanRunCount, scanRuns_ + 1);
  tree_.doc.m_clientUpdate = 0;
  server_->RemoveGroup(g2.handle, FALSE);
  g2 = Group{};
  WaitForGroupTeardowns();
  EXPECT_EQ(g_scanRunCount, scanRuns_ + 1);
  tree_.doc.m_clientUpdate = 1;
  server_->RemoveGroup(g1.handle, FALSE);
  g1 = Group{};
  WaitForGroupTeardowns();
  EXPECT_EQ(g_scanRunCount, scanRuns_);
}

TEST_F(GroupTest, DeadbandTable) {
  struct Case {
    LONG scaling;
    double deadband;
    bool midDelivered;  // 50.0 -> 50.5
  } cases[] = {{1, 1.0, false}, {0, 1.0, true}, {1, 0.0, true}};
  for (const Case &c : cases) {
    {
      CLockGuard lock(g_tagValueLock);
      a_->m_scaling = c.scaling;
      a_->m_pAnalog->m_engLow = 0;
      a_->m_pAnalog->m_engHigh = 100;
      a_->m_pAnalog->m_deadband = c.deadband;
    }
    Group g = NewGroup(TRUE);
    auto sink = Advise(g);
    SetValue(a_, 50.0);
    SetValue(b_, 1);
    // B is the marker (client 1), A the item under test (client 2). Items are compared in
    // the order they were added, so a cycle that saw the marker's new value, written after
    // A's, saw A's too.
    AddItems(g.items.get(), {u"Dev3.B", u"Dev3.A"});
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 2, 50.0) && Has(cs, 1, 1); }));
    SetValue(a_, 50.5);
    SetValue(b_, 2);
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 1, 2); }));
    EXPECT_EQ(Has(sink->For(2), 2, 50.5), c.midDelivered) << c.scaling << " " << c.deadband;
    SetValue(a_, 51.2);  // 1.2 from the delivered 50.0
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 2, 51.2); }));
    EXPECT_EQ(sink->empty, 0);
    server_->RemoveGroup(g.handle, FALSE);
  }
}

TEST_F(GroupTest, QualityStringsNanAndArrays) {
  Group g = NewGroup(TRUE);
  auto sink = Advise(g);
  SetValue(a_, 3.0);
  SetValue(b_, std::numeric_limits<double>::quiet_NaN());
  {
    CLockGuard lock(g_tagValueLock);
    text_->m_value.vt = VT_BSTR;
    text_->m_value.bstrVal = com::BstrFromUtf8("Pump");
    text_->m_quality = 0xC0;
    arr_->m_value.vt = VT_ARRAY | VT_I2;
    arr_->m_value.parray = SafeArrayCreateVector(VT_I2, 0, 3);
    arr_->m_quality = 0xC0;
  }
  AddItems(g.items.get(), {u"Dev3.A", u"Dev3.B", u"Dev3.Text", u"Dev3.Arr"});
  ASSERT_TRUE(sink->WaitFor([](auto &cs) { return cs.size() >= 4; }));
  auto count = [&](OPCHANDLE h) { return sink->For(h).size(); };
  // A quality change alone is delivered, with the value it had, and master quality S_FALSE.
  {
    CLockGuard lock(g_tagValueLock);
    a_->m_quality = 0x18;
    // The same array content in a new array, and a string that differs in case only.
    SAFEARRAY *copy = nullptr;
    SafeArrayCopy(arr_->m_value.parray, &copy);
    SafeArrayDestroy(arr_->m_value.parray);
    arr_->m_value.parray = copy;
    SysFreeString(text_->m_value.bstrVal);
    text_->m_value.bstrVal = com::BstrFromUtf8("PUMP");
  }
  ASSERT_TRUE(sink->WaitFor([](auto &cs) {
    int a = 0, t = 0;
    for (auto &c : cs) {
      a += c.client == 1 && c.quality == 0x18;
      t += c.client == 3 && c.value.vt == VT_BSTR && com::BstrView(c.value.bstrVal) == u"PUMP";
    }
    return a && t;
  }));
  auto qualityChange = sink->For(1).back();
  EXPECT_EQ(qualityChange.value.vt, VT_R8);
  EXPECT_EQ(qualityChange.value.dblVal, 3.0);
  EXPECT_EQ(count(2), 1u);  // NaN equals itself bit for bit: delivered once
  EXPECT_EQ(count(4), 1u);  // an equal array in new memory is no change
  // Items added while a cycle runs are never delivered before they were compared.
  for (auto &c : sink->changes) EXPECT_NE(c.value.vt, VT_EMPTY) << c.client;
  {
    CLockGuard lock(g_tagValueLock);
    LONG i = 1;
    SHORT v = 9;
    SafeArrayPutElement(arr_->m_value.parray, &i, &v);
  }
  ASSERT_TRUE(sink->WaitFor([&](auto &cs) {
    size_t n = 0;
    for (auto &c : cs) n += c.client == 4;
    return n == 2;
  }));
  EXPECT_EQ(sink->empty, 0);
  {
    std::lock_guard<std::mutex> l(sink->mu);
    EXPECT_EQ(sink->lastGroup, 99u);
  }
  CLockGuard lock(g_tagValueLock);  // the values' task memory, before the counts are checked
  VariantClear(&text_->m_value);
  VariantClear(&arr_->m_value);
}

TEST_F(GroupTest, ANewSinkGetsEveryActiveValueAndActivationDelivers) {
  Group g = NewGroup(TRUE);
  SetValue(a_, 7);
  SetValue(b_, 8);
  auto first = Advise(g);
  std::vector<OPCHANDLE> h = AddItems(g.items.get(), {u"Dev3.A", u"Dev3.B"});
  ASSERT_TRUE(first->WaitFor([](auto &cs) { return Has(cs, 1, 7) && Has(cs, 2, 8); }));
  // Nothing changes, and yet a second sink gets both values.
  auto second = Advise(g);
  ASSERT_TRUE(second->WaitFor([](auto &cs) { return Has(cs, 1, 7) && Has(cs, 2, 8); }));
  // Activation delivers the items that the deactivation marked out of service (0x1C in the
  // cache, 0xC0 in the tag).
  const size_t before1 = first->For(1).size(), before2 = first->For(2).size();
  DWORD revised = 0;
  BOOL off = FALSE, on = TRUE;
  ASSERT_EQ(g.state->SetState(nullptr, &revised, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(g.state->SetState(nullptr, &revised, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_TRUE(first->WaitFor([&](auto &cs) {
    size_t one = 0, two = 0;
    for (auto &c : cs) {
      one += c.client == 1;
      two += c.client == 2;
    }
    return one > before1 && two > before2;
  }));
  EXPECT_EQ(first->For(1).back().quality, 0xC0);
  EXPECT_EQ(first->For(2).back().quality, 0xC0);
}

TEST_F(GroupTest, SinksMayUnadviseAndDropTheGroupFromInsideTheCallback) {
  Group g = NewGroup(TRUE);
  DWORD cookie = 0;
  auto sink = Advise(g, &cookie);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.state.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  sink->point = cp.get();
  sink->cookie = cookie;
  SetValue(a_, 1);
  AddItems(g.items.get(), {u"Dev3.A"});
  ASSERT_EQ(server_->RemoveGroup(g.handle, FALSE), S_OK);
  // The sink holds the last reference and lets go of it inside OnDataChange.
  sink->dropGroup = g.state;
  cp.reset();
  cpc.reset();
  g = Group{};
  {
    std::unique_lock<std::mutex> l(sink->mu);
    ASSERT_TRUE(
        sink->cv.wait_for(l, std::chrono::seconds(20), [&] { return sink->completed > 0; }));
  }
  WaitForGroupTeardowns();
  EXPECT_EQ(sink->RefCount(), 1u);  // unadvised, and the group is gone
}

TEST_F(GroupTest, StressLosesNoChange) {
  Group g = NewGroup(TRUE, 10);
  auto sink = Advise(g);
  SetValue(a_, 0);
  AddItems(g.items.get(), {u"Dev3.A"});
  constexpr int kLast = 20000;
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) SetValue(a_, i);
  });
  writer.join();
  ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 1, kLast); }));
  // Values arrive in order, never twice, never one that was not written.
  double last = -1;
  for (auto &c : sink->For(1)) {
    ASSERT_EQ(c.value.vt, VT_R8);
    EXPECT_GT(c.value.dblVal, last);
    last = c.value.dblVal;
  }
  EXPECT_EQ(sink->empty, 0);
}

TEST_F(GroupTest, ActivationAndANewRateWakeTheUpdateThread) {
  tree_.doc.m_clientUpdate = 1;  // no poll threads: only the update thread waits on the clock
  TestClock clock;
  {
    Group g = NewGroup(TRUE, 1000000);
    SetValue(a_, 1);
    AddItems(g.items.get(), {u"Dev3.A"});
    auto sink = Advise(g);  // a new sink wakes the thread for the values
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 1, 1); }));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // The thread sleeps for 1,000 s of a clock that stands still: only a wake brings 2.
    SetValue(a_, 2);
    DWORD rate = 10, revised = 0;
    ASSERT_EQ(g.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 1, 2); }));
    rate = 1000000;
    ASSERT_EQ(g.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    BOOL off = FALSE, on = TRUE;
    ASSERT_EQ(g.state->SetState(nullptr, &revised, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
    SetValue(a_, 3);
    ASSERT_EQ(g.state->SetState(nullptr, &revised, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitFor([](auto &cs) { return Has(cs, 1, 3); }));
    server_->RemoveGroup(g.handle, FALSE);
  }
  WaitForGroupTeardowns();  // no thread may wait on the clock once it is gone
}

TEST_F(GroupTest, SingleThreadModeReadsOnlyActiveItemsTags) {
  tree_.doc.m_clientUpdate = 1;
  Group g = NewGroup(TRUE, 10);
  auto sink = Advise(g);
  const ULONGLONG inactiveBefore = [&] {
    CLockGuard lock(g_tagValueLock);
    return FileTimeToU64(tree_.do0->m_timestamp);
  }();
  AddItems(g.items.get(), {u"Dev1.DO0"}, FALSE, S_OK, nullptr, nullptr, VT_EMPTY, 2);
  AddItems(g.items.get(), {u"Dev1.AI0"});
  auto timeOf = [](ORS485Tag *t) {
    CLockGuard lock(g_tagValueLock);
    return FileTimeToU64(t->m_timestamp);
  };
  // The update thread reads the simulated device itself: AI0 goes good, again and again.
  ASSERT_TRUE(sink->WaitFor([](auto &cs) {
    int good = 0;
    for (auto &c : cs) good += c.client == 1 && c.quality == 0xC0;
    return good >= 3;
  }));
  EXPECT_EQ(timeOf(tree_.do0), inactiveBefore);  // never read
  EXPECT_TRUE(sink->For(2).empty());
}

// Sinks that fail or throw do not keep the others from their values.
class BadSink : public com::Object<BadSink, opc::DataChangeSink> {
 public:
  explicit BadSink(bool throws) : throws_(throws) {}
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                       FILETIME *, HRESULT *) override {
    ++calls;
    if (throws_) throw std::runtime_error("sink fault");
    return E_FAIL;
  }
  std::atomic<int> calls{0};

 private:
  bool throws_;
};

TEST_F(GroupTest, FailingSinksDoNotStopTheOthersAndDeliveryTouchesTheServer) {
  Group g = NewGroup(TRUE, 10);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.state.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  auto thrower = com::MakeObject<BadSink>(true);
  auto failer = com::MakeObject<BadSink>(false);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp->Advise(thrower->Identity(), &c1), S_OK);
  ASSERT_EQ(cp->Advise(failer->Identity(), &c2), S_OK);
  auto good = Advise(g);  // advised last, called last
  OPCSERVERSTATUS *st = nullptr;
  ASSERT_EQ(server_->GetStatus(&st), S_OK);
  EXPECT_EQ(FileTimeToU64(st->ftLastUpdateTime), 0u);  // nothing delivered yet
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  SetValue(a_, 5);
  AddItems(g.items.get(), {u"Dev3.A"});
  SetValue(a_, 6);
  ASSERT_TRUE(good->WaitFor([](auto &cs) { return Has(cs, 1, 6); }));
  EXPECT_GE(thrower->calls.load(), 1);
  EXPECT_GE(failer->calls.load(), 1);
  // The server's last-update time follows the delivery (just after the sinks were called).
  auto lastUpdate = [&] {
    OPCSERVERSTATUS *s = nullptr;
    EXPECT_EQ(server_->GetStatus(&s), S_OK);
    ULONGLONG t = s ? FileTimeToU64(s->ftLastUpdateTime) : 0;
    if (s) CoTaskMemFree(s->szVendorInfo);
    CoTaskMemFree(s);
    return t;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lastUpdate() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(lastUpdate(), 0u);
  // A BOOL that is neither 0 nor 1 is stored as TRUE.
  BOOL seven = 7, active = 0;
  DWORD revised = 0;
  ASSERT_EQ(g.state->SetState(nullptr, &revised, &seven, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(
      g.state->GetState(nullptr, &active, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(active, TRUE);
  EXPECT_EQ(cp->Unadvise(c1), S_OK);
  EXPECT_EQ(cp->Unadvise(c2), S_OK);
}

}  // namespace
