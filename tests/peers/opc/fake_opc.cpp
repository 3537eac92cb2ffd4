/*
 * Simulates an OPC DA server in memory, over a fixed space of four items. A class factory makes
 * Server objects; a server makes groups and keeps them by server handle, and each group keeps its
 * items, each with its own value, by item handle. Reads and writes work on those stored values,
 * and asynchronous results are sent to the caller's sinks before the call returns, so no worker
 * thread is involved. Arrays and strings handed out are task memory that the caller frees. Locks
 * are taken in the order server, then group, and sinks are called with neither held.
 */
#include "peers/opc/fake_opc.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/utf.h"
#include "win32/time.h"

using com::ComPtr;

namespace fakeopc {
namespace {

// Copies s into task memory and adds the terminator, because a view need not end in one. Seven
// characters such as Dev.Int take 16 bytes. The receiver frees the block with CoTaskMemFree.
LPWSTR TaskStr(std::u16string_view s) {
  auto *p = static_cast<WCHAR *>(CoTaskMemAlloc((s.size() + 1) * 2));
  std::memcpy(p, s.data(), s.size() * 2);
  p[s.size()] = 0;
  return p;
}

// The zero fill matters to the callers: an HRESULT entry starts as S_OK, a VARIANT as VT_EMPTY and
// a pointer as null, so loops below write just the entries that differ. For n of 0 it still asks
// for one byte, so an empty result is a real block that the caller frees like any other.
template <class T>
T *TaskArray(size_t n) {
  auto *p = static_cast<T *>(CoTaskMemAlloc(n ? n * sizeof(T) : 1));
  std::memset(p, 0, n ? n * sizeof(T) : 1);
  return p;
}

// Turns a null string into an empty one, since building a std::u16string from null is undefined.
std::u16string Str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// One entry of the address space; vt is the canonical type, to which written values are converted.
// Items keep pointers to these entries, which stay valid because the table is static.
struct ItemDef {
  const char16_t *id;
  VARTYPE vt;
};
const ItemDef kSpace[] = {{u"Dev.Int", VT_I4},
                          {u"Dev.Real", VT_R8},
                          {u"Dev.Text", VT_BSTR},
                          {u"Dev.Arr", VT_ARRAY | VT_I2}};

// Matches the whole id, case included, and gives nullptr for null or unknown ids. The pointer
// leads into kSpace, so nobody frees it.
const ItemDef *Find(LPCWSTR id) {
  if (!id) return nullptr;
  for (auto &s : kSpace)
    if (std::u16string(s.id) == id) return &s;
  return nullptr;
}

// Overwrites v without clearing it, so v must not own anything yet. Afterwards the caller owns the
// string or array inside and has to release it with VariantClear.
void InitialValue(const ItemDef &s, VARIANT *v) {
  VariantInit(v);
  v->vt = s.vt;
  switch (s.vt) {
    case VT_I4:
      v->lVal = 42;
      break;
    case VT_R8:
      v->dblVal = 2.5;
      break;
    case VT_BSTR:
      v->bstrVal = SysAllocString(u"hello");
      break;
    // Covers the array type, the one entry of kSpace without a case of its own: a vector of three
    // shorts holding 1, 2, 3. A new scalar type in kSpace needs its own case, or it would get this
    // array under the wrong vt.
    default: {
      SAFEARRAY *a = SafeArrayCreateVector(VT_I2, 0, 3);
      for (LONG i = 0; i < 3; ++i) {
        SHORT x = SHORT(i + 1);
        SafeArrayPutElement(a, &i, &x);
      }
      v->parray = a;
    }
  }
}

// Used for every item state, delivery and stream header, so time stamps do not change from one
// read to the next.
constexpr FILETIME kStamp = {0x11223344, 0x01D00000};
// Handed out with each accepted item and each enumerated attribute. AddOrValidate takes back
// either these four bytes or no blob.
const BYTE kBlob[4] = {1, 2, 3, 4};

// A plain struct without a destructor: copying it copies the bits of value, so two copies would
// share one string or array. Whoever duplicates an item must go through VariantCopy, as CloneGroup
// does, and whoever drops one must call VariantClear.
struct Item {
  const ItemDef *item;
  OPCHANDLE hClient;
  bool active;
  VARTYPE requested;
  VARIANT value;
};

// Device reads meet here: all 64 or a 5 s time-out.
struct Barrier {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Counts the caller in, then waits until n have come; the wait gives up mu, so the others can
  // enter. The count is not reset: once 64 callers have arrived, later ones pass without waiting,
  // and a caller that timed out stays counted. False means the time-out passed first.
  bool Meet(int n) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived >= n; });
  }
};
// One for the whole process, so device reads on different groups and servers count together.
Barrier g_barrier;

// Walks a snapshot of a group's items taken in CreateEnumerator, so later changes to the group do
// not show here and no group lock is needed. pos_ stays between 0 and the number of entries.
class AttrEnum : public com::Object<AttrEnum, IEnumOPCItemAttributes> {
 public:
  struct Entry {
    std::u16string id;
    OPCHANDLE hClient, hServer;
    bool active;
    VARTYPE requested, canonical;
  };
  AttrEnum(std::vector<Entry> e, size_t pos = 0) : items_(std::move(e)), pos_(pos) {}
  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES **pp, ULONG *fetched) override {
    if (!pp || !fetched) return E_POINTER;
    ULONG n = 0;
    // Sized by what is left, not by what was asked: with four entries, pos_ 3 and celt 10 there is
    // room for one. The loop below stops at the same bound, so it cannot run past the block.
    auto *a = TaskArray<OPCITEMATTRIBUTES>(std::min<size_t>(celt, items_.size() - pos_));
    while (n < celt && pos_ < items_.size()) {
      auto &e = items_[pos_++];
      OPCITEMATTRIBUTES &x = a[n++];
      // An empty string in its own block, not null, so the receiver frees it in the same way as
      // the item id.
      x.szAccessPath = TaskStr(u"");
      x.szItemID = TaskStr(e.id);
      x.bActive = e.active;
      x.hClient = e.hClient;
      x.hServer = e.hServer;
      x.dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
      x.dwBlobSize = 4;
      x.pBlob = TaskArray<BYTE>(4);
      std::memcpy(x.pBlob, kBlob, 4);
      x.vtRequestedDataType = e.requested;
      x.vtCanonicalDataType = e.canonical;
      x.dwEUType = OPC_ANALOG;
      // An analog item describes its range as two doubles, low then high, here 0 and 100. The
      // array belongs to vEUInfo from here on, and the receiver frees it by clearing that variant.
      SAFEARRAY *lim = SafeArrayCreateVector(VT_R8, 0, 2);
      LONG i0 = 0, i1 = 1;
      double lo = 0, hi = 100;
      SafeArrayPutElement(lim, &i0, &lo);
      SafeArrayPutElement(lim, &i1, &hi);
      x.vEUInfo.vt = VT_ARRAY | VT_R8;
      x.vEUInfo.parray = lim;
    }
    *pp = a;
    *fetched = n;
    // S_FALSE tells the caller that the end came before celt entries; asking for zero entries is a
    // success.
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // The step is cut to what is left, so pos_ cannot pass the end. With four entries and pos_ 3,
    // Skip(2) moves to 4 and returns S_FALSE.
    size_t left = items_.size() - pos_;
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumOPCItemAttributes **pp) override {
    if (!pp) return E_POINTER;
    // The clone gets its own copy of the entries and starts at the current position, so the two
    // then advance independently. detach hands the clone's reference to the caller.
    auto c = com::MakeObject<AttrEnum>(items_, pos_);
    *pp = c.detach();
    return S_OK;
  }

 private:
  com::ModuleObject mod_;
  std::vector<Entry> items_;
  size_t pos_;
};

