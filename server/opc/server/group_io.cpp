// Reads, writes and the asynchronous requests of a group, and its DA 1.0 streams.
#include <cstring>

#include "opc/common/access_rights.h"
#include "opc/server/da1_stream.h"
#include "opc/server/group_core.h"
#include "tagdb/document/document.h"
#include "win32/time.h"
#include "win32/trace.h"

// A VARIANT has no destructor of its own, so strings and arrays copied in for a write would leak
// when the vector goes. This runs on each way out: served, cancelled, or dropped with the queue.
AsyncRequest::~AsyncRequest() {
  for (VARIANT &v : values) VariantClear(&v);
}

namespace {
// Tests the two major quality bits and ignores substatus and limit bits: 0xD8 (good, local
// override) & 0xC0 = 0xC0 passes, while 0x40 (uncertain) does not.
bool Good(WORD quality) { return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD; }

// The value as it goes out: converted to the requested type when good and no array.
HRESULT OutgoingValue(VARIANT *out, const VARIANT &value, WORD quality, VARTYPE requested) {
  // Arrays and values that are not good skip the conversion and go out in the type they are stored
  // in. A failed conversion is returned to the caller, which stores it as that one item's error
  // and carries on with the others.
  if (!(value.vt & VT_ARRAY) && Good(quality)) return VariantChangeType(out, &value, 0, requested);
  return VariantCopy(out, &value);
}
}  // namespace

// ---- reads and writes

void GroupCore::TakeStateLocked(COPCItem &item, OPCDATASOURCE source, OPCITEMSTATE &st) {
  // Reads the tag itself for both sources, never item.cached. The caller holds g_tagValueLock so
  // that value, quality and timestamp belong to the same update.
  const ORS485Tag &tag = *item.tag;
  st.hClient = item.client;
  st.ftTimeStamp = tag.m_timestamp;
  if (source == OPC_DS_CACHE) {
    // A cache read reports out of service as soon as either the group or the item is inactive,
    // though the tag's value still goes out with it. A device read reports the tag's real quality
    // whatever the active state.
    st.wQuality = active && item.active ? tag.m_quality : OPC_QUALITY_OUT_OF_SERVICE;
  } else {
    st.wQuality = tag.m_quality;
    // Quality and timestamp follow only when the value was copied, so the item's cache never pairs
    // an old value with a new quality.
    if (SUCCEEDED(VariantCopy(&item.cached, &tag.m_value))) {
      item.quality = tag.m_quality;
      item.timestamp = tag.m_timestamp;
    }
  }
  // VariantCopy clears its destination first, so st.vDataValue must already be an initialized
  // VARIANT; stray bytes there would be freed as if they were a string or array.
  VariantCopy(&st.vDataValue, &tag.m_value);
}

// Holding the item lock across lookup and read means that a handle found here cannot be removed
// before its state is taken, so no reference has to be copied. Unlike ReadItems, requested is
// written without a null check and must have count entries. An invalid handle leaves its states
// and requested entries untouched.
HRESULT GroupCore::ReadCache(DWORD count, const OPCHANDLE *handles, OPCITEMSTATE *states,
                             HRESULT *errors, VARTYPE *requested) {
  HRESULT all = S_OK;
  // The item lock comes before g_tagValueLock in the lock ranking; keep this order wherever both
  // are taken.
  CLockGuard lock(itemLock);
  CLockGuard values(g_tagValueLock);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<COPCItem> *item = items.Find(handles[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
      all = S_FALSE;
      continue;
    }
    errors[i] = S_OK;
    TakeStateLocked(**item, OPC_DS_CACHE, states[i]);
    requested[i] = (*item)->requested;
  }
  return all;
}

