// Reads, writes and asynchronous requests of a group in process, and its DA 1.0 advise
// connections: the stream images against bytes assembled here by hand, the advise table,
// request ids and the queue limit, both kinds of cancel, an item removed while a request for
// it is queued, and the write outcomes (conversion, rights, a device that fails).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "opc/server/da1_stream.h"
#include "opc/server/group.h"
#include "opc/server/server_object.h"
#include "server/opc/opc_fixture.h"
#include "support/bytes.h"
#include "tagdb/polling/polling.h"
#include "win32/time.h"

using com::ComPtr;
using namespace opctest;
using testbytes::Bytes;

namespace {

constexpr auto kHangGuard = std::chrono::seconds(20);

std::string Bytes16(const char16_t *s) {
  return std::string(reinterpret_cast<const char *>(s), std::char_traits<char16_t>::length(s) * 2);
}

std::string MediumBytes(STGMEDIUM &m) {
  void *p = GlobalLock(m.hGlobal);
  std::string out(static_cast<const char *>(p), GlobalSize(m.hGlobal));
  GlobalUnlock(m.hGlobal);
  return out;
}

// Records the streams it is given, with their formats; with completionsOnly, only those with
// a transaction id (the update thread's data changes carry none).
class StreamSink : public com::Object<StreamSink, IAdviseSink> {
 public:
  void OnDataChange(FORMATETC *f, STGMEDIUM *m) override {
    std::string bytes = m && m->tymed == TYMED_HGLOBAL ? MediumBytes(*m) : std::string();
    const size_t at = f->cfFormat == da1::RegisteredFormats().writeComplete ? 8 : 12;
    if (completionsOnly && bytes.size() >= at + 4 && !bytes[at] && !bytes[at + 1] &&
        !bytes[at + 2] && !bytes[at + 3])
      return;
    std::lock_guard<std::mutex> g(mu);
    formats.push_back(f->cfFormat);
    streams.push_back(bytes);
    cv.notify_all();
  }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IUnknown *) override {}
  void OnSave() override {}
  void OnClose() override {}
  // Waits for the n-th stream (hang guard) and returns it.
  std::string Wait(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, kHangGuard, [&] { return streams.size() >= n; });
    return streams.size() >= n ? streams[n - 1] : std::string();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UINT> formats;
  std::vector<std::string> streams;
  bool completionsOnly = true;
};

