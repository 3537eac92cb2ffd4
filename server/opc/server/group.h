// The OPC group object as far as the server object needs it: its state (name, update rate,
// active flag, client handle, time bias, deadband, locale), IOPCGroupStateMgt, the removed
// flag and the link to its server. Items, the update thread and data delivery come with the
// group's own work.
//
// A group is owned by its server's map (one reference) and by its clients. Once removed, or
// once its server is gone, every method returns E_FAIL; it is freed by its last Release.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "com/object.h"
#include "opc/common/object_count.h"
#include "opc/opcda.h"
#include "opc/server/server_base.h"
#include "win32/sync.h"

class COPCGroupBase : public com::Object<COPCGroupBase, IOPCGroupStateMgt> {
 public:
  // Stores the server link, the name, the active flag, the rate (through SetUpdateRate), the
  // client handle, the time bias and deadband when given, and the locale.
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

  // ---- for the server
  // From now on every method fails with E_FAIL.
  void MarkRemoved() { m_removed.store(true); }
  bool IsRemoved() const { return m_removed.load(); }
  std::string Name();  // takes the state lock
  // Called by the server's RenameGroup, which holds the server data lock.
  void SetNameLocked(const std::string &name);
  DWORD UpdateRate();
  void SetServerHandle(OPCHANDLE h) { m_serverHandle.store(h); }
  OPCHANDLE ServerHandle() const { return m_serverHandle.load(); }

 protected:
  COPCGroupBase();

 public:
  ~COPCGroupBase() override = default;  // run by the last Release only

 protected:
  // Stores the rate the group can serve for the requested one; the state lock is held.
  virtual void SetUpdateRate(DWORD rate) = 0;
  // After SetState changed the active flag (changed TRUE when it went inactive).
  virtual void OnActiveChanged(BOOL changed) {}
  // The server with a reference, or null once it is gone.
  com::ComPtr<COPCServerBase> Server();

  // The group's state lock. rank: after the owning server's data lock; nothing is taken
  // inside it.
  CRITICAL_SECTION m_stateLock;
  DWORD m_updateRate = 1000;  // [m_stateLock]

 private:
  OpcObjectCount m_count;
  std::shared_ptr<ServerLink> m_link;  // [RO after Init]
  std::atomic<bool> m_removed{false};
  std::atomic<OPCHANDLE> m_serverHandle{0};
  // Written under the server data lock and the state lock; read under either.
  std::string m_name;
  BOOL m_active = FALSE;         // [m_stateLock]
  OPCHANDLE m_clientHandle = 0;  // [m_stateLock]
  LONG m_timeBias = 0;           // [m_stateLock] the machine's bias, in minutes
  FLOAT m_percentDeadband = 0;   // [m_stateLock] stored and reported only
  DWORD m_locale = 0;            // [m_stateLock] stored and reported only
};

// The group the server creates.
class COPCGroupObject : public COPCGroupBase {
 public:
  static constexpr DWORD kMinimumUpdateRate = 10;
  COPCGroupObject() = default;

 protected:
  // At least kMinimumUpdateRate ms.
  void SetUpdateRate(DWORD rate) override;
};

// The machine's time-zone bias in minutes (UTC = local time + bias), now.
LONG MachineTimeBias();