// The items parameter hides the member table of the same name; the shared pointers in it keep the
// items valid even if the client removes them during the device reads.
HRESULT GroupCore::ReadItems(OPCDATASOURCE source,
                             const std::vector<std::shared_ptr<COPCItem>> &items,
                             OPCITEMSTATE *states, const HRESULT *errors, VARTYPE *requested) {
  HRESULT all = S_OK;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    // Gives each index a defined result first: an index passed over below keeps an empty value,
    // the current time and quality 0 (bad). The incoming VARIANTs must be initialized, since they
    // are cleared here.
    VariantClear(&states[i].vDataValue);
    states[i].ftTimeStamp = now;
    states[i].wQuality = 0;
    if (errors[i] != S_OK || !items[i]) all = S_FALSE;
  }
  auto take = [&](size_t i) {
    TakeStateLocked(*items[i], source, states[i]);
    if (requested) requested[i] = items[i]->requested;
  };
  if (source == OPC_DS_CACHE) {
    // No device I/O: one hold of both locks for the whole read.
    CLockGuard lock(itemLock);
    CLockGuard values(g_tagValueLock);
    for (size_t i = 0; i < n; ++i)
      if (errors[i] == S_OK && items[i]) take(i);
    return all;
  }
  for (size_t i = 0; i < n; ++i) {
    if (errors[i] != S_OK || !items[i]) continue;
    // Device reads go one item at a time with no lock held, so slow I/O does not block other users
    // of the tags. The state is taken after the locks are acquired, so it is whatever the tag
    // holds by then. An item without a device simply yields its tag's current state.
    if (ODevice *device = items[i]->device) {
      OTagList one{items[i]->tag};
      device->ReadTags(one, 0);  // no lock held
    }
    CLockGuard lock(itemLock);
    CLockGuard values(g_tagValueLock);
    take(i);
  }
  return all;
}

HRESULT GroupCore::WriteItems(const std::vector<std::shared_ptr<COPCItem>> &items,
                              const VARIANT *values, HRESULT *errors) {
  HRESULT all = S_OK;
  // Collects the successful indexes so the changed flags can be set at the end. Taking the item
  // lock inside the loop's g_tagValueLock scope would reverse the lock order.
  std::vector<size_t> written;
  for (size_t i = 0; i < items.size(); ++i) {
    if (errors[i] != S_OK || !items[i]) {
      all = S_FALSE;
      continue;
    }
    COPCItem &item = *items[i];
    ORS485Tag &tag = *item.tag;
    HRESULT hr = S_OK;
    {
      CLockGuard lock(g_tagValueLock);
      // The target type is that of the tag's present value, or its requested type while it has
      // none; if both are empty the value is stored as it comes. For example, VT_I4 70000 written
      // to a tag holding VT_I2 overflows the conversion, gives OPC_E_BADTYPE and leaves the tag
      // alone.
      VARTYPE type = tag.m_value.vt != VT_EMPTY ? tag.m_value.vt : tag.m_requestedType;
      VARIANT v;
      VariantInit(&v);
      if (!(AccessRightsOf(tag) & OPC_WRITEABLE)) {
        hr = OPC_E_BADRIGHTS;
      } else if (FAILED(type == VT_EMPTY ? VariantCopy(&v, &values[i])
                                         : VariantChangeType(&v, &values[i], 0, type))) {
        hr = OPC_E_BADTYPE;
      } else {
        // The old value is freed before the bitwise assignment, which moves ownership of any
        // string or array from v to the tag.
        VariantClear(&tag.m_value);
        tag.m_value = v;  // taken over
        // Without this reset the VariantClear at the end of the block would free the data the tag
        // now owns.
        VariantInit(&v);
        GetSystemTimeAsFileTime(&tag.m_timestamp);
        // WriteTag is handed only the tag, so the new value has to be in place before the call. A
        // return of 0 counts as failure, as does an item with no device.
        if (!item.device || item.device->WriteTag(&tag) == 0) hr = E_FAIL;
      }
      VariantClear(&v);
    }
    if (hr == S_OK)
      written.push_back(i);
    else
      QTRACE(kTraceOpc, "write of item %u: 0x%08X", item.handle, unsigned(hr));
    errors[i] = hr;
    if (hr != S_OK) all = S_FALSE;
  }
  if (!written.empty()) {
    CLockGuard lock(itemLock);
    // Makes the next data change deliver the written items; items whose write failed are not
    // marked here.
    for (size_t i : written) items[i]->changed = true;
  }
  return all;
}

