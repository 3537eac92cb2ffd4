// The working part of an OPC group: its items, the per-device scan lists (topics) that the
// update thread reads in single-thread mode, the update thread itself and data-change
// delivery. The COM object (COPCGroupBase) is only its shell: the update thread holds the core
// with a shared reference, so the client may release the group at any time, even from inside
// OnDataChange, and the core is torn down by whichever of the two lets go last. The thread is
// joined by a reaper thread, never by the releasing caller.
#pragma once
#include <atomic>
#include <condition_variable>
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

class GroupCore {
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
  // Delivers the changed active items to every sink with no lock held; true when a delivery
  // was made.
  bool FireDataChange();

  CDoc *const doc;                   // [RO]
  std::shared_ptr<ServerLink> link;  // [RO after the shell's Init, before the thread starts]
  std::atomic<BOOL> active{FALSE};
  std::atomic<DWORD> updateRate{1000};
  std::atomic<OPCHANDLE> clientGroup{0};
  std::atomic<BOOL> callbacksEnabled{TRUE};

  // rank: after the server data lock, before the item lock.
  CRITICAL_SECTION refreshLock;
  // rank: after the refresh lock, before g_tagValueLock; never held with g_configTreeLock or a
  // sink's lock, and nothing is called out while it is held.
  CRITICAL_SECTION itemLock;
  HandleTable<std::shared_ptr<COPCItem>> items;  // [itemLock]
  std::list<std::shared_ptr<COPCItem>> pending;  // [itemLock] removed, not yet drained
  std::list<std::unique_ptr<OTopic>> topics;     // [itemLock]

 private:
  static void UpdateThreadProc(std::shared_ptr<GroupCore> core);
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
  std::mutex shellMu_;                  // rank: a leaf (copying the sinks only)
  DataCallbackPoint *point_ = nullptr;  // [shellMu_] null once the shell is gone
};

// Joins the update threads of released groups. Blocks until every thread handed over so far
// has been joined (and with it, unless a client still holds a shell, its group torn down).
void WaitForGroupTeardowns();
// Hands a thread to the reaper, which joins it.
void ReapThread(std::thread t);
