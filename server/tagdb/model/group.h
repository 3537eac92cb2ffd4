// Groups and devices: the nodes of the configuration tree.
#pragma once
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "tagdb/iochannel/slot_kind.h"
#include "tagdb/model/device_params.h"
#include "tagdb/model/tag.h"
#include "tagdb/remotelink/remote_link.h"
#include "win32/sync.h"
#include "win32/types.h"

class OTagGroup;
class ODevice;

using OTagList = std::list<ORS485Tag *>;
using OGroupList = std::list<OTagGroup *>;

// True when a and b are equal without regard to ASCII case.
bool NamesEqualNoCase(std::string_view a, std::string_view b);
// <0, 0, >0 as a compares with b without regard to ASCII case (both folded to lower case).
int CompareNamesNoCase(std::string_view a, std::string_view b);

// A named folder of tags and sub-groups. It owns both lists.
class OTagGroup {
 public:
  OTagGroup();
  OTagGroup(const OTagGroup &) = delete;
  OTagGroup &operator=(const OTagGroup &) = delete;
  // Deletes the sub-groups, then the tags, each list from its tail.
  virtual ~OTagGroup();

  // Count a reference here and pass it on to the parent (a device keeps it).
  virtual LONG AddRef();
  virtual LONG Release();
  // The device that owns the node; null for the root, which has none.
  virtual ODevice *GetDevice();
  // The node's item-ID prefix: ends with "." or is empty (the root).
  virtual std::string GetFullName();

  // Inserts tag before the first tag whose name compares greater without regard to case,
  // and makes this group its parent. Returns 1.
  int AddTagSorted(ORS485Tag *tag);
  // The tag a dotted path names below this group, or a new OTransientTag (parent: the
  // deepest group the path reached); never null.
  ORS485Tag *FindOrCreateTag(std::string_view path);
  // After loading: makes this group the parent of its tags and sub-groups, all the way down.
  void FixParents();
  // Appends the group's own tags to out, each referenced as its AddRef would (the tag, and this
  // group and those above it up to the device, once per tag), with one count on the groups for
  // all of them. With where, also the addresses of the list's elements: a caller may ask the
  // processor to fetch them before its next hold of the lock (they are never dereferenced
  // without it). Under g_configTreeLock.
  void ReferenceOwnTags(std::vector<ORS485Tag *> &out, std::vector<const void *> *where = nullptr);
  // Gives back the references of ReferenceOwnTags: every tag of tags has this group as its
  // parent. Under g_configTreeLock (deletions test the counts under it).
  void ReleaseOwnTags(const std::vector<ORS485Tag *> &tags);

  std::string m_name = "Group";   // [tree]
  std::string m_description;      // [tree]
  OTagList m_tags;                // [tree] owned
  OGroupList m_groups;            // [tree] owned: groups and devices
  OTagGroup *m_parent = nullptr;  // [tree]
  WORD m_nextTagNumber = 1;       // [tree]
  void *m_hTreeItem = nullptr;    // [window] the device tree view's item; not stored
  volatile LONG m_refCount = 0;   // [atomic]
};

// One read cache of a device: the last value, its result code (0 = the read succeeded)
// and the time of the last successful read.
struct ODeviceReadCache {
  DWORD value = 0;
  WORD result = 0;
  FILETIME time{0, 0};
  bool valid = false;  // value holds what the device reported or was last given
};

// A group that stands for one piece of hardware.
class ODevice : public OTagGroup {
 public:
  ODevice();
  ~ODevice() override;

  // A device counts the references to its own tags and groups and passes nothing on.
  LONG AddRef() override;
  LONG Release() override;
  ODevice *GetDevice() override { return this; }
  // "D." for a top-level device; "C.M." for a module M in a slot of controller C (a
  // mirrored device, or a backplane-family code that is no controller code).
  std::string GetFullName() override;
  DWORD GetModuleTypeCode() { return m_pParams->GetModuleTypeCode(); }
  // Reads the tags of list (in scan order) from the device and stores value, quality and
  // timestamp into each; timeoutMs is not used. Returns 0 for a serial I/O module, else 1.
  // Called without g_tagValueLock held.
  int ReadTags(OTagList &list, DWORD timeoutMs);
  // Sends the tag's value, which the caller has just set, to the device. 1 on success, 0
  // when the write failed (the tag's quality is then 0). Called with g_tagValueLock held.
  int WriteTag(ORS485Tag *tag);

  LONG m_reserved = 0;              // [RO]
  ODeviceParams m_params;           // fields marked in ODeviceParams
  ODeviceParams *m_pParams;         // [RO] the embedded parameters; every user goes through it
  LONG m_simulate = 0;              // [RO]
  OTagList *m_pScanList = nullptr;  // [thread] handed to the serial-module reader thread
  CRemoteStationLink m_link;        // [own]
  // [port] written by the I/O channel's routed operations under the channel's lock.
  SlotKind m_slotKind = SlotKindUnknown;
  // The read caches of the device's reader; their times start at the creation time. [cache]
  ODeviceReadCache m_diCache;
  ODeviceReadCache m_doCache;
  ODeviceReadCache m_lowLatchCache;
  ODeviceReadCache m_highLatchCache;
  // Serialises the reader thread and OPC writes on the caches and the last-request time.
  CRITICAL_SECTION m_cacheLock{LockRank::kDeviceCache, "ODevice::m_cacheLock"};
  // Steady-clock milliseconds at the end of the device's last Modbus exchange (0: none yet);
  // the message delay is counted from it.
  ULONGLONG m_lastExchangeEndMs = 0;  // [cache]
};
