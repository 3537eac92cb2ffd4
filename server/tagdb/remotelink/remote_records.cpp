/*
 * Turns the station's device, group and tag records into archive bytes and back. Each record's
 * Serialize runs in both directions and hands its child lists to SerializeList, which passes every
 * element to the archive as an object of a registered class. The archive calls back into that
 * element's Serialize, so one call on a device list walks the whole tree. ReadDeviceList and
 * ReadTagList start that walk on a message payload and turn an archive exception into false with
 * an empty list. Fields carry no names, so the order of reads must match the order of writes
 * exactly.
 */
#include "tagdb/remotelink/remote_records.h"

#include <bit>
#include <cstring>
#include <string>

#include "tagdb/document/tdb_file.h"

using mfc::ArchiveError;
using mfc::CArchive;

// Text values travel as the BSTR's own UTF-16LE bytes.
static_assert(std::endian::native == std::endian::little,
              "BSTR bytes are written as they stand in memory");

// ---- VirtualTag

VirtualTag::VirtualTag() { VariantInit(&m_value); }

// Frees the text if the value is a BSTR. The class cannot be copied, so no second record clears
// the same text.
VirtualTag::~VirtualTag() { VariantClear(&m_value); }

// The real type travels as the last field, after the value, so loading can correct the type only
// once everything is read. For example, a VT_UI4 of 3000000000 goes out as a VT_I4 with the same
// bits (-1294967296) plus the word VT_UI4, and loading relabels it, which gives 3000000000 again.
void VirtualTag::Serialize(CArchive &ar) {
  if (ar.IsStoring()) {
    m_vt = m_value.vt;
    ar.WriteString(m_name);
    if (m_value.vt == VT_UI4) {
      VARIANT asI4 = m_value;  // same four bytes, nothing owned
      asI4.vt = VT_I4;
      remote::WriteVariant(ar, asI4);
    } else {
      remote::WriteVariant(ar, m_value);
    }
    ar.WriteWord(m_quality);
    ar.WriteWord(m_tagId);
    ar.WriteByte(m_kind);
    ar.WriteByte(m_subType);
    ar.WriteWord(m_address);
    ar.WriteWord(m_vt);
    return;
  }
  m_name = ar.ReadString();
  remote::ReadVariant(ar, &m_value);
  m_quality = ar.ReadWord();
  m_tagId = ar.ReadWord();
  m_kind = ar.ReadByte();
  m_subType = ar.ReadByte();
  m_address = ar.ReadWord();
  m_vt = ar.ReadWord();
  // Only a four-byte integer can be taken back as VT_UI4; any other value keeps its type.
  if (m_vt == VT_UI4 && m_value.vt == VT_I4) m_value.vt = VT_UI4;
}

void VirtualGroup::Serialize(CArchive &ar) {
  if (ar.IsStoring()) {
    ar.WriteString(m_name);
  } else {
    m_name = ar.ReadString();
  }
  remote::SerializeList(ar, m_tags);
}

void VirtualDevice::Serialize(CArchive &ar) {
  if (ar.IsStoring()) {
    ar.WriteString(m_name);
    ar.WriteString(m_moduleName);
    ar.WriteByte(m_kind);
  } else {
    m_name = ar.ReadString();
    m_moduleName = ar.ReadString();
    m_kind = ar.ReadByte();
  }
  // Groups go before the device's own tags in both directions; swapping the two calls would make
  // existing messages unreadable.
  remote::SerializeList(ar, m_groups);
  remote::SerializeList(ar, m_tags);
}