// Records DA 2.0 completions; while `hold` is set, the first OnReadComplete blocks the worker
// until it is cleared.
class CompletionSink : public com::Object<CompletionSink, IOPCDataCallback> {
 public:
  struct Call {
    std::string kind;
    DWORD transaction;
    std::vector<OPCHANDLE> clients;
    std::vector<HRESULT> errors;
    std::vector<WORD> qualities;
  };
  HRESULT OnDataChange(DWORD t, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE *h, VARIANT *,
                       WORD *q, FILETIME *, HRESULT *e) override {
    if (t) Record("refresh", t, n, h, e, q);  // data changes of the update thread are not kept
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD t, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE *h, VARIANT *,
                         WORD *q, FILETIME *, HRESULT *e) override {
    {
      std::unique_lock<std::mutex> l(mu);
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait_for(l, kHangGuard, [&] { return !hold; });
      }
    }
    Record("read", t, n, h, e, q);
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD t, OPCHANDLE, HRESULT, DWORD n, OPCHANDLE *h, HRESULT *e) override {
    Record("write", t, n, h, e, nullptr);
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD t, OPCHANDLE) override {
    Record("cancel", t, 0, nullptr, nullptr, nullptr);
    return S_OK;
  }
  void Record(const char *kind, DWORD t, DWORD n, OPCHANDLE *h, HRESULT *e, WORD *q) {
    Call c{kind, t, {}, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      c.clients.push_back(h[i]);
      c.errors.push_back(e[i]);
      if (q) c.qualities.push_back(q[i]);
    }
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kHangGuard, [&] { return held; });
  }
  void Let() {
    {
      std::lock_guard<std::mutex> g(mu);
      hold = false;
    }
    cv.notify_all();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kHangGuard, [&] { return calls.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  std::vector<Call> calls;
};

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheScanEngine().m_settleMs = 0;
    blocks_ = com::TaskMemLiveBlocks();
    globals_ = com::GlobalLiveBlocks();
    locks_ = com::ModuleLockCount();
    dev3_ = AddDevice(tree_.doc, "Dev3", DeviceKindNotConfigured);
    dev3_->m_simulate = 0;
    i2_ = AddTag(dev3_, "I2", VT_I2);
    text_ = AddTag(dev3_, "Text", VT_BSTR);
    strings_ = AddTag(dev3_, "Strings", VT_ARRAY | VT_BSTR);
    out_ = AddTag(dev3_, "Out", VT_I2, kCommandNone, AreaRegisterOutput);  // fails every write
    server_ = ComPtr<COPCServerBase>(new COPCServerObject(&tree_.doc));
    const da1::Formats &f = da1::RegisteredFormats();
    cfData_ = f.data;
    cfTime_ = f.dataTime;
    cfWrite_ = f.writeComplete;
  }
  void TearDown() override {
    group_.reset();
    server_.reset();
    EXPECT_TRUE(WaitForObjectCount(locks_));
    {
      CLockGuard lock(g_tagValueLock);  // the values the tests gave the tags
      for (ORS485Tag *t : {i2_, text_, strings_, out_}) VariantClear(&t->m_value);
    }
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks_);
    EXPECT_EQ(com::GlobalLiveBlocks(), globals_);
    for (OTagGroup *d : tree_.doc.m_root.m_groups) EXPECT_EQ(d->m_refCount, 0) << d->m_name;
  }

  // A group of rate 1 h, so the update thread stays out of the way unless woken; an inactive
  // group's update thread does nothing at all.
  COPCGroupBase *NewGroup(BOOL active) {
    EXPECT_EQ(server_->AddGroup(u"", active, 3600000, 77, nullptr, nullptr, 0, &handle_, nullptr,
                                IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(group_.put())),
              S_OK);
    return static_cast<COPCGroupBase *>(group_.get());
  }
  // Adds items (client handles first, first + 1, ...); the server handles.
  std::vector<OPCHANDLE> Add(COPCGroupBase *g, std::vector<const char16_t *> ids,
                             BOOL active = TRUE, OPCHANDLE first = 1) {
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      defs[i].szItemID = const_cast<LPWSTR>(ids[i]);
      defs[i].bActive = active;
      defs[i].hClient = OPCHANDLE(first + i);
    }
    OPCITEMRESULT *res = nullptr;
    HRESULT *e = nullptr;
    EXPECT_EQ(g->AddItems(DWORD(ids.size()), defs.data(), &res, &e), S_OK);
    std::vector<OPCHANDLE> out;
    for (size_t i = 0; i < ids.size(); ++i) out.push_back(res[i].hServer);
    CoTaskMemFree(res);
    CoTaskMemFree(e);
    return out;
  }
  // Brings the items' caches up to date with their tags (what an update cycle does).
  static void Compare(COPCGroupBase *g) {
    CLockGuard lock(g->Core().refreshLock);
    g->Core().RefreshGroup();
  }
  static void Set(ORS485Tag *t, const VARIANT &v, WORD quality, uint64_t time) {
    CLockGuard lock(g_tagValueLock);
    VariantClear(&t->m_value);
    VariantCopy(&t->m_value, &v);
    t->m_quality = quality;
    t->m_timestamp = U64ToFileTime(time);
  }
  static VARIANT I2(SHORT v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I2;
    x.iVal = v;
    return x;
  }
  ComPtr<StreamSink> AdviseStream(COPCGroupBase *g, UINT format, DWORD advf = 0) {
    auto sink = com::MakeObject<StreamSink>();
    sink->completionsOnly = !(advf & ADVF_PRIMEFIRST);
    FORMATETC fe{CLIPFORMAT(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD conn = 0;
    EXPECT_EQ(g->DAdvise(&fe, advf, sink.get(), &conn), S_OK);
    EXPECT_EQ(conn, format);
    return sink;
  }
  ComPtr<CompletionSink> AdviseCallback(COPCGroupBase *g) {
    auto sink = com::MakeObject<CompletionSink>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
    return sink;
  }
  std::string GetData(COPCGroupBase *g, UINT format) {
    FORMATETC fe{CLIPFORMAT(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    EXPECT_EQ(g->GetData(&fe, &m), S_OK);
    std::string out = MediumBytes(m);
    ReleaseStgMedium(&m);
    return out;
  }

  TreeDoc tree_;
  ODevice *dev3_ = nullptr;
  ORS485Tag *i2_ = nullptr, *text_ = nullptr, *strings_ = nullptr, *out_ = nullptr;
  ComPtr<COPCServerBase> server_;
  ComPtr<IOPCGroupStateMgt> group_;
  OPCHANDLE handle_ = 0;
  UINT cfData_ = 0, cfTime_ = 0, cfWrite_ = 0;
  LONG locks_ = 0;
  long blocks_ = 0, globals_ = 0;
};

TEST_F(IoTest, FormatsAreRegisteredByName) {
  EXPECT_EQ(cfData_, RegisterClipboardFormatA("OPCSTMFORMATDATA"));
  EXPECT_EQ(cfTime_, RegisterClipboardFormatA("OPCSTMFORMATDATATIME"));
  EXPECT_EQ(cfWrite_, RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE"));
  EXPECT_GE(cfData_, 0xC000u);
  EXPECT_NE(cfData_, cfTime_);
  EXPECT_NE(cfTime_, cfWrite_);
}

// A VT_I2 of 0x1234 and the three-character string "abc", both good: the data stream (88
// bytes, values at 44 and 60) and the data-with-time stream (104 bytes, values at 60 and 76).
TEST_F(IoTest, DataStreamsOfAnI2AndAString) {
  COPCGroupBase *g = NewGroup(FALSE);
  Add(g, {u"Dev3.I2", u"Dev3.Text"}, TRUE, 10);
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"abc");
  Set(i2_, I2(0x1234), 0xC0, 0x01D0000011112222ull);
  Set(text_, s, 0xC0, 0x01D0000033334444ull);
  VariantClear(&s);
  Compare(g);

  Bytes i2Value, textValue;
  i2Value.w(VT_I2).w(0).w(0).w(0).q(0x1234);
  textValue.w(VT_BSTR).w(0).w(0).w(0).q(0).d(6).raw(Bytes16(u"abc")).w(0);
  Bytes data;
  data.d(88).d(2).d(77).d(0).d(0);
  data.d(10).d(44).w(0xC0).w(0);
  data.d(11).d(60).w(0xC0).w(0);
  data.add(i2Value).add(textValue);
  ASSERT_EQ(data.size(), 88u);
  EXPECT_EQ(GetData(g, cfData_), data.str());

  Bytes timed;
  timed.d(104).d(2).d(77).d(0).d(0);
  timed.d(10).d(60).w(0xC0).w(0).q(0x01D0000011112222ull);
  timed.d(11).d(76).w(0xC0).w(0).q(0x01D0000033334444ull);
  timed.add(i2Value).add(textValue);
  ASSERT_EQ(timed.size(), 104u);
  EXPECT_EQ(GetData(g, cfTime_), timed.str());

  // Nothing changed any more once delivered: a 20-byte stream with no items.
  {
    CLockGuard lock(g->Core().itemLock);
    for (auto &kv : g->Core().items.Entries()) kv.second->changed = false;
  }
  EXPECT_EQ(GetData(g, cfData_), Bytes().d(20).d(0).d(77).d(0).d(0).str());
}

// A string array of three elements: its VARIANT, the 24-byte descriptor, three 4-byte element
// pointers (0) and the three strings, each length-prefixed and NUL-terminated.
TEST_F(IoTest, StringArrayImage) {
  COPCGroupBase *g = NewGroup(FALSE);
  Add(g, {u"Dev3.Strings"}, TRUE, 5);
  SAFEARRAY *sa = SafeArrayCreateVector(VT_BSTR, 1, 3);
  const char16_t *texts[3] = {u"x", u"yz", u""};
  for (LONG i = 0; i < 3; ++i) {
    LONG at = i + 1;
    BSTR b = SysAllocString(texts[i]);
    ASSERT_EQ(SafeArrayPutElement(sa, &at, b), S_OK);
    SysFreeString(b);
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = sa;
  Set(strings_, v, 0xC0, 5);
  VariantClear(&v);
  Compare(g);

  Bytes value;
  value.w(VT_ARRAY | VT_BSTR).w(0).w(0).w(0).q(0);
  value.w(1).w(sa ? FADF_BSTR : 0);  // cDims, fFeatures
  value.d(4).d(0).d(0).d(3).d(1);    // cbElements, cLocks, pvData, cElements, lLbound
  value.d(0).d(0).d(0);              // the element pointers
  value.d(2).raw(Bytes16(u"x")).w(0);
  value.d(4).raw(Bytes16(u"yz")).w(0);
  value.d(0).w(0);
  Bytes stream;
  stream.d(uint32_t(20 + 12 + value.size())).d(1).d(77).d(0).d(0);
  stream.d(5).d(32).w(0xC0).w(0).add(value);
  std::string got = GetData(g, cfData_);
  // fFeatures is the array's own: take it from what came, check everything else.
  ASSERT_EQ(got.size(), stream.size());
  std::string want = stream.str();
  want[32 + 16 + 2] = got[32 + 16 + 2];
  want[32 + 16 + 3] = got[32 + 16 + 3];
  EXPECT_EQ(got, want);
}

// A DA 1.0 write of two items, one read-only: the write-complete stream is 32 bytes with
// hrStatus S_FALSE, and the read-only tag is not touched.
TEST_F(IoTest, WriteCompleteStream) {
  COPCGroupBase *g = NewGroup(FALSE);
  // Dev1.DO0 is a digital output of a simulated module (writable); Dev3.I2 is read-only.
  std::vector<OPCHANDLE> h = Add(g, {u"Dev1.DO0", u"Dev3.I2"}, TRUE, 21);
  ComPtr<StreamSink> sink = AdviseStream(g, cfWrite_);
  VARIANT values[2] = {I2(1), I2(7)};
  DWORD tid = 0;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Write(cfWrite_, 2, h.data(), values, &tid, &errors), S_OK);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], S_OK);
  CoTaskMemFree(errors);
  Bytes want;
  want.d(2).d(77).d(tid).d(uint32_t(S_FALSE));
  want.d(21).d(uint32_t(S_OK));
  want.d(22).d(uint32_t(OPC_E_BADRIGHTS));
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EQ(sink->Wait(1), want.str());
  CLockGuard lock(g_tagValueLock);
  EXPECT_EQ(i2_->m_value.vt, VT_I2);
  EXPECT_EQ(i2_->m_value.iVal, 0);
  EXPECT_EQ(tree_.do0->m_value.vt, VT_BOOL);
  EXPECT_EQ(tree_.do0->m_value.boolVal, VARIANT_TRUE);
}

TEST_F(IoTest, AdviseTable) {
  COPCGroupBase *g = NewGroup(FALSE);
  auto sink = com::MakeObject<StreamSink>();
  DVTARGETDEVICE td{};
  struct Case {
    const char *what;
    FORMATETC fe;
    HRESULT want;
  } cases[] = {
      {"a stream medium", {CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, -1, 4}, E_FAIL},
      {"a target device", {CLIPFORMAT(cfData_), &td, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, E_FAIL},
      {"another aspect", {CLIPFORMAT(cfData_), nullptr, 2, -1, TYMED_HGLOBAL}, E_FAIL},
      {"an index", {CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL}, E_FAIL},
      {"another format", {CLIPFORMAT(1), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, E_FAIL},
      {"data", {CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, S_OK},
      {"data again",
       {CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
       CONNECT_E_ADVISELIMIT},
      {"data with time", {CLIPFORMAT(cfTime_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, S_OK},
      {"write complete",
       {CLIPFORMAT(cfWrite_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
       S_OK},
  };
  for (auto &c : cases) {
    DWORD conn = 99;
    EXPECT_EQ(g->DAdvise(&c.fe, 0, sink.get(), &conn), c.want) << c.what;
    EXPECT_EQ(conn, c.want == S_OK ? c.fe.cfFormat : 0u) << c.what;
  }
  FORMATETC fe{CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD conn = 0;
  EXPECT_EQ(g->DAdvise(nullptr, 0, sink.get(), &conn), E_POINTER);
  EXPECT_EQ(g->DAdvise(&fe, 0, nullptr, &conn), E_POINTER);
  EXPECT_EQ(g->DAdvise(&fe, 0, sink.get(), nullptr), E_POINTER);
  EXPECT_EQ(sink->RefCount(), 4u);  // ours and the three slots
  // Unadvise frees the slot; a free slot or an unknown connection has no connection.
  EXPECT_EQ(g->DUnadvise(cfData_), S_OK);
  EXPECT_EQ(g->DUnadvise(cfData_), OLE_E_NOCONNECTION);
  EXPECT_EQ(g->DUnadvise(12345), OLE_E_NOCONNECTION);
  EXPECT_EQ(sink->RefCount(), 3u);
  EXPECT_EQ(g->DAdvise(&fe, 0, sink.get(), &conn), S_OK);
  EXPECT_EQ(g->EnumDAdvise(nullptr), E_NOTIMPL);

  struct Query {
    UINT format;
    DWORD tymed;
    HRESULT want;
  } queries[] = {{cfData_, TYMED_HGLOBAL, S_OK},
                 {cfTime_, TYMED_HGLOBAL, S_OK},
                 {cfWrite_, TYMED_HGLOBAL, DV_E_FORMATETC},
                 {1, TYMED_HGLOBAL, DV_E_FORMATETC},
                 {cfData_, 4, DV_E_TYMED}};
  for (auto &q : queries) {
    FORMATETC f{CLIPFORMAT(q.format), nullptr, 7, 3, q.tymed};  // aspect and index not examined
    EXPECT_EQ(g->QueryGetData(&f), q.want) << q.format;
    STGMEDIUM m{};
    EXPECT_EQ(g->GetData(&f, &m), q.want) << q.format;
    ReleaseStgMedium(&m);
  }
  EXPECT_EQ(g->QueryGetData(nullptr), E_POINTER);
  EXPECT_EQ(g->GetData(&fe, nullptr), E_INVALIDARG);

  // A removed group takes no advise; its slots are let go with the group.
  EXPECT_EQ(g->DUnadvise(cfTime_), S_OK);
  ASSERT_EQ(server_->RemoveGroup(handle_, FALSE), S_OK);
  FORMATETC ft{CLIPFORMAT(cfTime_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  EXPECT_EQ(g->DAdvise(&ft, 0, sink.get(), &conn), E_FAIL);
  EXPECT_EQ(sink->RefCount(), 3u);
  group_.reset();  // the last reference
  EXPECT_EQ(sink->RefCount(), 1u);
}

// ADVF_PRIMEFIRST: the new sink gets the active items' values at once, on the caller's thread.
TEST_F(IoTest, PrimeFirstSendsAtOnce) {
  COPCGroupBase *g = NewGroup(FALSE);
  Add(g, {u"Dev3.I2"}, TRUE, 3);
  Set(i2_, I2(-2), 0xC0, 9);
  Compare(g);
  {
    CLockGuard lock(g->Core().itemLock);
    for (auto &kv : g->Core().items.Entries()) kv.second->changed = false;
  }
  ComPtr<StreamSink> sink = AdviseStream(g, cfTime_, ADVF_PRIMEFIRST);
  std::lock_guard<std::mutex> lock(sink->mu);
  ASSERT_EQ(sink->streams.size(), 1u);
  Bytes want;
  want.d(20 + 20 + 16).d(1).d(77).d(0).d(0).d(3).d(40).w(0xC0).w(0).q(9);
  want.w(VT_I2).w(0).w(0).w(0).q(0xFFFE);
  EXPECT_EQ(sink->streams[0], want.str());
  EXPECT_EQ(sink->formats[0], cfTime_);
}

// Every request takes the next id from 2, whatever its kind; with the worker held inside a
// completion, 1001 requests are queued and the next is refused; a request the worker took
// cannot be cancelled; Cancel reaches only DA 1.0 requests by transaction id and Cancel2 only
// DA 2.0 requests by cancel id, which sends OnCancelComplete.
TEST_F(IoTest, RequestIdsQueueLimitAndCancelKinds) {
  COPCGroupBase *g = NewGroup(TRUE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev1.AI0"});
  ComPtr<CompletionSink> calls = AdviseCallback(g);
  ComPtr<StreamSink> streams = AdviseStream(g, cfData_);
  calls->hold = true;
  DWORD id = 0;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Read(1, h.data(), 500, &id, &errors), S_OK);  // DA 2.0 read: taken and held
  CoTaskMemFree(errors);
  EXPECT_EQ(id, 2u);
  ASSERT_TRUE(calls->WaitHeld());
  EXPECT_EQ(g->Cancel2(2), E_FAIL);  // already taken

  DWORD tid = 0;
  ASSERT_EQ(g->Read(cfData_, OPC_DS_CACHE, 1, h.data(), &tid, &errors), S_OK);  // DA 1.0
  CoTaskMemFree(errors);
  EXPECT_EQ(tid, 3u);
  ASSERT_EQ(g->Refresh2(OPC_DS_CACHE, 3, &id), S_OK);  // client transaction 3, cancel id 4
  EXPECT_EQ(id, 4u);
  // Cancel(3) must take the DA 1.0 read (transaction id 3), not the refresh that carries the
  // client's transaction id 3; Cancel2(3) finds no DA 2.0 request with cancel id 3.
  EXPECT_EQ(g->Cancel2(3), E_FAIL);
  EXPECT_EQ(g->Cancel(3), S_OK);
  EXPECT_EQ(g->Cancel(3), E_FAIL);
  EXPECT_EQ(g->Cancel(4), E_FAIL);  // a DA 2.0 request is not Cancel's
  EXPECT_EQ(g->Cancel2(4), S_OK);
  {
    std::lock_guard<std::mutex> l(calls->mu);
    ASSERT_EQ(calls->calls.size(), 1u);
    EXPECT_EQ(calls->calls[0].kind, "cancel");
    EXPECT_EQ(calls->calls[0].transaction, 3u);  // the client's transaction id
  }
  // Fill the queue: ids go on from 5 whatever the kind; 1001 are accepted, then the limit.
  DWORD next = 5;
  for (int i = 0; i < 1001; ++i) {
    HRESULT hr;
    if (i % 2) {
      hr = g->Refresh2(OPC_DS_CACHE, 1, &id);
    } else {
      hr = g->Refresh(cfData_, OPC_DS_CACHE, &id);
    }
    ASSERT_EQ(hr, S_OK) << i;
    ASSERT_EQ(id, next++) << i;
  }
  const DWORD before = next;
  EXPECT_EQ(g->Refresh(cfData_, OPC_DS_CACHE, &id), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(g->Refresh2(OPC_DS_CACHE, 0, &id), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(g->Read(cfData_, OPC_DS_CACHE, 1, h.data(), &tid, &errors), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(g->Read(1, h.data(), 0, &id, &errors), CONNECT_E_ADVISELIMIT);
  // One cancelled makes room for exactly one, with the next id.
  EXPECT_EQ(g->Cancel(5), S_OK);
  ASSERT_EQ(g->Refresh(cfData_, OPC_DS_CACHE, &id), S_OK);
  EXPECT_EQ(id, before);
  calls->Let();
  // Every request left is served: the held read, 500 DA 2.0 refreshes and 501 DA 1.0 ones.
  ASSERT_TRUE(calls->WaitCalls(1 + 1 + 500));
  EXPECT_FALSE(streams->Wait(501).empty());
  std::lock_guard<std::mutex> l(calls->mu);
  EXPECT_EQ(calls->calls[1].kind, "read");
  EXPECT_EQ(calls->calls[1].transaction, 500u);
}

// DA 1.0 requests with any invalid handle are refused whole (no id taken); DA 2.0 ones are
// queued for the valid handles; their completions carry those items only.
TEST_F(IoTest, InvalidHandles) {
  COPCGroupBase *g = NewGroup(TRUE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev1.AI0"}, TRUE, 8);
  ComPtr<CompletionSink> calls = AdviseCallback(g);
  ComPtr<StreamSink> streams = AdviseStream(g, cfData_);
  OPCHANDLE two[2] = {h[0], 0xBAD};
  DWORD id = 0;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Read(cfData_, OPC_DS_CACHE, 2, two, &id, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(g->Read(2, two, 61, &id, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  EXPECT_EQ(id, 2u);  // the refused DA 1.0 read took no id
  ASSERT_TRUE(calls->WaitCalls(1));
  {
    std::lock_guard<std::mutex> l(calls->mu);
    EXPECT_EQ(calls->calls[0].kind, "read");
    EXPECT_EQ(calls->calls[0].transaction, 61u);
    EXPECT_EQ(calls->calls[0].clients, std::vector<OPCHANDLE>{8});
    EXPECT_EQ(calls->calls[0].qualities, std::vector<WORD>{kTagQualityGood});  // simulated
  }
  OPCHANDLE bad = 0xBAD;
  ASSERT_EQ(g->Read(1, &bad, 0, &id, &errors), S_FALSE);  // nothing valid: nothing queued
  CoTaskMemFree(errors);
  ASSERT_EQ(g->Read(0, &bad, 0, &id, &errors), S_FALSE);
  CoTaskMemFree(errors);
  DWORD tid = 0;
  // The argument checks.
  EXPECT_EQ(g->Read(cfWrite_, OPC_DS_CACHE, 1, h.data(), &tid, &errors), E_INVALIDARG);
  EXPECT_EQ(g->Read(cfData_, OPC_DS_CACHE, 1, nullptr, &tid, &errors), E_INVALIDARG);
  EXPECT_EQ(g->Read(cfTime_, OPC_DS_CACHE, 1, h.data(), &tid, &errors), CONNECT_E_NOCONNECTION);
  VARIANT v = I2(1);
  EXPECT_EQ(g->Write(cfData_, 1, h.data(), &v, &tid, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(g->Write(cfWrite_, 1, h.data(), &v, &tid, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(g->Refresh(cfTime_, OPC_DS_CACHE, &tid), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(g->Refresh(cfWrite_, OPC_DS_CACHE, &tid), E_INVALIDARG);
  // Refresh2 wants an active item.
  HRESULT *e = nullptr;
  ASSERT_EQ(g->SetActiveState(1, h.data(), FALSE, &e), S_OK);
  CoTaskMemFree(e);
  EXPECT_EQ(g->Refresh2(OPC_DS_CACHE, 0, &id), E_FAIL);
  BOOL on = FALSE;
  EXPECT_EQ(g->SetEnable(FALSE), S_OK);
  EXPECT_EQ(g->GetEnable(&on), S_OK);
  EXPECT_FALSE(on);
  EXPECT_EQ(g->GetEnable(nullptr), E_POINTER);
  g->MarkRemoved();
  EXPECT_EQ(g->Read(1, h.data(), 0, &id, &errors), E_FAIL);
  EXPECT_EQ(g->Cancel2(77), E_FAIL);
  EXPECT_EQ(g->SetEnable(TRUE), S_OK);
}

// An item removed (and drained by an update cycle) while a request for it is queued stays
// valid until the request is completed.
TEST_F(IoTest, ItemRemovedWhileItsRequestIsQueued) {
  COPCGroupBase *g = NewGroup(TRUE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev1.AI0", u"Dev1.DO0"}, TRUE, 30);
  ComPtr<CompletionSink> calls = AdviseCallback(g);
  calls->hold = true;
  DWORD id = 0;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Read(1, &h[0], 1, &id, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(calls->WaitHeld());
  VARIANT v = I2(1);
  ASSERT_EQ(g->Write(1, &h[1], &v, 2, &id, &errors), S_OK);  // queued behind the held read
  CoTaskMemFree(errors);
  ASSERT_EQ(g->RemoveItems(1, &h[1], &errors), S_OK);
  CoTaskMemFree(errors);
  Compare(g);  // drains the removal
  calls->Let();
  ASSERT_TRUE(calls->WaitCalls(2));
  std::lock_guard<std::mutex> l(calls->mu);
  EXPECT_EQ(calls->calls[1].kind, "write");
  EXPECT_EQ(calls->calls[1].clients, std::vector<OPCHANDLE>{31});
  EXPECT_EQ(calls->calls[1].errors, std::vector<HRESULT>{S_OK});
}

// Synchronous reads: from cache the tag's value (0x1C for an inactive item), converted only
// when the quality just read is good; from device through the device.
TEST_F(IoTest, SyncReads) {
  COPCGroupBase *g = NewGroup(TRUE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev3.I2", u"Dev3.Text"}, TRUE, 40);
  HRESULT *e = nullptr;
  ASSERT_EQ(g->SetActiveState(1, &h[1], FALSE, &e), S_OK);
  CoTaskMemFree(e);
  // The item's cache is good while the tag has gone bad: no conversion (a string stays).
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"12");
  Set(i2_, s, 0xC0, 1);
  Compare(g);
  Set(i2_, s, 0x00, 2);
  Set(text_, s, 0xC0, 3);
  VariantClear(&s);
  OPCHANDLE three[3] = {h[0], h[1], 0xBAD};
  OPCITEMSTATE *st = nullptr;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Read(OPC_DS_CACHE, 3, three, &st, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(st[0].hClient, 40u);
  EXPECT_EQ(st[0].wQuality, 0x00);
  EXPECT_EQ(st[0].vDataValue.vt, VT_BSTR);  // bad: as it is
  EXPECT_EQ(FileTimeToU64(st[0].ftTimeStamp), 2u);
  EXPECT_EQ(errors[1], S_OK);
  EXPECT_EQ(st[1].wQuality, OPC_QUALITY_OUT_OF_SERVICE);  // inactive
  EXPECT_EQ(st[1].vDataValue.vt, VT_BSTR);
  EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
  for (int i = 0; i < 3; ++i) VariantClear(&st[i].vDataValue);
  CoTaskMemFree(st);
  CoTaskMemFree(errors);
  // Good now: converted to the requested type (VT_I2); a conversion that fails is the index's
  // error and the call's S_FALSE.
  const struct {
    const char16_t *text;
    HRESULT call, error;
    SHORT value;
  } reads[] = {{u"12", S_OK, S_OK, 12}, {u"70000", S_FALSE, DISP_E_OVERFLOW, 0}};
  for (const auto &c : reads) {
    VARIANT n;
    VariantInit(&n);
    n.vt = VT_BSTR;
    n.bstrVal = SysAllocString(c.text);
    Set(i2_, n, 0xC0, 4);
    VariantClear(&n);
    ASSERT_EQ(g->Read(OPC_DS_CACHE, 1, h.data(), &st, &errors), c.call);
    EXPECT_EQ(errors[0], c.error);
    if (c.error == S_OK) {
      EXPECT_EQ(st[0].vDataValue.vt, VT_I2);
      EXPECT_EQ(st[0].vDataValue.iVal, c.value);
    }
    VariantClear(&st[0].vDataValue);
    CoTaskMemFree(st);
    CoTaskMemFree(errors);
  }
  // From device: a simulated module's tag is read by its device, and the item's cache follows.
  std::vector<OPCHANDLE> sim = Add(g, {u"Dev1.AI0"}, TRUE, 50);
  ASSERT_EQ(g->Read(OPC_DS_DEVICE, 1, sim.data(), &st, &errors), S_OK);
  EXPECT_EQ(st[0].wQuality, kTagQualityGood);
  EXPECT_EQ(st[0].vDataValue.vt, VT_R8);
  {
    CLockGuard lock(g->Core().itemLock);
    EXPECT_EQ(g->Core().items.Find(sim[0])->get()->quality, kTagQualityGood);
  }
  VariantClear(&st[0].vDataValue);
  CoTaskMemFree(st);
  CoTaskMemFree(errors);
  EXPECT_EQ(g->Read(OPC_DS_CACHE, 1, nullptr, &st, &errors), E_POINTER);
}

// Synchronous writes: converted to the tag's type first; a value that does not convert is
// OPC_E_BADTYPE with the tag untouched; read-only tags OPC_E_BADRIGHTS; a device that fails
// the write is the item's error; a written item is delivered again.
TEST_F(IoTest, SyncWrites) {
  COPCGroupBase *g = NewGroup(FALSE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev1.DO0", u"Dev3.I2", u"Dev3.Out", u"Dev1.DO0"}, TRUE, 60);
  Compare(g);
  {
    CLockGuard lock(g->Core().itemLock);
    for (auto &kv : g->Core().items.Entries()) kv.second->changed = false;
  }
  VARIANT word;
  VariantInit(&word);
  word.vt = VT_BSTR;
  word.bstrVal = SysAllocString(u"not a number");
  VARIANT values[4] = {I2(1), I2(3), I2(5), word};
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Write(4, h.data(), values, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_BADRIGHTS);
  EXPECT_EQ(errors[2], E_FAIL);  // the device cannot write
  EXPECT_EQ(errors[3], OPC_E_BADTYPE);
  CoTaskMemFree(errors);
  VariantClear(&word);
  {
    CLockGuard lock(g_tagValueLock);
    EXPECT_EQ(tree_.do0->m_value.vt, VT_BOOL);  // converted, and not overwritten by the string
    EXPECT_EQ(tree_.do0->m_value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(i2_->m_value.vt, VT_I2);
    EXPECT_EQ(i2_->m_value.iVal, 0);
    EXPECT_EQ(out_->m_quality, kTagQualityBad);
  }
  CLockGuard lock(g->Core().itemLock);
  EXPECT_TRUE(g->Core().items.Find(h[0])->get()->changed);
  EXPECT_FALSE(g->Core().items.Find(h[1])->get()->changed);
  EXPECT_FALSE(g->Core().items.Find(h[3])->get()->changed);
}

// DA 1.0 reads and refreshes complete as streams built from the request's own items, even
// when an update cycle has cleared the changed flags meanwhile; a read of a data-with-time
// connection carries the timestamps.
TEST_F(IoTest, DA1ReadAndRefreshCompletions) {
  COPCGroupBase *g = NewGroup(TRUE);
  std::vector<OPCHANDLE> h = Add(g, {u"Dev3.I2", u"Dev1.AI0", u"Dev3.Text"}, TRUE, 70);
  HRESULT *e = nullptr;
  ASSERT_EQ(g->SetActiveState(1, &h[2], FALSE, &e), S_OK);
  CoTaskMemFree(e);
  Set(i2_, I2(42), 0xC0, 0x1234567);
  Compare(g);  // every item changed: only the requested ones belong in a read's completion
  ComPtr<StreamSink> timed = AdviseStream(g, cfTime_);
  DWORD tid = 0;
  HRESULT *errors = nullptr;
  ASSERT_EQ(g->Read(cfTime_, OPC_DS_CACHE, 1, h.data(), &tid, &errors), S_OK);
  CoTaskMemFree(errors);
  Bytes want;
  want.d(56).d(1).d(77).d(tid).d(0).d(70).d(40).w(0xC0).w(0).q(0x1234567);
  want.w(VT_I2).w(0).w(0).w(0).q(42);
  EXPECT_EQ(timed->Wait(1), want.str());
  // A requested item that is inactive is in the completion, out of service.
  OPCHANDLE inactive = h[2];
  ASSERT_EQ(g->Read(cfTime_, OPC_DS_CACHE, 1, &inactive, &tid, &errors), S_OK);
  CoTaskMemFree(errors);
  std::string one = timed->Wait(2);
  ASSERT_EQ(one.size(), 20u + 20 + 16 + 6);  // an empty string
  EXPECT_EQ(one.substr(4, 4), Bytes().d(1).str());
  EXPECT_EQ(one.substr(20, 4), Bytes().d(72).str());
  EXPECT_EQ(one.substr(28, 2), Bytes().w(OPC_QUALITY_OUT_OF_SERVICE).str());
  // The refresh: every active item.
  ASSERT_EQ(g->Refresh(cfTime_, OPC_DS_CACHE, &tid), S_OK);
  std::string refresh = timed->Wait(3);
  ASSERT_GE(refresh.size(), 20u);
  EXPECT_EQ(refresh.substr(4, 4), Bytes().d(2).str());
  EXPECT_EQ(refresh.substr(12, 4), Bytes().d(tid).str());
}

// The update thread delivers changed active items to the DA 1.0 data sinks as streams with
// transaction id 0, beside the DA 2.0 callbacks.
TEST_F(IoTest, UpdateCyclesDeliverStreams) {
  COPCGroupBase *g = NewGroup(TRUE);
  Add(g, {u"Dev3.I2"}, TRUE, 90);
  auto sink = com::MakeObject<StreamSink>();
  sink->completionsOnly = false;
  FORMATETC fe{CLIPFORMAT(cfData_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD conn = 0;
  ASSERT_EQ(g->DAdvise(&fe, 0, sink.get(), &conn), S_OK);
  Set(i2_, I2(7), 0xC0, 77);
  g->Core().Wake();
  Bytes want;
  want.d(20 + 12 + 16).d(1).d(77).d(0).d(0).d(90).d(32).w(0xC0).w(0);
  want.w(VT_I2).w(0).w(0).w(0).q(7);
  // The thread's first cycle may deliver the value the tag had before; the change follows.
  std::string got;
  for (size_t n = 1; n < 4; ++n) {
    got = sink->Wait(n);
    if (got.empty() || got == want.str()) break;
  }
  EXPECT_EQ(got, want.str());
}

// Values that have no 32-bit image go out empty with quality bad: an array of more than one
// dimension, and an element type with no fixed size.
TEST(Da1Stream, ValuesWithNoImage) {
  double cells[4] = {1, 2, 3, 4};
  struct {
    SAFEARRAY head;
    SAFEARRAYBOUND more;
  } twoDims{};
  twoDims.head.cDims = 2;
  twoDims.head.cbElements = 8;
  twoDims.head.pvData = cells;
  twoDims.head.rgsabound[0] = {2, 0};
  twoDims.more = {2, 0};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_R8;
  v.parray = &twoDims.head;
  da1::StreamItem item{3, 0xC0, {0, 0}, &v};
  Bytes want;
  want.d(20 + 12 + 16).d(1).d(4).d(5).d(0).d(3).d(32).w(0x00).w(0);
  want.w(VT_EMPTY).w(0).w(0).w(0).q(0);
  std::vector<uint8_t> got = da1::DataStream(false, 4, 5, {item});
  EXPECT_EQ(std::string(got.begin(), got.end()), want.str());
}

}  // namespace
