// COPCServerBase: one OPC server object per client connection. It implements IOPCServer,
// IOPCCommon, IOPCBrowseServerAddressSpace, IOPCItemProperties and the IOPCShutdown connection
// point: argument checks, task-memory results, the groups it owns, its locks, the error texts
// and the shutdown broadcast. Everything that depends on the tag database is a virtual hook
// that COPCServerObject implements.
//
// Groups are known to clients by 32-bit handles from the server's handle table; a removed
// handle is never given out again. A group reaches its server only through the ServerLink it
// shares with it, which the server clears before it is freed.
#pragma once
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/object.h"
#include "opc/common/handle_table.h"
#include "opc/common/object_count.h"
#include "opc/opcda.h"
#include "win32/sync.h"

class COPCServerBase;
class COPCGroupBase;
class ORS485Tag;
class CDoc;

// Every live server object, in creation order. rank: the outermost lock of the OPC server,
// before a server's sink lock and data lock and before any group lock.
extern CRITICAL_SECTION g_serverListLock;
extern std::list<COPCServerBase *> g_serverList;  // [g_serverListLock]
// The time the program started (set at start-up; the process's start by default).
extern FILETIME g_serverStartTime;
// The locales of the error texts: 0x0409, and whatever start-up adds (under its own lock).
extern std::vector<DWORD> g_localeIds;
void AddLocaleId(DWORD lcid);
std::vector<DWORD> LocaleIds();

// Every live server, each with a reference for the caller, in creation order (for the
// shut-down broadcast: call them after the list lock is let go, as this does).
std::vector<com::ComPtr<COPCServerBase>> SnapshotServers();

// What a group knows of its server: the pointer is cleared (under g_serverListLock) when the
// server's last reference goes, before the server is freed.
struct ServerLink {
  COPCServerBase *server = nullptr;  // [g_serverListLock]
};