namespace remote {

namespace {

template <class T>
void *Create() {
  return static_cast<void *>(new T);
}
template <class T>
void Delete(void *p) {
  delete static_cast<T *>(p);
}
// The archive knows objects only as void pointers with a class entry; these three adapters restore
// the type. The pointer must come from Create of the same T.
template <class T>
void Record(void *p, CArchive &ar) {
  static_cast<T *>(p)->Serialize(ar);
}

// Left without a general definition, so a list of a type that has no specialization below does not
// link.
template <class T>
const mfc::CRuntimeClass *ClassOf();
template <>
const mfc::CRuntimeClass *ClassOf<VirtualTag>() {
  return &kClassVirtualTag;
}
template <>
const mfc::CRuntimeClass *ClassOf<VirtualGroup>() {
  return &kClassVirtualGroup;
}
template <>
const mfc::CRuntimeClass *ClassOf<VirtualDevice>() {
  return &kClassVirtualDevice;
}

// Loading empties the list first and again on any exception, so a caller sees either all n
// elements or none. Elements already read are deleted by RemoveAll while the list owns them.
template <class T>
void SerializeAnyList(CArchive &ar, COwningObList<T> &list) {
  const mfc::CRuntimeClass *cls = ClassOf<T>();
  if (ar.IsStoring()) {
    ar.WriteCount(DWORD(list.m_list.size()));
    for (T *e : list.m_list) ar.WriteObject(e, cls);
    return;
  }
  list.RemoveAll();
  // An element takes at least its two-byte class tag.
  DWORD n = ar.ReadCount(2);
  // Only the list's own record class is accepted, which is what makes the static_cast below valid.
  const mfc::CRuntimeClass *const allowed[] = {cls};
  try {
    for (DWORD i = 0; i < n; ++i) {
      mfc::ObjectRef r = ar.ReadObject(allowed, false, false);
      list.m_list.push_back(static_cast<T *>(r.object));
    }
  } catch (...) {
    list.RemoveAll();
    throw;
  }
}

template <class T>
bool ReadWholeList(const void *data, size_t n, COwningObList<T> &out) {
  out.RemoveAll();
  CArchive ar(data, n, ClassRegistry());
  // Bounds the nesting of objects in the payload. The records need three levels at most: device,
  // group, tag.
  ar.SetMaxDepth(8);
  try {
    SerializeAnyList(ar, out);
  } catch (const mfc::CArchiveException &) {
    out.RemoveAll();
    return false;
  }
  return true;
}

DWORD Low(uint64_t v) { return DWORD(v); }
DWORD High(uint64_t v) { return DWORD(v >> 32); }

}  // namespace

const mfc::CRuntimeClass kClassVirtualDevice = {"VirtualDevice", 1, Create<VirtualDevice>,
                                                Delete<VirtualDevice>, Record<VirtualDevice>};
const mfc::CRuntimeClass kClassVirtualGroup = {"VirtualGroup", 1, Create<VirtualGroup>,
                                               Delete<VirtualGroup>, Record<VirtualGroup>};
const mfc::CRuntimeClass kClassVirtualTag = {"VirtualTag", 1, Create<VirtualTag>,
                                             Delete<VirtualTag>, Record<VirtualTag>};

// Built on the first call, and the language makes that initialization happen once even when
// several threads arrive together.
const mfc::CClassRegistry &ClassRegistry() {
  static const mfc::CClassRegistry r = [] {
    mfc::CClassRegistry reg;
    reg.Register(&kClassVirtualDevice);
    reg.Register(&kClassVirtualGroup);
    reg.Register(&kClassVirtualTag);
    return reg;
  }();
  return r;
}

// The cases group types by width, not meaning: signed and unsigned share the same bytes, and the
// type word in front tells them apart. A type added here needs the same width in ReadVariant, or
// every later field is read from the wrong position.
void WriteVariant(CArchive &ar, const VARIANT &v) {
  ar.WriteWord(v.vt);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_I1:
    case VT_UI1:
      ar.WriteByte(v.bVal);
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      ar.WriteWord(WORD(v.uiVal));
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      ar.WriteDword(DWORD(v.ulVal));
      break;
    case VT_R4: {
      // Moves the bit pattern instead of converting the number: 1.0f is written as 0x3F800000, not
      // as 1.
      DWORD bits;
      std::memcpy(&bits, &v.fltVal, 4);
      ar.WriteDword(bits);
      break;
    }
    case VT_R8:
    case VT_DATE:
      ar.WriteDouble(v.dblVal);
      break;
    case VT_CY:
    case VT_I8:
    case VT_UI8:
      // Low half first, as ReadVariant expects: 0x0000000100000002 is written as 2, then 1.
      ar.WriteDword(Low(uint64_t(v.llVal)));
      ar.WriteDword(High(uint64_t(v.llVal)));
      break;
    case VT_BSTR: {
      // The text's byte length (DWORD), then its UTF-16LE code units, as the class
      // library's VARIANT archive form has it; an empty text is a length of 0.
      const UINT bytes = SysStringByteLen(v.bstrVal);
      ar.WriteDword(bytes);
      if (bytes > 0) ar.WriteBytes(v.bstrVal, bytes);
      break;
    }
    default:
      ar.Fail(ArchiveError::BadValue,
              "a VARIANT of type " + std::to_string(v.vt) + " cannot be written");
  }
}