// ---- asynchronous requests

HRESULT GroupCore::Queue(std::unique_ptr<AsyncRequest> request, DWORD *id) {
  bool started = true;
  {
    CLockGuard lock(itemLock);
    // A refusal comes before an id is drawn, so *id is left unset and the request is destroyed
    // with the parameter.
    if (queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    // Both generations draw from one counter: if the first request is DA 1.0 it gets id 2, and a
    // DA 2.0 request after it gets 3. A DA 1.0 completion carries this id as its transaction,
    // while a DA 2.0 one keeps the client's.
    request->id = nextRequestId++;
    if (!IsDA2(request->kind)) request->transaction = request->id;
    *id = request->id;
    queue.push_front(std::move(request));
    // Checked and started under the item lock, so two simultaneous calls cannot start two workers.
    // If the start fails, worker_ stays not joinable and the next call tries again, with this
    // request still in the queue.
    if (!worker_.joinable()) {
      try {
        // The thread gets its own shared reference, which keeps the core alive until the worker
        // returns. The core must therefore already be owned by a shared_ptr when this runs.
        worker_ = std::thread(&GroupCore::AsyncThreadProc, shared_from_this());
      } catch (const std::system_error &) {
        started = false;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    // Set after the request is in the queue, so a worker that sees the flag also finds the
    // request.
    asyncWake_ = true;
  }
  // The condition variable is shared with the update thread's waits, so notify_one could wake the
  // wrong thread and leave the request waiting.
  wakeCv_.notify_all();
  return started ? S_OK : E_FAIL;
}

// A request the worker has already taken is no longer found, and its completion goes out as usual.
// The generation must match too, because an id from the shared counter may belong to a request of
// the other kind. The caller owns the result, so its items and values are released outside the
// item lock.
std::unique_ptr<AsyncRequest> GroupCore::Cancel(DWORD id, bool da2) {
  CLockGuard lock(itemLock);
  for (auto it = queue.begin(); it != queue.end(); ++it)
    if ((*it)->id == id && IsDA2((*it)->kind) == da2) {
      std::unique_ptr<AsyncRequest> r = std::move(*it);
      queue.erase(it);
      return r;
    }
  return nullptr;
}

// Leaves worker_ empty, so a Queue call after this would start another worker. Returns a thread
// that is not joinable when none was started.
std::thread GroupCore::TakeWorker() {
  CLockGuard lock(itemLock);
  return std::move(worker_);
}

std::vector<com::ComPtr<IOPCDataCallback>> GroupCore::DataCallbacks() {
  // The lock spans both the null test and the copying, so the shell cannot detach its point in
  // between. The returned pointers hold references, which lets callers call the sinks with no lock
  // held.
  std::lock_guard<std::mutex> g(shellMu_);
  return point_ ? point_->Sinks() : std::vector<com::ComPtr<IOPCDataCallback>>();
}

void GroupCore::SendCancelComplete(DWORD transaction) {
  for (auto &sink : DataCallbacks()) {
    try {
      // Any result other than S_OK, including S_FALSE, ends the round and the remaining sinks are
      // not told; an exception only skips the sink that threw. The other DA 2.0 completions follow
      // the same rule.
      if (sink->OnCancelComplete(transaction, clientGroup) != S_OK) break;
    } catch (...) {
      QTRACE(kTraceOpc, "OnCancelComplete: the sink threw; the other sinks are still called");
    }
  }
}

void GroupCore::AsyncThreadProc(std::shared_ptr<GroupCore> core) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    QTRACE(kTraceOpc, "group async worker: cannot join the multithreaded apartment");
    return;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> l(core->wakeMu_);
      core->wakeCv_.wait(l, [&] { return core->stop_ || core->asyncWake_; });
      if (core->stop_) break;
      // Cleared before the queue is drained: a request that arrives during the drain sets it again
      // and causes another pass, so none is missed.
      core->asyncWake_ = false;
    }
    // Lives for one drain of the queue, so a refresh that starts a later drain reads the devices
    // anew.
    bool refreshed = false;
    while (!core->Stopping()) {
      std::unique_ptr<AsyncRequest> r;
      {
        // The lock covers only the removal from the queue. Serve takes the refresh and item locks
        // itself and calls out to the client, so it must run without this one.
        CLockGuard lock(core->itemLock);
        if (core->queue.empty()) break;
        r = std::move(core->queue.back());
        core->queue.pop_back();
      }
      core->Serve(*r, refreshed);
    }
  }
  CoUninitialize();
}

