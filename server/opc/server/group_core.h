// The working part of an OPC group: its items, the per-device scan lists (topics) that the
// update thread reads in single-thread mode, the update thread itself and data-change
// delivery, reads and writes, the asynchronous request queue with its worker thread, and the
// DA 1.0 advise slots and streams. The COM object (COPCGroupBase) is only its shell: the
// update thread and the worker hold the core with a shared reference, so the client may
// release the group at any time, even from inside a callback, and the core is torn down by
// whichever lets go last. Both threads are joined by a reaper thread, never by the releasing
// caller.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "com/object.h"
#include "opc/common/handle_table.h"
#include "opc/common/object_count.h"
#include "opc/opcda.h"
#include "opc/server/server_base.h"
#include "tagdb/model/group.h"
#include "win32/sync.h"

class CDoc;
class GroupCore;
struct IAdviseSink;

// One item: a client handle bound to a tag, which it references for its whole life.
struct COPCItem {
  // Takes a reference on tag; device is the device the item ID went through.
  COPCItem(ORS485Tag *tag, ODevice *device);
  ~COPCItem();  // clears the cached value and releases the tag (a transient one goes away)
  COPCItem(const COPCItem &) = delete;
  COPCItem &operator=(const COPCItem &) = delete;

  ORS485Tag *const tag;   // [RO]
  ODevice *const device;  // [RO]
  OPCHANDLE handle = 0;   // [RO after insertion] the server handle
  // The rest: [the group's item lock]
  BOOL active = FALSE;
  OPCHANDLE client = 0;
  VARTYPE requested = VT_EMPTY;
  VARIANT cached;
  WORD quality = 0;
  FILETIME timestamp{0, 0};
  bool changed = true;
  // Set by the first comparison with the tag: an item added between a cycle's comparison and
  // its delivery waits for the next cycle instead of going out empty.
  bool compared = false;
};

// The scan list of one device for the group's active items (one entry per activation).
struct OTopic {
  explicit OTopic(ODevice *d);  // references the device
  ~OTopic();
  OTopic(const OTopic &) = delete;
  OTopic &operator=(const OTopic &) = delete;
  ODevice *const device;
  OTagList scanList;  // [item lock; entries inserted with g_tagValueLock, as the scan order wants]
};

// The kinds of asynchronous request.
enum class AsyncRequestKind { kRead1, kWrite1, kRefresh1, kRead2, kWrite2, kRefresh2 };

inline bool IsDA2(AsyncRequestKind k) { return k >= AsyncRequestKind::kRead2; }

// One queued asynchronous request. It holds its own references to its items, so an item the
// client removes meanwhile stays valid until the request is completed.
struct AsyncRequest {
  AsyncRequest() = default;
  ~AsyncRequest();  // clears the values
  AsyncRequest(const AsyncRequest &) = delete;
  AsyncRequest &operator=(const AsyncRequest &) = delete;

  AsyncRequestKind kind = AsyncRequestKind::kRead1;
  DWORD connection = 0;   // DA 1.0: the stream format the completion goes out in
  DWORD id = 0;           // made by the group: DA 1.0 transaction id, DA 2.0 cancel id
  DWORD transaction = 0;  // the transaction id the completion carries (DA 2.0: the client's)
  OPCDATASOURCE source = OPC_DS_DEVICE;
  std::vector<std::shared_ptr<COPCItem>> items;  // none for refreshes
  std::vector<VARIANT> values;                   // writes only: copies of the values
  std::vector<HRESULT> errors;                   // one per item
};

// One entry of a completion or data stream: an item's state as it goes out.
struct ItemState {
  OPCHANDLE client = 0;
  WORD quality = 0;
  FILETIME timestamp{0, 0};
  VARIANT value;  // owned
  HRESULT error = S_OK;
  ItemState() { VariantInit(&value); }
  ~ItemState() { VariantClear(&value); }
  ItemState(ItemState &&o) noexcept
      : client(o.client),
        quality(o.quality),
        timestamp(o.timestamp),
        value(o.value),
        error(o.error) {
    VariantInit(&o.value);
  }
  ItemState(const ItemState &) = delete;
  ItemState &operator=(const ItemState &) = delete;
};