// Set by SetClientName("refuse-data-callback"): groups made from then on in this process
// offer no IOPCDataCallback connection point (a server of OPC DA 1.0 only).
std::atomic<bool> g_refuseDataCallback{false};

// Read and Write exist three times, once for each IO interface, and are told apart by their
// parameters alone. mu_ guards the items, the advises and the settings that SetState changes. It
// is not recursive, so helpers that lock it themselves, such as ApplyWrites, ClientHandles,
// HasAdvise and SinksFor, must be called without it.
class Group : public com::Object<Group, IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO,
                                 IOPCAsyncIO2, IDataObject, com::ConnectionPointContainerImpl> {
 public:
  Group(std::u16string name, OPCHANDLE hServer, OPCHANDLE hClient, DWORD rate, BOOL active)
      : name_(std::move(name)), hServer_(hServer), hClient_(hClient), rate_(rate), active_(active) {
    // The point is created even for a group that refuses it, so data_ can be used without a null
    // check; FindConnectionPoint does the hiding.
    data_ = &AddConnectionPoint(IID_IOPCDataCallback);
    // Taken once here, so a later change of the global flag does not alter groups that exist
    // already.
    refuseDataCallback_ = g_refuseDataCallback.load();
    // Registering a name again returns the same id, so a client that registers these two names
    // gets formats that compare equal to the ones stored here.
    cfDataTime_ = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
    cfWrite_ = RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE");
  }
  ~Group() override {
    // Item does not free its value, so strings and arrays have to be released here.
    for (auto &kv : items_) VariantClear(&kv.second.value);
  }
  // Server calls this while it holds its own mutex, which fixes the lock order; code in Group must
  // therefore not call into the server with mu_ held.
  const std::u16string &name() {
    std::lock_guard<std::mutex> g(mu_);
    return name_;
  }

  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) override {
    // Answers as if the point did not exist, which is how a client learns that it has to fall back
    // to the older IDataObject advises.
    if (refuseDataCallback_ && riid == IID_IOPCDataCallback) {
      if (ppcp) *ppcp = nullptr;
      return CONNECT_E_NOCONNECTION;
    }
    return com::ConnectionPointContainerImpl::FindConnectionPoint(riid, ppcp);
  }

  // IOPCGroupStateMgt
  HRESULT GetState(DWORD *pRate, BOOL *pActive, LPWSTR *ppName, LONG *pBias, FLOAT *pDead,
                   DWORD *pLcid, OPCHANDLE *phClient, OPCHANDLE *phServer) override {
    if (!pRate || !pActive || !ppName || !pBias || !pDead || !pLcid || !phClient || !phServer)
      return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    *pRate = rate_;
    *pActive = active_;
    *ppName = TaskStr(name_);
    *pBias = bias_;
    *pDead = deadband_;
    *pLcid = lcid_;
    *phClient = hClient_;
    *phServer = hServer_;
    return S_OK;
  }
  HRESULT SetState(DWORD *pRate, DWORD *pRevised, BOOL *pActive, LONG *pBias, FLOAT *pDead,
                   DWORD *pLcid, OPCHANDLE *phClient) override {
    // A null input pointer leaves that setting as it is; the revised rate is the one argument that
    // must be given, and AddGroup passes a dummy for it.
    if (!pRevised) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    // Ten is the fastest rate offered. A request for 5 is stored and reported as 10 and answered
    // with OPC_S_UNSUPPORTEDRATE; a request for 250 is kept and gives S_OK.
    if (pRate) rate_ = *pRate < 10 ? 10 : *pRate;
    if (pActive) active_ = *pActive;
    if (pBias) bias_ = *pBias;
    if (pDead) {
      if (*pDead < 0 || *pDead > 100) return E_INVALIDARG;
      deadband_ = *pDead;
    }
    if (pLcid) lcid_ = *pLcid;
    if (phClient) hClient_ = *phClient;
    *pRevised = rate_;
    return pRate && *pRate != rate_ ? OPC_S_UNSUPPORTEDRATE : S_OK;
  }
  HRESULT SetName(LPCWSTR name) override {
    if (!name || !*name) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    name_ = name;
    return S_OK;
  }
  HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN *ppUnk) override;

  // IOPCItemMgt
  HRESULT AddItems(DWORD count, OPCITEMDEF *defs, OPCITEMRESULT **ppRes, HRESULT **ppErr) override {
    return AddOrValidate(count, defs, ppRes, ppErr, true);
  }
  // Runs the same checks as AddItems but stores nothing, so the handles in the result are 0. The
  // unnamed flag is not read: the blob is filled in for each accepted item.
  HRESULT ValidateItems(DWORD count, OPCITEMDEF *defs, BOOL, OPCITEMRESULT **ppRes,
                        HRESULT **ppErr) override {
    return AddOrValidate(count, defs, ppRes, ppErr, false);
  }
  HRESULT RemoveItems(DWORD count, OPCHANDLE *hs, HRESULT **ppErr) override {
    return PerItem(count, hs, ppErr, [&](OPCHANDLE h, DWORD) {
      auto it = items_.find(h);
      if (it == items_.end()) return OPC_E_INVALIDHANDLE;
      // Erasing the entry would not free the string or array in it, so it is cleared first. A
      // handle listed twice succeeds once and then gives OPC_E_INVALIDHANDLE.
      VariantClear(&it->second.value);
      items_.erase(it);
      return S_OK;
    });
  }
  HRESULT SetActiveState(DWORD count, OPCHANDLE *hs, BOOL active, HRESULT **ppErr) override {
    return PerItem(count, hs, ppErr, [&](OPCHANDLE h, DWORD) {
      auto it = items_.find(h);
      if (it == items_.end()) return OPC_E_INVALIDHANDLE;
      it->second.active = active != 0;
      return S_OK;
    });
  }
  HRESULT SetClientHandles(DWORD count, OPCHANDLE *hs, OPCHANDLE *hc, HRESULT **ppErr) override {
    // hc is needed just when there are entries to pair with; a count of zero goes on to PerItem,
    // which refuses it.
    if (count && !hc) return E_INVALIDARG;
    return PerItem(count, hs, ppErr, [&](OPCHANDLE h, DWORD i) {
      auto it = items_.find(h);
      if (it == items_.end()) return OPC_E_INVALIDHANDLE;
      it->second.hClient = hc[i];
      return S_OK;
    });
  }
  HRESULT SetDatatypes(DWORD count, OPCHANDLE *hs, VARTYPE *vts, HRESULT **ppErr) override {
    if (count && !vts) return E_INVALIDARG;
    return PerItem(count, hs, ppErr, [&](OPCHANDLE h, DWORD i) {
      auto it = items_.find(h);
      if (it == items_.end()) return OPC_E_INVALIDHANDLE;
      // Checked per item, so one bad type fails its own entry, keeps that item's former type and
      // lets the rest go through.
      if (!com::IsValidVariantType(vts[i])) return OPC_E_BADTYPE;
      it->second.requested = vts[i];
      return S_OK;
    });
  }
  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN *ppUnk) override {
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    if (riid != IID_IEnumOPCItemAttributes) return E_NOINTERFACE;
    // The entries are copied under the lock and the enumerator is built after it is released, in
    // the order of the item handles, because items_ is a sorted map.
    std::vector<AttrEnum::Entry> e;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &kv : items_)
        e.push_back({kv.second.item->id, kv.second.hClient, kv.first, kv.second.active,
                     kv.second.requested, kv.second.item->vt});
    }
    // A group without items yields S_FALSE and a null pointer, so callers have to test the pointer
    // and not just FAILED.
    if (e.empty()) return S_FALSE;
    auto en = com::MakeObject<AttrEnum>(std::move(e));
    return en->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
  }

  // IOPCSyncIO
  HRESULT Read(OPCDATASOURCE src, DWORD count, OPCHANDLE *hs, OPCITEMSTATE **ppStates,
               HRESULT **ppErr) override {
    if (!ppStates || !ppErr) return E_INVALIDARG;
    *ppStates = nullptr;
    *ppErr = nullptr;
    if (!count || !hs) return E_INVALIDARG;
    // The wait has to come before mu_ is taken: readers of the same group would otherwise block on
    // the mutex and never reach the barrier. Other sources do not wait. A reader that timed out
    // still gets its values, but with quality UNCERTAIN, which shows that the 64 did not meet.
    bool met = src == OPC_DS_DEVICE ? g_barrier.Meet(64) : true;
    auto *st = TaskArray<OPCITEMSTATE>(count);
    auto *er = TaskArray<HRESULT>(count);
    bool partial = false;
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) {
      auto it = items_.find(hs[i]);
      if (it == items_.end()) {
        // The state at this index stays zeroed, so its value is VT_EMPTY and can be cleared like
        // the others.
        er[i] = OPC_E_INVALIDHANDLE;
        partial = true;
        continue;
      }
      st[i].hClient = it->second.hClient;
      st[i].ftTimeStamp = kStamp;
      st[i].wQuality = met ? OPC_QUALITY_GOOD : OPC_QUALITY_UNCERTAIN;
      // A deep copy, since the caller frees the returned value while the group keeps its own.
      VariantCopy(&st[i].vDataValue, &it->second.value);
    }
    *ppStates = st;
    *ppErr = er;
    // S_FALSE means that at least one entry failed and the error array has to be read; both arrays
    // are valid in either case.
    return partial ? S_FALSE : S_OK;
  }
  HRESULT Write(DWORD count, OPCHANDLE *hs, VARIANT *vals, HRESULT **ppErr) override {
    if (!ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs || !vals) return E_INVALIDARG;
    std::vector<HRESULT> errs = ApplyWrites(count, hs, vals);
    auto *er = TaskArray<HRESULT>(count);
    bool partial = false;
    for (DWORD i = 0; i < count; ++i) {
      er[i] = errs[i];
      partial |= FAILED(errs[i]);
    }
    *ppErr = er;
    return partial ? S_FALSE : S_OK;
  }

  // IOPCAsyncIO (DA 1.0)
  HRESULT Read(DWORD conn, OPCDATASOURCE, DWORD count, OPCHANDLE *hs, DWORD *pTid,
               HRESULT **ppErr) override {
    if (!pTid || !ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs) return E_INVALIDARG;
    // Done before the guard below, because HasAdvise locks mu_ itself and a second lock from the
    // same thread would hang.
    if (!HasAdvise(conn)) return CONNECT_E_NOCONNECTION;
    auto *er = TaskArray<HRESULT>(count);
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) er[i] = items_.count(hs[i]) ? S_OK : OPC_E_INVALIDHANDLE;
    *pTid = ++tid_;
    *ppErr = er;
    return S_OK;
  }
  HRESULT Write(DWORD conn, DWORD count, OPCHANDLE *hs, VARIANT *vals, DWORD *pTid,
                HRESULT **ppErr) override {
    if (!pTid || !ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs || !vals) return E_INVALIDARG;
    if (!HasAdvise(conn)) return CONNECT_E_NOCONNECTION;
    std::vector<HRESULT> errs = ApplyWrites(count, hs, vals);
    auto *er = TaskArray<HRESULT>(count);
    std::memcpy(er, errs.data(), count * sizeof(HRESULT));
    {
      std::lock_guard<std::mutex> g(mu_);
      *pTid = ++tid_;
    }
    *ppErr = er;
    // Runs after the lock block has closed, because it takes mu_ again and then calls the sinks. A
    // sink therefore sees this transaction id before the caller's Write has returned.
    SendWriteStream(*pTid, count, hs, errs.data());
    return S_OK;
  }
  HRESULT Refresh(DWORD conn, OPCDATASOURCE, DWORD *pTid) override {
    if (!pTid) return E_INVALIDARG;
    if (!HasAdvise(conn)) return CONNECT_E_NOCONNECTION;
    {
      std::lock_guard<std::mutex> g(mu_);
      *pTid = ++tid_;
    }
    SendDataStream(*pTid);
    return S_OK;
  }
  // Nothing is ever pending, so this just tells ids already given out from others: after three
  // transactions 1 to 3 succeed, while 0 and 4 fail.
  HRESULT Cancel(DWORD tid) override { return tid && tid <= tid_ ? S_OK : E_FAIL; }

  // IOPCAsyncIO2
  HRESULT Read(DWORD count, OPCHANDLE *hs, DWORD tid, DWORD *pCancel, HRESULT **ppErr) override {
    if (!pCancel || !ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs) return E_INVALIDARG;
    // With no sink connected there would be nobody to receive the result, so the call is refused
    // before an id is used up.
    if (!data_->Count()) return CONNECT_E_NOCONNECTION;
    *pCancel = ++tid_;
    *ppErr = TaskArray<HRESULT>(count);
    // Two ids are in play: tid is the caller's own and comes back in the callback, while the
    // cancel id is drawn from tid_. The error array returned by the call stays all S_OK; a bad
    // handle is reported in the callback's errors.
    Deliver(false, tid, count, hs);
    return S_OK;
  }
  HRESULT Write(DWORD count, OPCHANDLE *hs, VARIANT *vals, DWORD tid, DWORD *pCancel,
                HRESULT **ppErr) override {
    if (!pCancel || !ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs || !vals) return E_INVALIDARG;
    if (!data_->Count()) return CONNECT_E_NOCONNECTION;
    std::vector<HRESULT> errs = ApplyWrites(count, hs, vals);
    *pCancel = ++tid_;
    *ppErr = TaskArray<HRESULT>(count);
    // Gathered before the sinks are called, since it needs mu_. An unknown handle gets client
    // handle 0, and its entry in errs carries the failure.
    std::vector<OPCHANDLE> hc = ClientHandles(count, hs);
    for (auto &s : data_->Sinks<IOPCDataCallback>())
      s->OnWriteComplete(tid, hClient_, S_OK, count, hc.data(), errs.data());
    return S_OK;
  }
  HRESULT Refresh2(OPCDATASOURCE, DWORD tid, DWORD *pCancel) override {
    if (!pCancel) return E_INVALIDARG;
    if (!data_->Count()) return CONNECT_E_NOCONNECTION;
    // Collects the active items under the lock and lets go before Deliver, which locks again. An
    // item removed in between is delivered with OPC_E_INVALIDHANDLE. With no active item the call
    // fails and no callback is made.
    std::vector<OPCHANDLE> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &kv : items_)
        if (kv.second.active) all.push_back(kv.first);
    }
    if (all.empty()) return E_FAIL;
    *pCancel = ++tid_;
    Deliver(true, tid, DWORD(all.size()), all.data());
    return S_OK;
  }
  HRESULT Cancel2(DWORD id) override {
    if (!id || id > tid_) return E_FAIL;
    // The work behind any id has already finished by now, so the confirmation is sent for each id
    // that was ever given out.
    for (auto &s : data_->Sinks<IOPCDataCallback>()) s->OnCancelComplete(id, hClient_);
    return S_OK;
  }
  HRESULT SetEnable(BOOL en) override {
    enable_ = en;
    return S_OK;
  }
  HRESULT GetEnable(BOOL *pEn) override {
    if (!pEn) return E_INVALIDARG;
    *pEn = enable_;
    return S_OK;
  }

  // IDataObject
  HRESULT GetData(FORMATETC *f, STGMEDIUM *m) override {
    if (!f || !m) return E_INVALIDARG;
    if (f->cfFormat != cfDataTime_) return DV_E_FORMATETC;
    // tymed is a set of bits, so a caller may offer several media as long as global memory is
    // among them.
    if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    m->tymed = TYMED_HGLOBAL;
    // Transaction id 0 marks a stream that answers no asynchronous request; the ids drawn from
    // tid_ begin at 1.
    m->hGlobal = BuildDataStream(0);
    // Null means that the receiver owns hGlobal and frees it through ReleaseStgMedium.
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC *f) override {
    if (!f) return E_INVALIDARG;
    return f->cfFormat == cfDataTime_ || f->cfFormat == cfWrite_ ? S_OK : DV_E_FORMATETC;
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC *in, FORMATETC *out) override {
    if (!in || !out) return E_INVALIDARG;
    *out = *in;
    // A null target device says that the data does not depend on one.
    out->ptd = nullptr;
    return S_OK;
  }
  HRESULT SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC **pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT DAdvise(FORMATETC *f, DWORD, IAdviseSink *sink, DWORD *conn) override {
    if (!f || !sink || !conn) return E_INVALIDARG;
    if (f->cfFormat != cfDataTime_ && f->cfFormat != cfWrite_) return DV_E_FORMATETC;
    std::lock_guard<std::mutex> g(mu_);
    *conn = nextAdvise_++;
    // The format stored with the sink decides which stream reaches it, data or write completion; a
    // client that wants both advises twice.
    advises_[*conn] = {f->cfFormat, ComPtr<IAdviseSink>(sink)};
    return S_OK;
  }
  HRESULT DUnadvise(DWORD conn) override {
    // Declared before the guard so that it is destroyed after the mutex is released: dropping the
    // last reference to a sink can run foreign code, which must not happen under mu_.
    ComPtr<IAdviseSink> old;
    std::lock_guard<std::mutex> g(mu_);
    auto it = advises_.find(conn);
    if (it == advises_.end()) return OLE_E_NOCONNECTION;
    old = std::move(it->second.sink);
    advises_.erase(it);
    return S_OK;
  }
  HRESULT EnumDAdvise(IEnumSTATDATA **pp) override {
    if (pp) *pp = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
  }

 private:
  // The shared frame of the calls that change one item per handle. It runs f(handle, index) for
  // each entry with mu_ held, so f may use items_ directly but must not call anything that locks
  // the group. The index lets f pick the matching entry of a second array.
  template <class F>
  HRESULT PerItem(DWORD count, OPCHANDLE *hs, HRESULT **ppErr, F f) {
    if (!ppErr) return E_INVALIDARG;
    *ppErr = nullptr;
    if (!count || !hs) return E_INVALIDARG;
    auto *er = TaskArray<HRESULT>(count);
    bool partial = false;
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) {
      er[i] = f(hs[i], i);
      partial |= FAILED(er[i]);
    }
    *ppErr = er;
    return partial ? S_FALSE : S_OK;
  }
  // Each definition is judged on its own, so a bad one does not undo the others. Adding a known,
  // an unknown and a known id to a new group gives handles 100, 0 and 101, one error and S_FALSE.
  HRESULT AddOrValidate(DWORD count, OPCITEMDEF *defs, OPCITEMRESULT **ppRes, HRESULT **ppErr,
                        bool add) {
    if (!ppRes || !ppErr) return E_INVALIDARG;
    *ppRes = nullptr;
    *ppErr = nullptr;
    if (!count || !defs) return E_INVALIDARG;
    auto *res = TaskArray<OPCITEMRESULT>(count);
    auto *er = TaskArray<HRESULT>(count);
    bool partial = false;
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) {
      const ItemDef *s = Find(defs[i].szItemID);
      if (!s) {
        er[i] = OPC_E_UNKNOWNITEMID;
        partial = true;
        continue;
      }
      // No blob at all is fine. The size is compared first, so pBlob is not read unless it is said
      // to hold four bytes.
      if (defs[i].dwBlobSize != 0 &&
          (defs[i].dwBlobSize != 4 || std::memcmp(defs[i].pBlob, kBlob, 4) != 0)) {
        er[i] = E_INVALIDARG;  // the only blob this server knows is its own
        partial = true;
        continue;
      }
      // A number is drawn only after the checks have passed, so rejected entries and validation do
      // not use up handles.
      OPCHANDLE h = add ? nextItem_++ : 0;
      if (add) {
        Item it{s, defs[i].hClient, defs[i].bActive != 0, defs[i].vtRequestedDataType, {}};
        InitialValue(*s, &it.value);
        // The bits of the value move into the map and the local copy is simply forgotten; clearing
        // it here would free a string or array that the map now uses.
        items_[h] = it;
      }
      res[i].hServer = h;
      res[i].vtCanonicalDataType = s->vt;
      res[i].dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
      res[i].dwBlobSize = 4;
      res[i].pBlob = TaskArray<BYTE>(4);
      std::memcpy(res[i].pBlob, kBlob, 4);
    }
    *ppRes = res;
    *ppErr = er;
    return partial ? S_FALSE : S_OK;
  }
  // Returns one result for each handle and takes the lock itself. With a handle listed twice, the
  // later value stays.
  std::vector<HRESULT> ApplyWrites(DWORD count, OPCHANDLE *hs, VARIANT *vals) {
    std::vector<HRESULT> errs(count, S_OK);
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) {
      auto it = items_.find(hs[i]);
      if (it == items_.end()) {
        errs[i] = OPC_E_INVALIDHANDLE;
        continue;
      }
      VARIANT v;
      VariantInit(&v);
      // Converts into a fresh variant first, so a value that does not fit the canonical type
      // leaves the stored one untouched. A VT_I4 of 7 written to Dev.Real is stored as the double
      // 7.
      if (FAILED(VariantChangeType(&v, &vals[i], 0, it->second.item->vt))) {
        errs[i] = OPC_E_BADTYPE;
        continue;
      }
      VariantClear(&it->second.value);
      // Ownership passes to the item by this plain assignment, so v must not be cleared
      // afterwards. The old value was released just above.
      it->second.value = v;
    }
    return errs;
  }
  std::vector<OPCHANDLE> ClientHandles(DWORD count, OPCHANDLE *hs) {
    std::vector<OPCHANDLE> hc(count, 0);
    std::lock_guard<std::mutex> g(mu_);
    for (DWORD i = 0; i < count; ++i) {
      auto it = items_.find(hs[i]);
      if (it != items_.end()) hc[i] = it->second.hClient;
    }
    return hc;
  }
  // Builds parallel arrays indexed like hs, then calls each connected sink: OnDataChange for a
  // refresh, OnReadComplete for a read. It must be called without mu_.
  void Deliver(bool change, DWORD tid, DWORD count, OPCHANDLE *hs) {
    std::vector<OPCHANDLE> hc(count);
    std::vector<VARIANT> vals(count);
    std::vector<WORD> quals(count, OPC_QUALITY_GOOD);
    std::vector<FILETIME> times(count, kStamp);
    std::vector<HRESULT> errs(count, S_OK);
    {
      std::lock_guard<std::mutex> g(mu_);
      for (DWORD i = 0; i < count; ++i) {
        // Comes before the lookup so that entries with a bad handle hold a valid empty variant,
        // which the clean-up at the end can clear too.
        VariantInit(&vals[i]);
        auto it = items_.find(hs[i]);
        if (it == items_.end()) {
          errs[i] = OPC_E_INVALIDHANDLE;
          continue;
        }
        hc[i] = it->second.hClient;
        VariantCopy(&vals[i], &it->second.value);
      }
    }
    // The lock is gone by here, so a sink may call back into the group without hanging.
    for (auto &s : data_->Sinks<IOPCDataCallback>()) {
      if (change)
        s->OnDataChange(tid, hClient_, S_OK, S_OK, count, hc.data(), vals.data(), quals.data(),
                        times.data(), errs.data());
      else
        s->OnReadComplete(tid, hClient_, S_OK, S_OK, count, hc.data(), vals.data(), quals.data(),
                          times.data(), errs.data());
    }
    // Arguments of a callback remain the caller's, so the copies made above are released here once
    // all sinks have seen them.
    for (auto &v : vals) VariantClear(&v);
  }
  bool HasAdvise(DWORD conn) {
    std::lock_guard<std::mutex> g(mu_);
    return advises_.count(conn) != 0;
  }
  // Returns its own references, so the sinks can be called without mu_ and stay alive even if
  // DUnadvise removes one meanwhile.
  std::vector<ComPtr<IAdviseSink>> SinksFor(UINT cf) {
    std::vector<ComPtr<IAdviseSink>> out;
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : advises_)
      if (kv.second.cf == cf) out.push_back(kv.second.sink);
    return out;
  }
  // The data-with-time stream of the scalar items: group header, item headers, 16-byte values.
  HGLOBAL BuildDataStream(DWORD tid) {
    // The variants are copied bit by bit, which is sound just because VT_I4 and VT_R8 own no
    // memory. Admitting strings or arrays here would need deep copies and a variable size per
    // value.
    std::vector<std::pair<OPCHANDLE, VARIANT>> vals;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &kv : items_)
        if (kv.second.value.vt == VT_I4 || kv.second.value.vt == VT_R8)
          vals.push_back({kv.second.hClient, kv.second.value});
    }
    size_t n = vals.size();
    // One block: the group header, then n item headers, then n values. The first 16 bytes of a
    // VARIANT hold its type and an eight-byte scalar, which is enough for the two types let
    // through above.
    size_t size = sizeof(OPCGROUPHEADER) + n * sizeof(OPCITEMHEADER1) + n * 16;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    auto *p = static_cast<BYTE *>(GlobalLock(h));
    OPCGROUPHEADER gh{DWORD(size), DWORD(n), hClient_, tid, S_OK};
    std::memcpy(p, &gh, sizeof gh);
    for (size_t i = 0; i < n; ++i) {
      // Offsets count from the start of the block. With two items the first value follows both
      // headers and the second lies 16 bytes further on.
      OPCITEMHEADER1 ih{vals[i].first, DWORD(sizeof gh + n * sizeof(OPCITEMHEADER1) + i * 16),
                        OPC_QUALITY_GOOD, 0, kStamp};
      std::memcpy(p + sizeof gh + i * sizeof ih, &ih, sizeof ih);
      std::memcpy(p + ih.dwValueOffset, &vals[i].second, 16);
    }
    GlobalUnlock(h);
    return h;
  }
  void SendDataStream(DWORD tid) {
    for (auto &s : SinksFor(cfDataTime_)) {
      FORMATETC f{CLIPFORMAT(cfDataTime_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM m{};
      m.tymed = TYMED_HGLOBAL;
      // Built anew for each sink, because ReleaseStgMedium below frees the block; pUnkForRelease
      // is null from the empty initializer.
      m.hGlobal = BuildDataStream(tid);
      s->OnDataChange(&f, &m);
      ReleaseStgMedium(&m);
    }
  }
  void SendWriteStream(DWORD tid, DWORD count, OPCHANDLE *hs, HRESULT *errs) {
    // Fetched once, before any sink runs, so each sink gets the same handles. hc and errs are both
    // indexed like hs.
    std::vector<OPCHANDLE> hc = ClientHandles(count, hs);
    for (auto &s : SinksFor(cfWrite_)) {
      size_t size = sizeof(OPCGROUPHEADERWRITE) + count * sizeof(OPCITEMHEADERWRITE);
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
      auto *p = static_cast<BYTE *>(GlobalLock(h));
      OPCGROUPHEADERWRITE gh{count, hClient_, tid, S_OK};
      std::memcpy(p, &gh, sizeof gh);
      for (DWORD i = 0; i < count; ++i) {
        // A failed write is listed as well, with its own error next to the client handle, so the
        // stream has as many entries as the request.
        OPCITEMHEADERWRITE ih{hc[i], errs[i]};
        std::memcpy(p + sizeof gh + i * sizeof ih, &ih, sizeof ih);
      }
      GlobalUnlock(h);
      FORMATETC f{CLIPFORMAT(cfWrite_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM m{};
      m.tymed = TYMED_HGLOBAL;
      m.hGlobal = h;
      s->OnDataChange(&f, &m);
      ReleaseStgMedium(&m);
    }
  }

  struct Advise {
    UINT cf;
    ComPtr<IAdviseSink> sink;
  };
  com::ModuleObject mod_;
  std::mutex mu_;
  std::u16string name_;
  OPCHANDLE hServer_, hClient_;
  DWORD rate_;
  BOOL active_;
  LONG bias_ = 0;
  FLOAT deadband_ = 0;
  DWORD lcid_ = 0x409;
  BOOL enable_ = TRUE;
  std::map<OPCHANDLE, Item> items_;
  OPCHANDLE nextItem_ = 100;
  // One counter for both asynchronous interfaces. It is atomic because the DA 2.0 calls and the
  // cancel checks use it without mu_.
  std::atomic<DWORD> tid_{0};
  com::ConnectionPoint *data_;
  bool refuseDataCallback_ = false;  // [RO]
  UINT cfDataTime_, cfWrite_;
  std::map<DWORD, Advise> advises_;
  DWORD nextAdvise_ = 1;
};

HRESULT Group::CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN *ppUnk) {
  if (!ppUnk) return E_INVALIDARG;
  *ppUnk = nullptr;
  // The clone starts inactive with the same rate and client handle, and its server handle is moved
  // by 1000, so a clone of group 1 reports 1001. It is not entered in the server's map, so the
  // caller's reference alone keeps it alive and GetGroupByName does not find it.
  auto c = com::MakeObject<Group>(Str(name), hServer_ + 1000, hClient_, rate_, FALSE);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : items_) {
      Item it = kv.second;
      // The struct copy shares the source's string or array. VariantInit forgets those bits
      // without freeing them, and VariantCopy then makes a copy that the clone owns; calling
      // VariantClear here instead would destroy the source's value.
      VariantInit(&it.value);
      VariantCopy(&it.value, &kv.second.value);
      c->items_[kv.first] = it;
    }
  }
  return c->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
}