ItemState GroupCore::StateOfLocked(const COPCItem &item, bool emptyWhenNotGood) {
  ItemState s;
  s.client = item.client;
  s.quality = item.quality;
  s.timestamp = item.timestamp;
  // The value stays VT_EMPTY from the constructor and no conversion is tried; client, quality and
  // timestamp still go out.
  if (emptyWhenNotGood && !(item.cached.vt & VT_ARRAY) && !Good(item.quality))
    s.error = S_OK;
  else
    s.error = OutgoingValue(&s.value, item.cached, item.quality, item.requested);
  return s;
}

void GroupCore::Serve(AsyncRequest &r, bool &refreshed) {
  std::vector<ItemState> states;  // what the completion carries
  switch (r.kind) {
    case AsyncRequestKind::kRead1:
    case AsyncRequestKind::kRead2: {
      const size_t n = r.items.size();
      std::vector<OPCITEMSTATE> read(n);
      for (auto &st : read) {
        // ReadItems clears each VARIANT on entry, so they must be initialized before the call.
        std::memset(static_cast<void *>(&st), 0, sizeof st);
        VariantInit(&st.vDataValue);
      }
      std::vector<HRESULT> ok(n, S_OK);
      // All entries of ok are S_OK, so every item is read. The items of a request must not be
      // null, as the loop below dereferences them unchecked.
      ReadItems(r.source, r.items, read.data(), ok.data());
      {
        CLockGuard lock(itemLock);
        for (size_t i = 0; i < n; ++i) {
          COPCItem &item = *r.items[i];
          // A DA 1.0 read of an inactive item reports out of service even when the device was
          // read, and the value then goes out unconverted. A DA 2.0 read keeps the quality that
          // ReadItems returned.
          if ((active && item.active) || r.kind == AsyncRequestKind::kRead2)
            item.quality = read[i].wQuality;
          else
            item.quality = OPC_QUALITY_OUT_OF_SERVICE;
          VariantCopy(&item.cached, &read[i].vDataValue);
          // The item also goes out with the next data change. It counts as compared because its
          // cache now holds a real value.
          item.changed = true;
          item.compared = true;
          ItemState s;
          s.client = item.client;
          s.quality = item.quality;
          s.timestamp = read[i].ftTimeStamp;
          // The conversion is decided by the quality just read.
          s.error = OutgoingValue(&s.value, read[i].vDataValue, s.quality, item.requested);
          states.push_back(std::move(s));
        }
      }
      for (auto &st : read) VariantClear(&st.vDataValue);
      refreshed = false;
      break;
    }
    case AsyncRequestKind::kWrite1:
    case AsyncRequestKind::kWrite2:
      // Indexes whose error is already set are passed over, and their errors go out unchanged in
      // the completion.
      WriteItems(r.items, r.values.data(), r.errors.data());
      refreshed = false;
      break;
    case AsyncRequestKind::kRefresh1:
    case AsyncRequestKind::kRefresh2: {
      // Successive device refreshes in one drain share a single RefreshGroup; a read or write
      // between them resets the flag. For refresh, refresh, write, refresh, the devices are
      // refreshed for the first and the last only.
      if (r.source == OPC_DS_DEVICE && !refreshed) {
        // The refresh lock ranks before the item lock and is released at the end of this block,
        // before the item lock is taken below.
        CLockGuard lock(refreshLock);
        RefreshGroup();
        refreshed = true;
      }
      CLockGuard lock(itemLock);
      for (auto &kv : items.Entries()) {
        COPCItem &item = *kv.second;
        if (!item.active) continue;
        item.changed = true;
        states.push_back(StateOfLocked(item, r.kind == AsyncRequestKind::kRefresh2));
      }
      break;
    }
  }
  if (IsDA2(r.kind))
    SendDA2Completion(r, states);
  else
    SendDA1Completion(r, states);
}

