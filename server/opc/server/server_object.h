// COPCServerObject: the server object the class factory makes, one per client connection.
// It implements the hooks of COPCServerBase against the configuration document: item
// properties, browsing the tree of devices, groups and tags, and the server status.
//
// The browse position is kept as the path of node names from the root, never as a pointer
// into the live tree: each call finds the node again under g_configTreeLock, and when the
// configuration window removed or renamed a node of the path, the position falls back to the
// deepest node of it that is still there.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "opc/server/server_base.h"

class CDoc;
class OTagGroup;

class COPCServerObject : public COPCServerBase {
 public:
  // doc: the document served (null: g_pDocument); it must outlive the server object.
  explicit COPCServerObject(CDoc *doc = nullptr);

  // The properties every known item has, in order: 1, 2, 3, 4, 5, 101.
  static constexpr DWORD kPropertyCount = 6;

 protected:
  ~COPCServerObject() override = default;

  HRESULT CountItemProperties(const std::string &itemId, DWORD *count, ORS485Tag **tag) override;
  HRESULT DescribeItemProperties(ORS485Tag *tag, DWORD count, DWORD *ids, LPWSTR *descriptions,
                                 VARTYPE *types) override;
  HRESULT GetItemPropertyValues(const std::string &itemId, DWORD count, const DWORD *ids,
                                VARIANT *values, HRESULT *errors) override;
  HRESULT FillServerStatus(OPCSERVERSTATUS *status) override;
  HRESULT OnQueryOrganization(OPCNAMESPACETYPE *type) override;
  HRESULT OnChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string &name) override;
  HRESULT OnBrowseOPCItemIDs(OPCBROWSETYPE type, const std::string &filter, VARTYPE typeFilter,
                             DWORD rightsFilter, IEnumString **out) override;
  HRESULT OnGetItemID(const std::string &name, LPWSTR *itemId) override;

 private:
  // The node of the browse position; trims the path to what still exists. Caller holds
  // m_browseLock and g_configTreeLock (the node is valid only while it holds the latter).
  OTagGroup *ResolvePositionLocked();
  // The sub-group of node named name without regard to case, or null. g_configTreeLock held.
  static OTagGroup *FindSubGroup(OTagGroup *node, const std::string &name);

  CDoc *const m_doc;  // [RO]
  // The browse lock. rank: after the server data lock is let go (never held with it), before
  // g_configTreeLock.
  RankedMutex m_browseLock{LockRank::kOpcBrowse, "OPC browse position"};
  std::vector<std::string> m_browsePath;  // [m_browseLock] names from the root down
};

// A tag's timestamp (UTC) as a DATE in local time; FALSE when it has none in the DATE range.
BOOL TagTimeToLocalDate(const FILETIME &utc, DATE *date);