class COPCServerBase
    : public com::Object<COPCServerBase, IOPCServer, IOPCCommon, IOPCBrowseServerAddressSpace,
                         IOPCItemProperties, com::ConnectionPointContainerImpl> {
 public:
  // The count drops to 0 only under g_serverListLock, so SnapshotServers and ServerOf never
  // revive a server that is being freed.
  ULONG AddRef() override;
  ULONG Release() override;
  // A reference for the caller, or null when the server's last reference is gone. Caller
  // holds g_serverListLock.
  bool TryAddRefLocked();

  // ---- IOPCServer
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG *pTimeBias, FLOAT *pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE *phServerGroup, DWORD *pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN *ppUnk) override;
  HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR *ppString) override;
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) override;
  HRESULT GetStatus(OPCSERVERSTATUS **ppServerStatus) override;
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN *ppUnk) override;

  // ---- IOPCCommon
  HRESULT SetLocaleID(LCID dwLcid) override;
  HRESULT GetLocaleID(LCID *pdwLcid) override;
  HRESULT QueryAvailableLocaleIDs(DWORD *pdwCount, LCID **pdwLcid) override;
  HRESULT GetErrorString(HRESULT dwError, LPWSTR *ppString) override;
  HRESULT SetClientName(LPCWSTR szName) override;

  // ---- IOPCBrowseServerAddressSpace
  HRESULT QueryOrganization(OPCNAMESPACETYPE *pNameSpaceType) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                           IEnumString **ppIEnumString) override;
  HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR *szItemID) override;
  HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString **ppIEnumString) override;

  // ---- IOPCItemProperties
  HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD *pdwCount, DWORD **ppPropertyIDs,
                                   LPWSTR **ppDescriptions, VARTYPE **ppvtDataTypes) override;
  HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                            VARIANT **ppvData, HRESULT **ppErrors) override;
  HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                        LPWSTR **ppszNewItemIDs, HRESULT **ppErrors) override;

  // ---- used by groups and the COM server thread
  // The group whose name equals name exactly (case-sensitive), with a reference, or null.
  // Takes the server data lock.
  com::ComPtr<COPCGroupBase> FindGroupByName(const std::string &name);
  // Renames group under the server data lock: S_OK, or OPC_E_DUPLICATENAME when another group
  // of this server bears (or is being created with) the name.
  HRESULT RenameGroup(COPCGroupBase *group, const std::string &name);
  // The last-update time becomes now.
  void TouchLastUpdateTime();
  // The groups of this server's map, with a reference each, taken under the server data lock
  // (for the shut-down walk of the COM server thread).
  std::vector<com::ComPtr<COPCGroupBase>> SnapshotGroups();
  // Sends ShutdownRequest(reason) to every advised shutdown sink, after the sink table's lock
  // is let go; a sink that fails or throws does not stop the others. Returns the number of
  // sinks that returned S_OK.
  int BroadcastShutdown(const char *reason);
  // The link this server's groups hold.
  const std::shared_ptr<ServerLink> &Link() const { return m_link; }

 protected:
  COPCServerBase();

 public:
  // Run by the last Release only. Disconnects the groups still in the map and marks them
  // dead; they are freed when their clients let go of them.
  ~COPCServerBase() override;

 protected:
  // ---- hooks
  // Item properties: the referenced tag of itemId (Release is the caller's) and its count.
  virtual HRESULT CountItemProperties(const std::string &itemId, DWORD *count, ORS485Tag **tag) = 0;
  virtual HRESULT DescribeItemProperties(ORS485Tag *tag, DWORD count, DWORD *ids,
                                         LPWSTR *descriptions, VARTYPE *types) = 0;
  virtual HRESULT GetItemPropertyValues(const std::string &itemId, DWORD count, const DWORD *ids,
                                        VARIANT *values, HRESULT *errors) = 0;
  virtual HRESULT LookupPropertyItemIds(const std::string &itemId, DWORD count, const DWORD *ids,
                                        LPWSTR *newIds, HRESULT *errors);
  // The status fields; the server data lock is held by the caller.
  virtual HRESULT FillServerStatus(OPCSERVERSTATUS *status) = 0;
  // The text of a code that is none of the OPC codes; the base knows none (E_FAIL).
  virtual HRESULT GetVendorErrorString(HRESULT code, LCID lcid, std::string *text);
  // A new group holding one reference for the caller (*out), or a failure. Called with no
  // server lock held.
  virtual HRESULT CreateGroup(const std::string &name, BOOL active, DWORD rate,
                              OPCHANDLE clientHandle, const LONG *timeBias, const FLOAT *deadband,
                              DWORD lcid, com::ComPtr<COPCGroupBase> *out);
  // Browsing.
  virtual HRESULT OnQueryOrganization(OPCNAMESPACETYPE *type) = 0;
  virtual HRESULT OnChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string &name) = 0;
  virtual HRESULT OnBrowseOPCItemIDs(OPCBROWSETYPE type, const std::string &filter,
                                     VARTYPE typeFilter, DWORD rightsFilter, IEnumString **out) = 0;
  virtual HRESULT OnGetItemID(const std::string &name, LPWSTR *itemId) = 0;
  virtual HRESULT OnBrowseAccessPaths(const std::string &itemId, IEnumString **out);

  // The server data lock: the group map, the reserved names, the locale, the client name and
  // the last-update time. rank: after g_serverListLock, before a group's state lock; never held
  // while a group is built or a sink is called.
  CRITICAL_SECTION m_dataLock{LockRank::kOpcServerData, "OPC server data"};
  HandleTable<com::ComPtr<COPCGroupBase>> m_groups;  // [m_dataLock] the server's references
  FILETIME m_lastUpdateTime{0, 0};                   // [m_dataLock]
  CDoc *m_groupDoc = nullptr;  // [RO after construction] the document of new groups' items

 private:
  bool NameTakenLocked(const std::string &name);  // a group bears it or it is reserved

  std::atomic<ULONG> m_refs{0};
  OpcObjectCount m_count;
  const std::shared_ptr<ServerLink> m_link;  // [RO] the pointer in it: [g_serverListLock]
  // The shutdown connection point; its own table lock is the server's sink lock (rank: after
  // g_serverListLock; held only while the table changes or is copied).
  com::ConnectionPoint *m_shutdownPoint = nullptr;  // [RO] owned by the container
  std::multiset<std::string> m_reservedNames;       // [m_dataLock] names of groups being made
  DWORD m_locale = 0x0800;                          // [m_dataLock]
  std::string m_clientName;                         // [m_dataLock] stored, read by nothing
};