void GroupCore::SendDA2Completion(AsyncRequest &r, std::vector<ItemState> &states) {
  std::vector<com::ComPtr<IOPCDataCallback>> sinks = DataCallbacks();
  if (sinks.empty()) return;
  const OPCHANDLE group = clientGroup;
  if (r.kind == AsyncRequestKind::kWrite2) {
    std::vector<OPCHANDLE> clients;
    HRESULT master = S_OK;
    {
      // The client handle may be changed under the item lock, so the handles are copied here; the
      // lock is released before any sink is called.
      CLockGuard lock(itemLock);
      for (size_t i = 0; i < r.items.size(); ++i) {
        clients.push_back(r.items[i]->client);
        if (r.errors[i] != S_OK) master = S_FALSE;
      }
    }
    for (auto &sink : sinks) {
      try {
        if (sink->OnWriteComplete(r.transaction, group, master, DWORD(clients.size()),
                                  clients.data(), r.errors.data()) != S_OK)
          break;
      } catch (...) {
        QTRACE(kTraceOpc, "OnWriteComplete: the sink threw; the other sinks are still called");
      }
    }
    return;
  }
  const size_t n = states.size();
  std::vector<OPCHANDLE> clients(n);
  std::vector<VARIANT> values(n);
  std::vector<WORD> qualities(n);
  std::vector<FILETIME> times(n);
  std::vector<HRESULT> errors(n);
  HRESULT masterQuality = S_OK, masterError = S_OK;
  for (size_t i = 0; i < n; ++i) {
    clients[i] = states[i].client;
    // A bitwise copy that owns nothing: states must outlive the sink calls, and clearing values as
    // well would free the same data twice.
    values[i] = states[i].value;  // borrowed; the states clear them
    qualities[i] = states[i].quality;
    times[i] = states[i].timestamp;
    errors[i] = states[i].error;
    if (qualities[i] != OPC_QUALITY_GOOD) masterQuality = S_FALSE;
    if (errors[i] != S_OK) masterError = S_FALSE;
  }
  for (auto &sink : sinks) {
    try {
      HRESULT hr = r.kind == AsyncRequestKind::kRead2
                       ? sink->OnReadComplete(r.transaction, group, masterQuality, masterError,
                                              DWORD(n), clients.data(), values.data(),
                                              qualities.data(), times.data(), errors.data())
                       : sink->OnDataChange(r.transaction, group, masterQuality, masterError,
                                            DWORD(n), clients.data(), values.data(),
                                            qualities.data(), times.data(), errors.data());
      if (hr != S_OK) break;
    } catch (...) {
      QTRACE(kTraceOpc, "completion: the sink threw; the other sinks are still called");
    }
  }
}

// ---- DA 1.0 streams

GroupCore::Slot GroupCore::SlotOf(UINT format) {
  const da1::Formats &f = da1::RegisteredFormats();
  // Tested first so that 0 never matches a registered format that is itself 0.
  if (format == 0) return kSlots;
  if (format == f.data) return kSlotData;
  if (format == f.dataTime) return kSlotDataTime;
  if (format == f.writeComplete) return kSlotWriteComplete;
  return kSlots;
}

