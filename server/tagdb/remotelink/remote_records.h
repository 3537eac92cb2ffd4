// The transfer records of the remote-station link: the station's devices, groups and tags as
// its configuration and values messages carry them, in the object archive encoding.
#pragma once
#include <list>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "mfc/archive.h"
#include "win32/types.h"

// An object list that, while its owns flag is set, deletes its elements when it is destroyed
// and before it is loaded again.
template <class T>
class COwningObList {
 public:
  COwningObList() = default;
  COwningObList(const COwningObList &) = delete;
  COwningObList &operator=(const COwningObList &) = delete;
  ~COwningObList() { RemoveAll(); }

  void RemoveAll() {
    if (m_owns)
      while (!m_list.empty()) {
        delete m_list.back();
        m_list.pop_back();
      }
    m_list.clear();
  }

  std::list<T *> m_list;
  int m_owns = 1;
};

class VirtualTag {
 public:
  VirtualTag();
  ~VirtualTag();
  VirtualTag(const VirtualTag &) = delete;
  VirtualTag &operator=(const VirtualTag &) = delete;
  // Name, value, quality, tag id, kind, sub-type, address, VARTYPE word. Storing writes the
  // value's type into the VARTYPE word and a VT_UI4 value as VT_I4; loading turns a VT_I4
  // value back into VT_UI4 when the VARTYPE word says so. Only scalar values are accepted.
  void Serialize(mfc::CArchive &ar);

  std::string m_name = "VirtualTag";
  VARIANT m_value;
  VARTYPE m_vt = VT_EMPTY;
  WORD m_quality = 0x40;
  WORD m_tagId = 0;
  BYTE m_kind = 1;
  BYTE m_subType = 0;
  WORD m_address = 0;
};

class VirtualGroup {
 public:
  // Name, tag list.
  void Serialize(mfc::CArchive &ar);

  std::string m_name;
  COwningObList<VirtualTag> m_tags;
};

class VirtualDevice {
 public:
  // Name, module name, kind, group list, tag list.
  void Serialize(mfc::CArchive &ar);

  std::string m_name;
  std::string m_moduleName;
  BYTE m_kind = 1;
  COwningObList<VirtualGroup> m_groups;
  COwningObList<VirtualTag> m_tags;
};

namespace remote {

extern const mfc::CRuntimeClass kClassVirtualDevice;  // "VirtualDevice", schema 1
extern const mfc::CRuntimeClass kClassVirtualGroup;   // "VirtualGroup", 1
extern const mfc::CRuntimeClass kClassVirtualTag;     // "VirtualTag", 1
// The registry of exactly these three classes.
const mfc::CClassRegistry &ClassRegistry();

// A VARIANT as its VARTYPE word followed by the value (a text as its byte length, a DWORD,
// then its UTF-16LE code units). Loading accepts scalar types only (throws
// mfc::CArchiveException otherwise); dest is cleared first.
void WriteVariant(mfc::CArchive &ar, const VARIANT &v);
void ReadVariant(mfc::CArchive &ar, VARIANT *dest);

// A LIST of the records: COUNT, then one new object per element (no null, no back-reference).
// Loading throws on any fault; list is left empty then.
void SerializeList(mfc::CArchive &ar, COwningObList<VirtualTag> &list);
void SerializeList(mfc::CArchive &ar, COwningObList<VirtualGroup> &list);
void SerializeList(mfc::CArchive &ar, COwningObList<VirtualDevice> &list);

// A whole message payload read as one list. False (list empty) when the bytes are no list.
bool ReadDeviceList(const void *data, size_t n, COwningObList<VirtualDevice> &out);
bool ReadTagList(const void *data, size_t n, COwningObList<VirtualTag> &out);

}  // namespace remote