// Owns one reference to each group it made, so a group outlives its client until RemoveGroup or
// the end of the server. mu_ guards groups_ and next_ and is held while group methods are called,
// but not while sinks are.
class Server : public com::Object<Server, IOPCServer, IOPCCommon, com::ConnectionPointContainerImpl,
                                  IOPCBrowseServerAddressSpace, IOPCItemProperties> {
 public:
  Server() { shutdown_ = &AddConnectionPoint(IID_IOPCShutdown); }

  // IOPCServer
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD rate, OPCHANDLE hClientGroup,
                   LONG *pTimeBias, FLOAT *pPercentDeadband, DWORD lcid, OPCHANDLE *phServerGroup,
                   DWORD *pRevised, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (!phServerGroup || !pRevised || !ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    std::u16string name = Str(szName);
    // A group of this name takes half a second to make. The sleep comes before the lock, so other
    // calls on the same server go on meanwhile.
    if (name == u"slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : groups_)
      if (kv.second->name() == name) return OPC_E_DUPLICATENAME;
    // An unnamed group is named after the handle it is about to get, so handle 3 makes group3.
    // This has to stay ahead of the increment below.
    if (name.empty()) name = u"group" + std::u16string(1, char16_t(u'0' + next_ % 10));
    OPCHANDLE h = next_++;
    auto grp = com::MakeObject<Group>(name, h, hClientGroup, rate < 10 ? 10 : rate, bActive);
    if (pTimeBias || pPercentDeadband || lcid) {
      DWORD rev = 0;
      grp->SetState(nullptr, &rev, nullptr, pTimeBias, pPercentDeadband, &lcid, nullptr);
    }
    // Asked before the group is registered: if it lacks the interface, the local reference is the
    // last one and the group vanishes without a trace in groups_.
    HRESULT hr = grp->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
    if (FAILED(hr)) return hr;
    groups_[h] = grp;
    *phServerGroup = h;
    *pRevised = rate < 10 ? 10 : rate;
    return rate < 10 ? OPC_S_UNSUPPORTEDRATE : S_OK;
  }
  HRESULT GetErrorString(HRESULT err, LCID, LPWSTR *pp) override { return ErrorText(err, pp); }
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (!szName || !ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : groups_)
      if (kv.second->name() == szName)
        return kv.second->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
    return E_INVALIDARG;
  }
  HRESULT GetStatus(OPCSERVERSTATUS **pp) override {
    if (!pp) return E_INVALIDARG;
    auto *s = TaskArray<OPCSERVERSTATUS>(1);
    s->ftStartTime = kStamp;
    GetSystemTimeAsFileTime(&s->ftCurrentTime);
    s->dwServerState = OPC_STATUS_RUNNING;
    // Reports the module's lock count in this field and not the number of groups, so a client can
    // watch from outside whether objects are released.
    s->dwGroupCount = DWORD(com::ModuleLockCount());
    s->wMajorVersion = 2;
    s->wMinorVersion = 5;
    s->wBuildNumber = 7;
    // Carries the process id, so a client can tell which process answered it.
    std::string vendor = "pid=" + std::to_string(getpid());
    s->szVendorInfo = TaskStr(com::Utf8ToUtf16(vendor));
    s->dwBandWidth = DWORD(com::TaskMemLiveBlocks());  // after the blocks of this answer
    *pp = s;
    return S_OK;
  }
  HRESULT RemoveGroup(OPCHANDLE h, BOOL) override {
    // Lives outside the locked block, so when this is the last reference the group is destroyed
    // after mu_ is released.
    ComPtr<Group> g;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = groups_.find(h);
      if (it == groups_.end()) return E_FAIL;
      g = std::move(it->second);
      groups_.erase(it);
    }
    // One reference is g itself; any more belong to clients. The group then has left the map but
    // lives on until they let go, which OPC_S_INUSE reports.
    return g->RefCount() > 1 ? OPC_S_INUSE : S_OK;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // The scope is checked for range and otherwise ignored, so each valid scope lists the same
    // groups.
    if (scope < OPC_ENUM_PRIVATE_CONNECTIONS || scope > OPC_ENUM_ALL) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    if (riid == IID_IEnumString) {
      std::vector<std::u16string> names;
      for (auto &kv : groups_) names.push_back(kv.second->name());
      return com::MakeEnumString(names, reinterpret_cast<IEnumString **>(ppUnk));
    }
    if (riid == IID_IEnumUnknown) {
      // Plain pointers are enough here: groups_ holds the groups and mu_ stays locked until the
      // enumerator has been made.
      std::vector<IUnknown *> v;
      for (auto &kv : groups_) v.push_back(kv.second->Identity());
      return com::MakeEnumUnknown(v, reinterpret_cast<IEnumUnknown **>(ppUnk));
    }
    return E_NOINTERFACE;
  }

  // IOPCCommon
  HRESULT SetLocaleID(LCID lcid) override {
    // Accepts the two ids that QueryAvailableLocaleIDs lists, and 0. Anything else leaves the
    // current one in place.
    if (lcid != 0x409 && lcid != 0x412 && lcid != 0) return E_INVALIDARG;
    lcid_ = lcid;
    return S_OK;
  }
  HRESULT GetLocaleID(LCID *p) override {
    if (!p) return E_INVALIDARG;
    *p = lcid_;
    return S_OK;
  }
  HRESULT QueryAvailableLocaleIDs(DWORD *pCount, LCID **pp) override {
    if (!pCount || !pp) return E_INVALIDARG;
    *pp = TaskArray<LCID>(2);
    (*pp)[0] = 0x409;
    (*pp)[1] = 0x412;
    *pCount = 2;
    return S_OK;
  }
  HRESULT GetErrorString(HRESULT err, LPWSTR *pp) override { return ErrorText(err, pp); }
  // Certain names act as commands from a test; any other name is accepted and not stored. The
  // shutdown request reaches its sinks before this call returns.
  HRESULT SetClientName(LPCWSTR name) override {
    if (!name) return E_INVALIDARG;
    if (std::u16string(name) == u"request-shutdown")
      for (auto &s : shutdown_->Sinks<IOPCShutdown>()) s->ShutdownRequest(u"Exiting Server");
    if (std::u16string(name) == u"disconnect-me") CoDisconnectObject(Identity(), 0);
    if (std::u16string(name) == u"refuse-data-callback") g_refuseDataCallback = true;
    return S_OK;
  }

  // IOPCBrowseServerAddressSpace
  HRESULT QueryOrganization(OPCNAMESPACETYPE *p) override {
    if (!p) return E_INVALIDARG;
    *p = OPC_NS_FLAT;
    return S_OK;
  }
  // The address space is flat, so there is no position to move to.
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION, LPCWSTR) override { return E_FAIL; }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD,
                           IEnumString **pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (type != OPC_FLAT && type != OPC_LEAF && type != OPC_BRANCH) return E_INVALIDARG;
    std::vector<std::u16string> names;
    // The filter is a plain substring, not a pattern: Re finds Dev.Real, and an empty one finds
    // everything. VT_EMPTY likewise accepts each type. Branches give an empty list, since a flat
    // space has none.
    std::u16string f = Str(filter);
    if (type != OPC_BRANCH)
      for (auto &s : kSpace)
        if ((f.empty() || std::u16string(s.id).find(f) != std::u16string::npos) &&
            (vt == VT_EMPTY || vt == s.vt))
          names.push_back(s.id);
    // Read before names is moved away on the next line. An empty result still hands out an
    // enumerator, together with S_FALSE.
    bool none = names.empty();
    HRESULT hr = com::MakeEnumString(std::move(names), pp);
    return FAILED(hr) ? hr : none ? S_FALSE : S_OK;
  }
  HRESULT GetItemID(LPWSTR dataId, LPWSTR *itemId) override {
    if (!itemId) return E_INVALIDARG;
    *itemId = nullptr;
    // This one name skips the lookup; the answer takes about 66 MiB. The out pointer is still null
    // if the allocation fails.
    if (dataId && std::u16string(dataId) == u"huge") {
      // An id longer than any message can carry (33 M characters).
      constexpr size_t kLen = 33u << 20;
      auto *p = static_cast<WCHAR *>(CoTaskMemAlloc((kLen + 1) * sizeof(WCHAR)));
      if (!p) return E_OUTOFMEMORY;
      std::fill(p, p + kLen, u'x');
      p[kLen] = 0;
      *itemId = p;
      return S_OK;
    }
    if (!Find(dataId)) return E_INVALIDARG;
    *itemId = TaskStr(dataId);
    return S_OK;
  }
  HRESULT BrowseAccessPaths(LPCWSTR, IEnumString **pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  // IOPCItemProperties
  HRESULT QueryAvailableProperties(LPWSTR id, DWORD *pCount, DWORD **ppIds, LPWSTR **ppDescs,
                                   VARTYPE **ppVts) override {
    if (!pCount || !ppIds || !ppDescs || !ppVts) return E_INVALIDARG;
    *ppIds = nullptr;
    *ppDescs = nullptr;
    *ppVts = nullptr;
    *pCount = 0;
    const ItemDef *s = Find(id);
    if (!s) return OPC_E_UNKNOWNITEMID;
    static const char16_t *kDesc[] = {u"Item Canonical DataType", u"Item Value", u"Item Quality",
                                      u"Item Timestamp", u"Item Access Rights"};
    // Property ids 1 to 5 in order, matching the cases in GetItemProperties, so the two must
    // change together. The second is the item's own type: VT_R8 for Dev.Real.
    const VARTYPE vts[] = {VT_I2, s->vt, VT_I2, VT_DATE, VT_I4};
    *ppIds = TaskArray<DWORD>(5);
    *ppDescs = TaskArray<LPWSTR>(5);
    *ppVts = TaskArray<VARTYPE>(5);
    for (int i = 0; i < 5; ++i) {
      (*ppIds)[i] = DWORD(i + 1);
      (*ppDescs)[i] = TaskStr(kDesc[i]);
      (*ppVts)[i] = vts[i];
    }
    *pCount = 5;
    return S_OK;
  }
  HRESULT GetItemProperties(LPWSTR id, DWORD count, DWORD *pids, VARIANT **ppv,
                            HRESULT **ppErr) override {
    if (!ppv || !ppErr) return E_INVALIDARG;
    *ppv = nullptr;
    *ppErr = nullptr;
    const ItemDef *s = Find(id);
    if (!s) return OPC_E_UNKNOWNITEMID;
    if (!count || !pids) return E_INVALIDARG;
    auto *v = TaskArray<VARIANT>(count);
    auto *e = TaskArray<HRESULT>(count);
    bool partial = false;
    for (DWORD i = 0; i < count; ++i) {
      switch (pids[i]) {
        case 1:
          v[i].vt = VT_I2;
          // The type travels as a number, so Dev.Int answers 3, the value of VT_I4.
          v[i].iVal = SHORT(s->vt);
          break;
        case 2:
          // Gives the item's starting value. Values written through a group live in that group and
          // do not show here.
          InitialValue(*s, &v[i]);
          break;
        case 3:
          v[i].vt = VT_I2;
          v[i].iVal = OPC_QUALITY_GOOD;
          break;
        case 4:
          v[i].vt = VT_DATE;
          v[i].date = 45000.5;
          break;
        case 5:
          v[i].vt = VT_I4;
          v[i].lVal = OPC_READABLE | OPC_WRITEABLE;
          break;
        default:
          // The value at this index stays VT_EMPTY from the zeroed array, and the other properties
          // are still answered.
          e[i] = OPC_E_INVALID_PID;
          partial = true;
      }
    }
    *ppv = v;
    *ppErr = e;
    return partial ? S_FALSE : S_OK;
  }
  HRESULT LookupItemIDs(LPWSTR id, DWORD count, DWORD *pids, LPWSTR **ppNew,
                        HRESULT **ppErr) override {
    if (!ppNew || !ppErr) return E_INVALIDARG;
    *ppNew = nullptr;
    *ppErr = nullptr;
    if (!Find(id)) return OPC_E_UNKNOWNITEMID;
    if (!count || !pids) return E_INVALIDARG;
    auto *n = TaskArray<LPWSTR>(count);
    auto *e = TaskArray<HRESULT>(count);
    bool partial = false;
    for (DWORD i = 0; i < count; ++i) {
      if (pids[i] >= 1 && pids[i] <= 5) {
        // Property 2 of Dev.Int becomes Dev.Int#2. A single digit is enough because the test above
        // admits 1 to 5; a refused id leaves a null string at its index.
        n[i] = TaskStr(std::u16string(id) + u"#" + std::u16string(1, char16_t(u'0' + pids[i])));
      } else {
        e[i] = OPC_E_INVALID_PID;
        partial = true;
      }
    }
    *ppNew = n;
    *ppErr = e;
    return partial ? S_FALSE : S_OK;
  }

 private:
  // Serves both GetErrorString methods, so the two interfaces give the same text. It looks nothing
  // up: S_FALSE becomes error 00000001, at most 15 bytes with the terminator.
  static HRESULT ErrorText(HRESULT err, LPWSTR *pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    char buf[32];
    std::snprintf(buf, sizeof buf, "error %08X", unsigned(err));
    *pp = TaskStr(com::Utf8ToUtf16(buf));
    return S_OK;
  }
  com::ModuleObject mod_;
  std::mutex mu_;
  std::map<OPCHANDLE, ComPtr<Group>> groups_;
  OPCHANDLE next_ = 1;
  LCID lcid_ = 0x409;
  com::ConnectionPoint *shutdown_;
};

// Set once and not reset, so it stays true after the last object has gone. A host process can thus
// tell that its clients have left from nobody having come yet.
std::atomic<bool> g_created{false};

HRESULT CreateServer(REFIID riid, void **ppv, void *) {
  HRESULT hr = com::CreateAndQuery<Server>(riid, ppv);
  if (SUCCEEDED(hr)) g_created = true;  // set while the new object holds its module lock
  return hr;
}

}  // namespace

bool EverCreated() { return g_created.load(); }

// The reference taken here is the caller's to release, which the host does as soon as it has
// registered the class.
IClassFactory *NewFactory() {
  auto *f = new com::ClassFactory(&CreateServer);
  f->AddRef();
  return f;
}

}  // namespace fakeopc