namespace {
std::vector<uint8_t> StreamOf(bool withTime, OPCHANDLE group, DWORD transaction,
                              const std::vector<ItemState> &states) {
  std::vector<da1::StreamItem> items(states.size());
  // Each stream item points at the value inside states, so states must stay unchanged until
  // DataStream has returned the bytes.
  for (size_t i = 0; i < states.size(); ++i)
    items[i] = {states[i].client, states[i].quality, states[i].timestamp, &states[i].value};
  return da1::DataStream(withTime, group, transaction, items);
}
}  // namespace

bool GroupCore::BuildStream(bool withTime, DWORD transaction, STGMEDIUM *medium) {
  std::vector<uint8_t> bytes;
  {
    CLockGuard lock(itemLock);
    std::vector<ItemState> states;
    for (auto &kv : items.Entries()) {
      const COPCItem &it = *kv.second;
      // An item not yet compared with its tag has no value to show and is left out. The changed
      // flags are only read here; clearing them is left to the caller.
      if (it.changed && it.active && it.compared) states.push_back(StateOfLocked(it, false));
    }
    // Serialized under the item lock into a private buffer, so the memory for the medium is
    // allocated after the lock is released.
    bytes = StreamOf(withTime, clientGroup, transaction, states);
  }
  return da1::ToMedium(bytes, medium);
}

// The slot must be below kSlots, as it indexes both arrays unchecked. The local reference keeps
// the sink alive during the call even if the slot is emptied meanwhile.
void GroupCore::SendStream(Slot slot, const std::vector<uint8_t> &bytes) {
  com::ComPtr<IAdviseSink> sink;
  {
    CLockGuard lock(itemLock);
    sink = adviseSinks[slot];
  }
  if (!sink) return;
  const da1::Formats &f = da1::RegisteredFormats();
  // The order must match the Slot enumeration, because slot is the index.
  const UINT formats[kSlots] = {f.data, f.dataTime, f.writeComplete};
  FORMATETC fe{CLIPFORMAT(formats[slot]), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (!da1::ToMedium(bytes, &medium)) {
    QTRACE(kTraceOpc, "DA 1.0 stream: no memory for %zu bytes; not delivered", bytes.size());
    return;
  }
  try {
    sink->OnDataChange(&fe, &medium);
  } catch (...) {
    QTRACE(kTraceOpc, "IAdviseSink::OnDataChange threw");
  }
  // The medium stays ours after the call, so it is released here whether the sink returned or
  // threw.
  ReleaseStgMedium(&medium);
}

void GroupCore::SendDA1Completion(AsyncRequest &r, std::vector<ItemState> &states) {
  if (r.kind == AsyncRequestKind::kWrite1) {
    std::vector<OPCHANDLE> clients;
    {
      CLockGuard lock(itemLock);
      for (auto &item : r.items) clients.push_back(item->client);
    }
    SendStream(kSlotWriteComplete,
               da1::WriteCompleteStream(clientGroup, r.transaction, clients, r.errors));
    return;
  }
  // Any connection format other than data-with-time is sent as plain data.
  const bool withTime = SlotOf(r.connection) == kSlotDataTime;
  SendStream(withTime ? kSlotDataTime : kSlotData,
             StreamOf(withTime, clientGroup, r.transaction, states));
}

void GroupCore::PrimeStream(Slot slot) {
  std::vector<uint8_t> bytes;
  {
    CLockGuard lock(itemLock);
    std::vector<ItemState> states;
    for (auto &kv : items.Entries())
      if (kv.second->active && kv.second->compared)
        states.push_back(StateOfLocked(*kv.second, false));
    bytes = StreamOf(slot == kSlotDataTime, clientGroup, 0, states);
  }
  SendStream(slot, bytes);
}

void GroupCore::ReleaseAdviseSinks() {
  // Declared outside the locked block so that the references are dropped after the item lock is
  // released; a sink's Release is a call out to the client and may come back into the group.
  com::ComPtr<IAdviseSink> gone[kSlots];
  {
    CLockGuard lock(itemLock);
    for (int i = 0; i < kSlots; ++i) gone[i] = std::move(adviseSinks[i]);
  }
}