// The IOPCDataCallback connection point of a group: the shared table of sinks, plus a new
// Advise marks the active items changed so the new sink gets their values at once.
class DataCallbackPoint final : public IConnectionPoint {
 public:
  DataCallbackPoint(IConnectionPointContainer *owner, GroupCore *core)
      : inner_(owner, IID_IOPCDataCallback), owner_(owner), core_(core) {}
  HRESULT QueryInterface(REFIID riid, void **ppv) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID *iid) override { return inner_.GetConnectionInterface(iid); }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer **c) override {
    return inner_.GetConnectionPointContainer(c);
  }
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override;
  HRESULT Unadvise(DWORD cookie) override { return inner_.Unadvise(cookie); }
  HRESULT EnumConnections(IEnumConnections **e) override { return inner_.EnumConnections(e); }
  std::vector<com::ComPtr<IOPCDataCallback>> Sinks() const {
    return inner_.Sinks<IOPCDataCallback>();
  }

 private:
  com::ConnectionPoint inner_;
  IConnectionPointContainer *const owner_;
  GroupCore *const core_;  // lives at least as long as the shell that owns this point
};

class GroupCore : public std::enable_shared_from_this<GroupCore> {
 public:
  GroupCore(CDoc *doc, std::shared_ptr<ServerLink> link);
  // Deletes the pending removals, the items and the topics (releasing tags and devices) and
  // detaches polling when this group attached it. The update thread has ended by then.
  ~GroupCore();
  GroupCore(const GroupCore &) = delete;
  GroupCore &operator=(const GroupCore &) = delete;

  // Attaches polling when the document polls with threads (ClientUpdate 0); remembered, so the
  // detach matches whatever ClientUpdate is by then.
  void AttachPolling();
  // Starts the update thread; the thread holds `self` until it ends.
  std::thread StartThread(std::shared_ptr<GroupCore> self);
  // Wakes the update thread for a cycle now (activation, a new rate, a new sink).
  void Wake();
  // Tells the update thread to end (it ends after the cycle it is in).
  void Stop();
  // The shell is going: the thread no longer reaches the sinks.
  void DetachShell();
  void AttachShell(DataCallbackPoint *point);

  // ---- under the item lock
  // Inserts the item's tag into its device's topic, making the topic when there is none.
  void AddToScanListLocked(COPCItem &item);
  // Removes the first occurrence of the item's tag from its device's topic.
  void RemoveFromScanListLocked(COPCItem &item);
  // Marks every active item changed (a new sink must get every value).
  void MarkActiveChangedLocked();

  // Drains removals, reads the topics in single-thread mode and compares every item with its
  // tag; TRUE when any item is marked changed. Caller holds the refresh lock only.
  BOOL RefreshGroup();
  // Delivers the changed active items to every DA 2.0 sink (when callbacks are enabled) and as
  // DA 1.0 streams to the data and data-with-time advise sinks, with no lock held; then clears
  // the changed flags. True when a delivery was made. A stream that cannot be built ends the
  // call with the flags still set.
  bool FireDataChange();

  // ---- reads and writes (no lock held by the caller)
  // Reads the items into states (errors[i] != S_OK: index passed over) from the tags (cache)
  // or from their devices, which also brings the items' caches up to date. S_FALSE when any
  // index had an error on entry. requested (when given) receives each read item's requested
  // type.
  HRESULT ReadItems(OPCDATASOURCE source, const std::vector<std::shared_ptr<COPCItem>> &items,
                    OPCITEMSTATE *states, const HRESULT *errors, VARTYPE *requested = nullptr);
  // A read from cache by server handles in one hold of the item lock and g_tagValueLock, as
  // ReadItems with the handles resolved on the way (invalid ones: OPC_E_INVALIDHANDLE).
  HRESULT ReadCache(DWORD count, const OPCHANDLE *handles, OPCITEMSTATE *states, HRESULT *errors,
                    VARTYPE *requested);
  // Writes values to the items' tags and devices: each value is converted to the tag's type
  // first (OPC_E_BADTYPE, the tag untouched, when it cannot be), read-only tags are refused
  // (OPC_E_BADRIGHTS), a device that fails the write gives E_FAIL. errors holds S_OK for each
  // index to write and receives the outcome. S_FALSE when any index failed.
  HRESULT WriteItems(const std::vector<std::shared_ptr<COPCItem>> &items, const VARIANT *values,
                     HRESULT *errors);

  // ---- asynchronous requests
  // Queues the request (a new id is given unless it is refused) and starts the worker when
  // there is none. CONNECT_E_ADVISELIMIT when the queue is full; E_FAIL when the worker cannot
  // be started (the request stays queued). *id receives the request's id.
  HRESULT Queue(std::unique_ptr<AsyncRequest> request, DWORD *id);
  // Takes the queued request nearest the head whose id matches and that is of the given
  // generation out of the queue; null when there is none.
  std::unique_ptr<AsyncRequest> Cancel(DWORD id, bool da2);
  // Sends OnCancelComplete to the DA 2.0 sinks.
  void SendCancelComplete(DWORD transaction);
  // The worker: stopped with the update thread (Stop); joined by the reaper.
  std::thread TakeWorker();

