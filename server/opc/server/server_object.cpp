/*
 * Answers an OPC client's status, property and browse requests from the tag document. Property
 * calls look a tag up by item ID, take a counted reference to it and read its fields under
 * g_tagValueLock. Browse calls share m_browsePath: they lock m_browseLock, then g_configTreeLock,
 * turn the stored names back into a live node, and work on that node before the locks go. Results
 * leave as copies or task-allocated strings, so no tree pointer outlives its lock.
 */
#include "opc/server/server_object.h"

#include <time.h>

#include <new>

#include "opc/browse/browse_enum.h"
#include "opc/common/access_rights.h"
#include "opc/common/task_text.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

struct PropertyInfo {
  DWORD id;
  const char *description;
};
// The order matters: DescribeItemProperties pairs entry i here with entry i of its own kTypes
// array, so a change to one needs the same change in the other.
constexpr PropertyInfo kProperties[COPCServerObject::kPropertyCount] = {
    {OPC_PROP_CDT, "Item Canonical DataType"}, {OPC_PROP_VALUE, "Item Value"},
    {OPC_PROP_QUALITY, "Item Quality"},        {OPC_PROP_TIME, "Item Timestamp"},
    {OPC_PROP_RIGHTS, "Item Access Rights"},   {OPC_PROP_DESC, "Item Description"},
};

// Every item ID below node: the node's own tags first, then each sub-group's, in list order.
// g_configTreeLock held.
void CollectFlatNames(OTagGroup *node, std::vector<std::string> &out) {
  // Nothing is put between prefix and tag name below, so GetFullName has to supply any separator
  // itself.
  std::string prefix = node->GetFullName();
  for (ORS485Tag *t : node->m_tags) out.push_back(prefix + t->m_name);
  for (OTagGroup *g : node->m_groups) CollectFlatNames(g, out);
}

}  // namespace

// The UTC offset is looked up for the timestamp's own moment, not for now, so a summer reading
// keeps summer time when it is read in winter.
BOOL TagTimeToLocalDate(const FILETIME &utc, DATE *date) {
  ULONGLONG u = FileTimeToU64(utc);
  if (u < kFileTimeUnixEpoch) return FileTimeToVariantTime(utc, date);  // before 1970: as is
  time_t t = time_t((u - kFileTimeUnixEpoch) / 10000000ull);
  struct tm local {};
  if (!localtime_r(&t, &local)) return FALSE;
  // FILETIME counts 100 ns units, hence the factor of ten million: an offset of 3600 s adds
  // 36,000,000,000. The sum is signed because offsets west of Greenwich are negative.
  LONGLONG shifted = LONGLONG(u) + LONGLONG(local.tm_gmtoff) * 10000000ll;
  // A time beyond the signed 64-bit range turns negative in the cast above and is refused here.
  if (shifted < 0) return FALSE;
  return FileTimeToVariantTime(U64ToFileTime(ULONGLONG(shifted)), date);
}

// m_doc can still be null when g_pDocument is, which is why the methods that use it test it first.
COPCServerObject::COPCServerObject(CDoc *doc) : m_doc(doc ? doc : g_pDocument) {
  m_groupDoc = m_doc;
}

// ---- status

HRESULT COPCServerObject::FillServerStatus(OPCSERVERSTATUS *status) {
  status->ftStartTime = g_serverStartTime;
  GetSystemTimeAsFileTime(&status->ftCurrentTime);
  status->ftLastUpdateTime = m_lastUpdateTime;
  status->dwServerState = OPC_STATUS_RUNNING;
  status->dwGroupCount = DWORD(m_groups.Count());
  status->dwBandWidth = 0;
  status->wMajorVersion = 2;
  status->wMinorVersion = 10;
  status->wBuildNumber = 0;
  status->szVendorInfo = TaskWideString(std::string_view("(QUOVIN) QUOVIN_VTA DA Server."));
  // The vendor text is the one field that needs an allocation; the others are already filled if it
  // fails.
  return status->szVendorInfo ? S_OK : E_OUTOFMEMORY;
}

// ---- item properties

HRESULT COPCServerObject::CountItemProperties(const std::string &itemId, DWORD *count,
                                              ORS485Tag **tag) {
  *tag = m_doc ? m_doc->FindTagByItemId(itemId.c_str()) : nullptr;
  if (!*tag) {
    QTRACE(kTraceOpc, "properties: item \"%s\" is not known", itemId.c_str());
    return OPC_E_UNKNOWNITEMID;
  }
  *count = kPropertyCount;
  // The reference from the lookup goes out with *tag and is not released here, so the caller must
  // release it.
  return S_OK;
}