// The value is built in a local and copied to dest as the last step, so dest stays cleared when
// any read throws.
void ReadVariant(CArchive &ar, VARIANT *dest) {
  VariantClear(dest);
  // Taken before the type word is read, so that the exception reports where that word starts.
  uint64_t at = ar.GetPosition();
  WORD vt = ar.ReadWord();
  if (!tdb::IsScalarVarType(vt))
    throw mfc::CArchiveException(ArchiveError::BadValue, at,
                                 "VARIANT type " + std::to_string(vt) + " is not scalar");
  VARIANT v;
  VariantInit(&v);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_I1:
    case VT_UI1:
      v.bVal = ar.ReadByte();
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      v.uiVal = ar.ReadWord();
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      v.ulVal = ar.ReadDword();
      break;
    case VT_R4: {
      DWORD bits = ar.ReadDword();
      std::memcpy(&v.fltVal, &bits, 4);
      break;
    }
    case VT_R8:
    case VT_DATE:
      v.dblVal = ar.ReadDouble();
      break;
    case VT_CY:
    case VT_I8:
    case VT_UI8: {
      uint64_t lo = ar.ReadDword();
      uint64_t hi = ar.ReadDword();
      v.ullVal = lo | (hi << 32);
      break;
    }
    case VT_BSTR: {
      const DWORD bytes = ar.ReadDword();
      // Checked before the buffer is allocated, so a false length in the message cannot request up
      // to 4 GB.
      if (bytes > ar.Remaining())
        ar.Fail(ArchiveError::BadValue,
                "a text value of " + std::to_string(bytes) + " bytes runs past the end");
      if (bytes > 0) {
        std::string raw(bytes, '\0');
        for (DWORD i = 0; i < bytes; ++i) raw[i] = char(ar.ReadByte());
        // Takes a length in bytes and copies them as they are, so embedded NUL characters survive;
        // "AB" arrives as 4 bytes.
        v.bstrVal = SysAllocStringByteLen(raw.data(), UINT(bytes));
        if (!v.bstrVal) ar.Fail(ArchiveError::BadValue, "out of memory for a text value");
      }
      break;
    }
    default:
      break;
  }
  // The type is set only now that the content is complete. The copy that follows hands a BSTR over
  // to dest, so v must not be cleared here.
  v.vt = vt;
  *dest = v;
}

void SerializeList(CArchive &ar, COwningObList<VirtualTag> &list) { SerializeAnyList(ar, list); }
void SerializeList(CArchive &ar, COwningObList<VirtualGroup> &list) { SerializeAnyList(ar, list); }
void SerializeList(CArchive &ar, COwningObList<VirtualDevice> &list) { SerializeAnyList(ar, list); }

bool ReadDeviceList(const void *data, size_t n, COwningObList<VirtualDevice> &out) {
  return ReadWholeList(data, n, out);
}
bool ReadTagList(const void *data, size_t n, COwningObList<VirtualTag> &out) {
  return ReadWholeList(data, n, out);
}

}  // namespace remote
