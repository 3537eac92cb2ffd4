// The OPC group object: the COM shell of a GroupCore (group_core.h). It serves
// IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO, IDataObject (the DA 1.0 advise
// connections), IOPCAsyncIO2 and the IOPCDataCallback connection point, keeps the group's
// name, time bias, deadband and locale, and knows its server through the ServerLink.
//
// A group is owned by its server's map (one reference) and by its clients. Once removed, or
// once its server is gone, every method of IOPCGroupStateMgt and IOPCItemMgt returns E_FAIL;
// it is freed by its last Release, and its core when the update thread has let go too.
// Items are known to clients by 32-bit handles from the group's handle table.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/object.h"
#include "com/objidl.h"
#include "opc/common/object_count.h"
#include "opc/opcda.h"
#include "opc/server/group_core.h"
#include "opc/server/server_base.h"
#include "win32/sync.h"

class CDoc;

class COPCGroupBase
    : public com::Object<COPCGroupBase, IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO,
                         IDataObject, IOPCAsyncIO2, IConnectionPointContainer> {
 public:
  // Stores the server link, the name, the active flag, the rate (through SetUpdateRate), the
  // client handle, the time bias and deadband when given, and the locale; attaches polling
  // and starts the update thread.
  virtual HRESULT Init(const std::string &name, BOOL active, DWORD rate, OPCHANDLE clientHandle,
                       const LONG *timeBias, const FLOAT *deadband, DWORD lcid,
                       std::shared_ptr<ServerLink> link);

  // ---- IOPCGroupStateMgt
  HRESULT GetState(DWORD *pUpdateRate, BOOL *pActive, LPWSTR *ppName, LONG *pTimeBias,
                   FLOAT *pPercentDeadband, DWORD *pLCID, OPCHANDLE *phClientGroup,
                   OPCHANDLE *phServerGroup) override;
  HRESULT SetState(DWORD *pRequestedUpdateRate, DWORD *pRevisedUpdateRate, BOOL *pActive,
                   LONG *pTimeBias, FLOAT *pPercentDeadband, DWORD *pLCID,
                   OPCHANDLE *phClientGroup) override;
  HRESULT SetName(LPCWSTR szName) override;
  HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) override;

  // ---- IOPCItemMgt
  HRESULT AddItems(DWORD dwCount, OPCITEMDEF *pItemArray, OPCITEMRESULT **ppAddResults,
                   HRESULT **ppErrors) override;
  HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF *pItemArray, BOOL bBlobUpdate,
                        OPCITEMRESULT **ppValidationResults, HRESULT **ppErrors) override;
  HRESULT RemoveItems(DWORD dwCount, OPCHANDLE *phServer, HRESULT **ppErrors) override;
  HRESULT SetActiveState(DWORD dwCount, OPCHANDLE *phServer, BOOL bActive,
                         HRESULT **ppErrors) override;
  HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE *phServer, OPCHANDLE *phClient,
                           HRESULT **ppErrors) override;
  HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE *phServer, VARTYPE *pRequestedDatatypes,
                       HRESULT **ppErrors) override;
  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN *ppUnk) override;

  // ---- IOPCSyncIO: on the caller's thread; reads from cache copy the tags' values.
  HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE *phServer,
               OPCITEMSTATE **ppItemValues, HRESULT **ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                HRESULT **ppErrors) override;

  // ---- IOPCAsyncIO: completions as streams to the DA 1.0 advise sinks.
  HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE *phServer,
               DWORD *pTransactionID, HRESULT **ppErrors) override;
  HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                DWORD *pTransactionID, HRESULT **ppErrors) override;
  HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD *pTransactionID) override;
  HRESULT Cancel(DWORD dwTransactionID) override;

  // ---- IOPCAsyncIO2: completions through IOPCDataCallback.
  HRESULT Read(DWORD dwCount, OPCHANDLE *phServer, DWORD dwTransactionID, DWORD *pdwCancelID,
               HRESULT **ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues, DWORD dwTransactionID,
                DWORD *pdwCancelID, HRESULT **ppErrors) override;
  HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD *pdwCancelID) override;
  HRESULT Cancel2(DWORD dwCancelID) override;
  HRESULT SetEnable(BOOL bEnable) override;
  HRESULT GetEnable(BOOL *pbEnable) override;

  // ---- IDataObject: the DA 1.0 advise connections (one sink per stream format).
  HRESULT GetData(FORMATETC *format, STGMEDIUM *medium) override;
  HRESULT GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC *format) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC **) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC *format, DWORD advf, IAdviseSink *sink, DWORD *connection) override;
  HRESULT DUnadvise(DWORD connection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA **) override { return E_NOTIMPL; }

  // ---- IConnectionPointContainer (one point, IOPCDataCallback)
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **ppenum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) override;

  // ---- for the server and the item enumerator
  // From now on every method fails with E_FAIL.
  void MarkRemoved() { m_removed.store(true); }
  bool IsRemoved() const { return m_removed.load(); }
  std::string Name();  // takes the state lock
  // Called by the server's RenameGroup, which holds the server data lock.
  void SetNameLocked(const std::string &name);
  DWORD UpdateRate() const { return m_core->updateRate; }
  void SetServerHandle(OPCHANDLE h) { m_serverHandle.store(h); }
  OPCHANDLE ServerHandle() const { return m_serverHandle.load(); }
  GroupCore &Core() { return *m_core; }

 protected:
  explicit COPCGroupBase(CDoc *doc);

 public:
  // Run by the last Release only: stops the update thread without waiting for it.
  ~COPCGroupBase() override;

 protected:
  // Stores the rate the group can serve for the requested one in the core; the state lock
  // is held.
  virtual void SetUpdateRate(DWORD rate) = 0;
  // After SetState made the group inactive (changed TRUE).
  virtual void OnActiveChanged(BOOL changed) {}
  // The server with a reference, or null once it is gone.
  com::ComPtr<COPCServerBase> Server();

  // The group's state lock. rank: after the owning server's data lock, before the item lock.
  CRITICAL_SECTION m_stateLock{LockRank::kOpcGroupState, "OPC group state"};

 private:
  // The per-item work of AddItems and ValidateItems; add false: nothing is added.
  HRESULT ResolveItems(DWORD count, OPCITEMDEF *defs, bool add, OPCITEMRESULT *results,
                       HRESULT *errors);
  // Allocates the error array and calls fn(index, item) for each valid handle under the
  // item lock; invalid ones get OPC_E_INVALIDHANDLE. S_FALSE when any failed.
  template <class F>
  HRESULT ForEachItem(DWORD count, const OPCHANDLE *handles, HRESULT **errors, F fn);
  // The items of handles with a reference each (null for an invalid handle, whose error
  // becomes OPC_E_INVALIDHANDLE; the others S_OK); S_FALSE when any was invalid.
  HRESULT Resolve(DWORD count, const OPCHANDLE *handles,
                  std::vector<std::shared_ptr<COPCItem>> &items, HRESULT *errors);
  // Queues an asynchronous read or write of the valid items (DA 2.0: the valid ones only).
  HRESULT QueueItems(AsyncRequestKind kind, DWORD connection, OPCDATASOURCE source,
                     DWORD transaction, DWORD count, OPCHANDLE *handles, VARIANT *values, DWORD *id,
                     HRESULT **ppErrors);

  const std::shared_ptr<GroupCore> m_core;  // [RO]
  DataCallbackPoint m_point;                // the IOPCDataCallback connection point
  std::thread m_thread;                     // the update thread; handed to the reaper at the end
  std::shared_ptr<ServerLink> m_link;       // [RO after Init]
  std::atomic<bool> m_removed{false};
  std::atomic<OPCHANDLE> m_serverHandle{0};
  // Written under the server data lock and the state lock; read under either.
  std::string m_name;
  LONG m_timeBias = 0;          // [m_stateLock] the machine's bias, in minutes
  FLOAT m_percentDeadband = 0;  // [m_stateLock] stored and reported only
  DWORD m_locale = 0;           // [m_stateLock] stored and reported only
};

// The group the server creates.
class COPCGroupObject : public COPCGroupBase {
 public:
  static constexpr DWORD kMinimumUpdateRate = 10;
  // doc: the document whose tags the items use (null: g_pDocument).
  explicit COPCGroupObject(CDoc *doc = nullptr);

 protected:
  // At least kMinimumUpdateRate ms.
  void SetUpdateRate(DWORD rate) override;
};

// The machine's time-zone bias in minutes (UTC = local time + bias), now.
LONG MachineTimeBias();