  // ---- DA 1.0 advise connections and streams
  enum Slot { kSlotData, kSlotDataTime, kSlotWriteComplete, kSlots };
  // The slot of a stream format, or kSlots for none.
  static Slot SlotOf(UINT format);
  // The stream of the changed active items (what a data change would deliver) with the
  // transaction id; false when the memory cannot be had.
  bool BuildStream(bool withTime, DWORD transaction, STGMEDIUM *medium);
  // Calls the slot's sink, when it holds one, with the stream bytes; no lock held.
  void SendStream(Slot slot, const std::vector<uint8_t> &bytes);
  // Sends the slot's new sink every active item's current state at once (transaction id 0).
  void PrimeStream(Slot slot);
  // Releases the three advise sinks (the group is going).
  void ReleaseAdviseSinks();

  CDoc *const doc;                   // [RO]
  std::shared_ptr<ServerLink> link;  // [RO after the shell's Init, before the thread starts]
  std::atomic<BOOL> active{FALSE};
  std::atomic<DWORD> updateRate{1000};
  std::atomic<OPCHANDLE> clientGroup{0};
  std::atomic<BOOL> callbacksEnabled{TRUE};

  // rank: after the server data lock, before the item lock.
  CRITICAL_SECTION refreshLock{LockRank::kGroupRefresh, "OPC group refresh"};
  // rank: after the refresh lock, before g_tagValueLock; never held with g_configTreeLock or a
  // sink's lock, and nothing is called out while it is held.
  CRITICAL_SECTION itemLock{LockRank::kGroupItems, "OPC group items"};
  HandleTable<std::shared_ptr<COPCItem>> items;  // [itemLock]
  std::list<std::shared_ptr<COPCItem>> pending;  // [itemLock] removed, not yet drained
  std::list<std::unique_ptr<OTopic>> topics;     // [itemLock]
  // The request queue: new requests at the front, the worker takes from the back.
  std::deque<std::unique_ptr<AsyncRequest>> queue;  // [itemLock]
  DWORD nextRequestId = 2;                          // [itemLock]
  static constexpr size_t kQueueLimit = 1000;
  com::ComPtr<IAdviseSink> adviseSinks[kSlots];  // [itemLock] the DA 1.0 advise slots

 private:
  static void UpdateThreadProc(std::shared_ptr<GroupCore> core);
  static void AsyncThreadProc(std::shared_ptr<GroupCore> core);
  // The tag's state into a read state (a device read also into the item's cache). Item lock
  // and g_tagValueLock held.
  void TakeStateLocked(COPCItem &item, OPCDATASOURCE source, OPCITEMSTATE &st);
  // Serves one request taken from the queue and sends its completion; no lock held.
  void Serve(AsyncRequest &r, bool &refreshed);
  // The state of an item for a completion or stream: its cached state; the value converted to
  // the requested type when good and no array. emptyWhenNotGood: a value that is neither an
  // array nor good goes out empty with S_OK. Item lock held.
  static ItemState StateOfLocked(const COPCItem &item, bool emptyWhenNotGood);
  // The DA 2.0 sinks, when the shell is still there.
  std::vector<com::ComPtr<IOPCDataCallback>> DataCallbacks();
  void SendDA1Completion(AsyncRequest &r, std::vector<ItemState> &states);
  void SendDA2Completion(AsyncRequest &r, std::vector<ItemState> &states);
  // Waits up to ms for a wake; false once the thread must end.
  bool Pause(DWORD ms);
  bool Stopping();
  void CompareLocked(COPCItem &item);  // item lock held; takes g_tagValueLock

  // Counts the group as a live object until its core is gone: the document (and the module)
  // must outlive the items and the polling attachment, not only the COM shell.
  OpcObjectCount count_;
  bool attachedPolling_ = false;  // [RO after AttachPolling]
  std::mutex wakeMu_;             // rank: a leaf
  std::condition_variable wakeCv_;
  bool wake_ = false, stop_ = false;    // [wakeMu_]
  bool asyncWake_ = false;              // [wakeMu_] the async event
  std::thread worker_;                  // [itemLock] the async worker, once started
  std::mutex shellMu_;                  // rank: a leaf (copying the sinks only)
  DataCallbackPoint *point_ = nullptr;  // [shellMu_] null once the shell is gone
};

// Joins the update threads of released groups. Blocks until every thread handed over so far
// has been joined (and with it, unless a client still holds a shell, its group torn down).
void WaitForGroupTeardowns();
// Hands a thread to the reaper, which joins it.
void ReapThread(std::thread t);