HRESULT COPCServerObject::DescribeItemProperties(ORS485Tag *tag, DWORD count, DWORD *ids,
                                                 LPWSTR *descriptions, VARTYPE *types) {
  VARTYPE configured;
  {
    // Copies the type out under the lock, so the string allocations below run without holding it.
    CLockGuard lock(g_tagValueLock);
    configured = tag->m_requestedType;
  }
  const VARTYPE kTypes[kPropertyCount] = {VT_I2, configured, VT_I2, VT_DATE, VT_I4, VT_BSTR};
  for (DWORD i = 0; i < count && i < kPropertyCount; ++i) {
    ids[i] = kProperties[i].id;
    types[i] = kTypes[i];
    descriptions[i] = TaskWideString(std::string_view(kProperties[i].description));
    // Strings made for earlier entries stay in descriptions, so freeing them is left to the
    // caller.
    if (!descriptions[i]) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// An unknown item fails the whole call, while a property that cannot be delivered is reported in
// its own errors slot and the call still returns S_OK. The caller must pass initialised VARIANTs:
// VariantCopy clears its target first, and an unknown ID leaves its slot untouched.
HRESULT COPCServerObject::GetItemPropertyValues(const std::string &itemId, DWORD count,
                                                const DWORD *ids, VARIANT *values,
                                                HRESULT *errors) {
  ORS485Tag *tag = m_doc ? m_doc->FindTagByItemId(itemId.c_str()) : nullptr;
  if (!tag) {
    QTRACE(kTraceOpc, "properties: item \"%s\" is not known", itemId.c_str());
    return OPC_E_UNKNOWNITEMID;
  }
  {
    // One lock spans the whole loop, so value, quality and timestamp belong to the same update.
    CLockGuard lock(g_tagValueLock);
    for (DWORD i = 0; i < count; ++i) {
      VARIANT &v = values[i];
      errors[i] = S_OK;
      switch (ids[i]) {
        case OPC_PROP_CDT:
          v.vt = VT_I2;
          v.iVal = SHORT(tag->m_requestedType);
          break;
        case OPC_PROP_VALUE:
          errors[i] = VariantCopy(&v, &tag->m_value);
          break;
        case OPC_PROP_QUALITY:
          v.vt = VT_I2;
          v.iVal = SHORT(tag->m_quality);
          break;
        case OPC_PROP_TIME:
          // vt is set after the conversion succeeds, so a failed slot does not claim to hold a
          // date.
          if (TagTimeToLocalDate(tag->m_timestamp, &v.date))
            v.vt = VT_DATE;
          else
            errors[i] = E_FAIL;
          break;
        case OPC_PROP_RIGHTS:
          v.vt = VT_I4;
          v.lVal = LONG(AccessRightsOf(*tag));
          break;
        case OPC_PROP_DESC:
          v.bstrVal = com::BstrFromUtf8(tag->m_description);
          if (v.bstrVal)
            v.vt = VT_BSTR;
          else
            errors[i] = E_OUTOFMEMORY;
          break;
        default:
          break;  // not a property of ours: empty, S_OK
      }
    }
  }
  // This gives back the lookup's reference, which kept the tag alive through the loop.
  tag->Release();
  return S_OK;
}

// ---- browsing

HRESULT COPCServerObject::OnQueryOrganization(OPCNAMESPACETYPE *type) {
  *type = OPC_NS_HIERARCHIAL;
  return S_OK;
}

OTagGroup *COPCServerObject::FindSubGroup(OTagGroup *node, const std::string &name) {
  for (OTagGroup *g : node->m_groups)
    if (NamesEqualNoCase(g->m_name, name)) return g;
  return nullptr;
}

// Names are compared exactly here, unlike in FindSubGroup, because the path holds the tree's own
// spelling. A rename that changes just the case therefore counts as a removal.
OTagGroup *COPCServerObject::ResolvePositionLocked() {
  OTagGroup *node = &m_doc->m_root;
  for (size_t i = 0; i < m_browsePath.size(); ++i) {
    OTagGroup *next = nullptr;
    for (OTagGroup *g : node->m_groups)
      if (g->m_name == m_browsePath[i]) {
        next = g;
        break;
      }
    if (!next) {
      QTRACE(kTraceOpc, "browse position: \"%s\" is gone, back to its parent",
             m_browsePath[i].c_str());
      // Keeps the i names already matched: with path A, B, C and B missing, i is 1 and the
      // position becomes A.
      m_browsePath.resize(i);
      break;
    }
    node = next;
  }
  return node;
}

HRESULT COPCServerObject::OnChangeBrowsePosition(OPCBROWSEDIRECTION direction,
                                                 const std::string &name) {
  if (!m_doc) return E_FAIL;
  std::lock_guard<RankedMutex> browse(m_browseLock);
  CLockGuard tree(g_configTreeLock);
  // Resolving first trims a stale path, so a move starts from a node that exists: at A, B, C with
  // C removed, BROWSE_UP ends at A.
  OTagGroup *node = ResolvePositionLocked();
  switch (direction) {
    case OPC_BROWSE_UP:
      if (m_browsePath.empty()) {
        QTRACE(kTraceOpc, "BROWSE_UP refused: already at the root");
        return E_FAIL;
      }
      m_browsePath.pop_back();
      return S_OK;
    case OPC_BROWSE_DOWN: {
      OTagGroup *g = FindSubGroup(node, name);
      if (!g) {
        QTRACE(kTraceOpc, "BROWSE_DOWN refused: no branch \"%s\" here", name.c_str());
        return E_INVALIDARG;
      }
      // Stores the group's own spelling, not the client's, since ResolvePositionLocked matches
      // case.
      m_browsePath.push_back(g->m_name);
      return S_OK;
    }
    case OPC_BROWSE_TO: {
      // The walk restarts at the root and records each branch as it is matched, so a refused name
      // leaves the position at the last branch found.
      m_browsePath.clear();
      if (name.empty()) return S_OK;
      node = &m_doc->m_root;
      size_t start = 0;
      for (;;) {
        size_t dot = name.find('.', start);
        // For "A.B" the first pass takes "A" and sets start to 2; the second finds no dot, takes
        // "B" and returns.
        std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
        OTagGroup *g = FindSubGroup(node, part);
        if (!g) {
          QTRACE(kTraceOpc, "BROWSE_TO \"%s\" stopped: no branch \"%s\"", name.c_str(),
                 part.c_str());
          return E_INVALIDARG;
        }
        m_browsePath.push_back(g->m_name);
        node = g;
        if (dot == std::string::npos) return S_OK;
        start = dot + 1;
      }
    }
    default:
      QTRACE(kTraceOpc, "ChangeBrowsePosition refused: direction %u", unsigned(direction));
      return E_INVALIDARG;
  }
}

HRESULT COPCServerObject::OnBrowseOPCItemIDs(OPCBROWSETYPE type, const std::string &filter,
                                             VARTYPE typeFilter, DWORD rightsFilter,
                                             IEnumString **out) {
  // The names are copied into a list handed to the enumerator, so the client can step through it
  // without the tree locks. The filters are passed along, not applied here.
  auto names = std::make_shared<std::vector<std::string>>();
  if (m_doc) {
    std::lock_guard<RankedMutex> browse(m_browseLock);
    CLockGuard tree(g_configTreeLock);
    if (type == OPC_FLAT) {
      // A flat listing covers the whole tree and also moves the browse position back to the root.
      m_browsePath.clear();
      CollectFlatNames(&m_doc->m_root, *names);
    } else {
      OTagGroup *node = ResolvePositionLocked();
      if (type == OPC_BRANCH)
        for (OTagGroup *g : node->m_groups) names->push_back(g->m_name);
      else if (type == OPC_LEAF)
        for (ORS485Tag *t : node->m_tags) names->push_back(t->m_name);
    }
  }
  auto *e =
      new (std::nothrow) CEnumBrowseStrings(std::move(names), filter, typeFilter, rightsFilter);
  if (!e) return E_OUTOFMEMORY;
  com::ComPtr<CEnumBrowseStrings> hold(e);
  return e->QueryInterface(IID_IEnumString, reinterpret_cast<void **>(out));
}

// Tries the name as a child of the browse position first, then as a complete item ID. The second
// lookup runs after both locks are released.
HRESULT COPCServerObject::OnGetItemID(const std::string &name, LPWSTR *itemId) {
  if (!m_doc) return E_FAIL;
  std::string id;
  bool found = false;
  {
    std::lock_guard<RankedMutex> browse(m_browseLock);
    CLockGuard tree(g_configTreeLock);
    OTagGroup *node = ResolvePositionLocked();
    // Branch names count too, so a group also gets an ID.
    bool here = FindSubGroup(node, name) != nullptr;
    for (ORS485Tag *t : node->m_tags)
      if (!here && NamesEqualNoCase(t->m_name, name)) here = true;
    if (here) {
      // The ID keeps the client's spelling of the last part, even where the tree's differs in
      // case.
      id = node->GetFullName() + name;
      found = true;
    }
  }
  if (!found) {
    if (ORS485Tag *tag = m_doc->FindTagByItemId(name.c_str())) {
      // The lookup just proves that the tag exists, so its reference is returned at once.
      tag->Release();
      id = name;
      found = true;
    }
  }
  if (!found) {
    QTRACE(kTraceOpc, "GetItemID: \"%s\" names nothing here nor in the tree", name.c_str());
    return E_FAIL;
  }
  *itemId = TaskWideString(id);
  return *itemId ? S_OK : E_OUTOFMEMORY;
}
