/*
 * Reads and writes the records of the configuration file, with one function per record that
 * handles both directions. Fields carry no names or lengths, so each read branch must take them in
 * the order and width in which the write branch puts them. The class table ties a class name to
 * the functions that create, delete and fill an object, and groups recurse through it to store the
 * tree. During a load, the LoadContext behind ar.m_pDocument keeps mirrored tags until a group
 * takes them and lends devices the ports read earlier.
 */
#include "tagdb/document/tdb_file.h"

#include <cstdio>
#include <memory>
#include <string>

#include "com/oleauto.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace tdb {

using mfc::ArchiveError;
using mfc::CArchive;

namespace {

// The void pointer holds the address of a T, so it must be cast back to T itself before any
// conversion to a base class.
template <class T>
void *Create() {
  return static_cast<void *>(new T);
}
// The type is needed here, because deleting through a void pointer would run no destructor.
template <class T>
void Delete(void *p) {
  delete static_cast<T *>(p);
}

// These adapters give the typed functions the one signature that the class table stores.
void PortRecord(void *p, CArchive &ar) { SerializePort(ar, *static_cast<OPort *>(p)); }
void GroupRecord(void *p, CArchive &ar) { SerializeGroup(ar, *static_cast<OTagGroup *>(p)); }
void DeviceRecord(void *p, CArchive &ar) { SerializeDevice(ar, *static_cast<ODevice *>(p)); }
void TagRecord(void *p, CArchive &ar) { SerializeTag(ar, *static_cast<ORS485Tag *>(p)); }
void ParamsRecord(void *p, CArchive &ar) {
  SerializeDeviceParams(ar, *static_cast<ODeviceParams *>(p));
}
void TagBaseRecord(void *p, CArchive &ar) { SerializeTagBase(ar, *static_cast<OTag *>(p)); }
void AnalogRecord(void *p, CArchive &ar) {
  SerializeAnalogData(ar, *static_cast<OAnalogData *>(p));
}
void *NoCreate() { return nullptr; }
void NoDelete(void *) {}
// Stands in the table for CDoc, whose contents CDoc::Serialize handles itself; meeting that class
// as an ordinary object is an error.
void NoRecord(void *, CArchive &ar) {
  ar.Fail(ArchiveError::WrongClass, "a class that stands alone");
}

// Null when the archive has no load context, which callers must allow for. The cast is unchecked,
// so a loading archive's m_pDocument must hold a LoadContext or null.
LoadContext *Context(CArchive &ar) { return static_cast<LoadContext *>(ar.m_pDocument); }

// Objects of these classes are made only as parts of others; as list elements they are refused.
const mfc::CRuntimeClass *const kPortClasses[] = {&kClassOPort};
const mfc::CRuntimeClass *const kTagClasses[] = {&kClassORS485Tag};
const mfc::CRuntimeClass *const kGroupClasses[] = {&kClassOTagGroup, &kClassODevice};

}  // namespace

const mfc::CRuntimeClass kClassCDoc = {"CDoc", 1, NoCreate, NoDelete, NoRecord};
const mfc::CRuntimeClass kClassOPort = {"OPort", 1, Create<OPort>, Delete<OPort>, PortRecord};
const mfc::CRuntimeClass kClassOTagGroup = {"OTagGroup", 1, Create<OTagGroup>, Delete<OTagGroup>,
                                            GroupRecord};
const mfc::CRuntimeClass kClassODevice = {"ODevice", 1, Create<ODevice>, Delete<ODevice>,
                                          DeviceRecord};
// The parameters live inside a device, so there is nothing to create or delete. The owner writes
// the class with WriteClass and then calls the record function itself; the tag base and the analog
// data work the same way.
const mfc::CRuntimeClass kClassODeviceParams = {"ODeviceParams", 1, NoCreate, NoDelete,
                                                ParamsRecord};
const mfc::CRuntimeClass kClassORS485Tag = {"ORS485Tag", 1, Create<ORS485Tag>, Delete<ORS485Tag>,
                                            TagRecord};
const mfc::CRuntimeClass kClassOTag = {"OTag", 1, NoCreate, NoDelete, TagBaseRecord};
const mfc::CRuntimeClass kClassOAnalogData = {"OAnalogData", 2, NoCreate, NoDelete, AnalogRecord};

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// run once even when threads race for it.
const mfc::CClassRegistry &ClassRegistry() {
  static const mfc::CClassRegistry r = [] {
    mfc::CClassRegistry reg;
    for (auto *c : {&kClassCDoc, &kClassOPort, &kClassOTagGroup, &kClassODevice,
                    &kClassODeviceParams, &kClassORS485Tag, &kClassOTag, &kClassOAnalogData})
      reg.Register(c);
    return reg;
  }();
  return r;
}

// A tag that a group has taken was erased from this set, so no tag is deleted both here and
// through its group.
LoadContext::~LoadContext() {
  for (auto *t : pendingMirrored) delete t;
}

// Compares the whole number, so a type with a flag added is refused: VT_ARRAY | VT_I4 is 0x2003
// and matches no case, although VT_I4 alone does. VT_EMPTY and VT_NULL count as scalar.
bool IsScalarVarType(unsigned vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

void SerializePort(CArchive &ar, OPort &port) {
  if (ar.IsStoring()) {
    ar.WriteString(port.m_name);
    // The casts keep the bit pattern, so a negative value survives the round trip: -1 is stored as
    // 0xFFFFFFFF and LONG turns it back into -1.
    ar.WriteDword(DWORD(port.m_fileValue1));
    ar.WriteDword(port.m_baudRate);
    ar.WriteWord(port.m_dataBits);
    ar.WriteWord(port.m_parity);
    ar.WriteWord(WORD(port.m_flowControl));
    ar.WriteWord(port.m_stopBits);
    ar.WriteDword(DWORD(port.m_fileValue2));
    return;
  }
  port.m_name = ar.ReadString();
  port.m_fileValue1 = LONG(ar.ReadDword());
  port.m_baudRate = ar.ReadDword();
  port.m_dataBits = ar.ReadWord();
  port.m_parity = ar.ReadWord();
  port.m_flowControl = ar.ReadWord();  // widened without sign
  port.m_stopBits = ar.ReadWord();
  port.m_fileValue2 = LONG(ar.ReadDword());
}

// Fills an existing object. The units string has a variable length and stands between the doubles,
// so reading it out of turn would shift every field after it.
void SerializeAnalogData(CArchive &ar, OAnalogData &a) {
  if (ar.IsStoring()) {
    ar.WriteDouble(a.m_reserved);
    ar.WriteDouble(a.m_engLow);
    ar.WriteDouble(a.m_engHigh);
    ar.WriteDouble(a.m_rawLow);
    ar.WriteDouble(a.m_rawHigh);
    ar.WriteString(a.m_units);
    ar.WriteDouble(a.m_deadband);
    ar.WriteDouble(a.m_logDeadband);
    ar.WriteWord(a.m_squareRoot);
    return;
  }
  a.m_reserved = ar.ReadDouble();
  a.m_engLow = ar.ReadDouble();
  a.m_engHigh = ar.ReadDouble();
  a.m_rawLow = ar.ReadDouble();
  a.m_rawHigh = ar.ReadDouble();
  a.m_units = ar.ReadString();
  a.m_deadband = ar.ReadDouble();
  a.m_logDeadband = ar.ReadDouble();
  a.m_squareRoot = ar.ReadWord();
}

void SerializeTagBase(CArchive &ar, OTag &tag) {
  if (ar.IsStoring()) {
    ar.WriteString(tag.m_name);
    ar.WriteString(tag.m_description);
    ar.WriteDword(DWORD(tag.m_scaling));
    ar.WriteWord(tag.m_requestedType);
    ar.WriteDword(DWORD(tag.m_enabled));
    ar.WriteClass(&kClassOAnalogData);
    SerializeAnalogData(ar, *tag.m_pAnalog);
    return;
  }
  tag.m_name = ar.ReadString();
  tag.m_description = ar.ReadString();
  tag.m_scaling = LONG(ar.ReadDword());
  // Taken before the read, so the error names the place of the bad type and not the byte after it.
  uint64_t typeAt = ar.GetPosition();
  WORD vt = ar.ReadWord();
  // Tested before the type reaches the tag or VariantChangeType, so the conversion below deals
  // with scalar types only.
  if (!IsScalarVarType(vt))
    throw mfc::CArchiveException(ArchiveError::BadValue, typeAt,
                                 "requested type " + std::to_string(vt) + " is not scalar");
  tag.m_requestedType = vt;
  // A loaded tag holds an empty value of its requested type.
  VariantClear(&tag.m_value);
  VARIANT empty;
  VariantInit(&empty);
  // Converting an empty variant gives the type's zero value, for example 0 for VT_I4 and an empty
  // string for VT_BSTR. Where the conversion fails, the value just gets the type set by hand.
  if (FAILED(VariantChangeType(&tag.m_value, &empty, 0, vt))) {
    VariantInit(&tag.m_value);
    tag.m_value.vt = vt;
  }
  tag.m_enabled = LONG(ar.ReadDword());
  // The analog data is read into the object the tag already owns, so m_pAnalog must be set before
  // a tag is loaded.
  ar.ReadClass(&kClassOAnalogData);
  SerializeAnalogData(ar, *tag.m_pAnalog);
}

void SerializeTag(CArchive &ar, ORS485Tag &tag) {
  if (ar.IsStoring()) {
    // The record's version, which the read branch tests before it takes the fields up to the tag
    // base.
    ar.WriteWord(1);
    ar.WriteWord(WORD(tag.m_area));
    ar.WriteString(tag.m_commandName);
    ar.WriteDword(DWORD(tag.m_commandIndex));
    ar.WriteWord(tag.m_address);
    ar.WriteWord(WORD(tag.m_simSignal));
    ar.WriteDword(DWORD(tag.m_channel));
    ar.WriteWord(WORD(tag.m_kind));
    ar.WriteWord(tag.m_tagId);
    ar.WriteClass(&kClassOTag);
    SerializeTagBase(ar, tag);
    return;
  }
  WORD version = ar.ReadWord();
  if (version == 1) {
    tag.m_area = ModbusArea(ar.ReadWord());
    tag.m_commandName = ar.ReadString();
    (void)ar.ReadDword();  // the stored index: the name decides
    tag.m_address = ar.ReadWord();
    tag.m_simSignal = ar.ReadWord();
    tag.m_channel = ar.ReadDword();
    tag.m_kind = TagKind(ar.ReadWord());
    tag.m_tagId = ar.ReadWord();
    // Looked up after the name was read, so the index fits the command table of the running
    // program even if the file was saved with another one.
    tag.m_commandIndex = FindCommandIndex(tag.m_commandName);
  }
  ar.ReadClass(&kClassOTag);
  SerializeTagBase(ar, tag);
}

// Recurses through WriteObject and ReadObject, whose table entries lead back here for each
// sub-group. Tags come before sub-groups in both directions.
void SerializeGroup(CArchive &ar, OTagGroup &group) {
  if (ar.IsStoring()) {
    ar.WriteString(group.m_name);
    ar.WriteString(group.m_description);
    ar.WriteWord(group.m_nextTagNumber);
    ar.WriteCount(DWORD(group.m_tags.size()));
    // A tag that a device's mirrored list has already written goes out as a reference, which the
    // read branch meets as an object that is not new.
    for (auto *t : group.m_tags) ar.WriteObject(t, &kClassORS485Tag);
    ar.WriteCount(DWORD(group.m_groups.size()));
    // The class is chosen by the real type: a device stored as a plain group would lose its
    // parameters.
    for (auto *g : group.m_groups)
      ar.WriteObject(g, dynamic_cast<ODevice *>(g) ? &kClassODevice : &kClassOTagGroup);
    return;
  }
  group.m_name = ar.ReadString();
  group.m_description = ar.ReadString();
  group.m_nextTagNumber = ar.ReadWord();
  LoadContext *ctx = Context(ar);
  for (DWORD i = 0, n = ar.ReadCount(); i < n; ++i) {
    uint64_t at = ar.GetPosition();
    // Only a mirrored tag that no group holds yet may be referred to here.
    auto r = ar.ReadObject(kTagClasses, false, ctx != nullptr);
    auto *tag = static_cast<ORS485Tag *>(r.object);
    if (!r.isNew) {
      // Taking the tag removes it from the pending set, so a second group that refers to the same
      // tag finds nothing to erase and the load fails. Each tag thus ends up with one owner.
      // References are admitted only with a context, so ctx is not null here.
      if (!ctx->pendingMirrored.erase(tag))
        throw mfc::CArchiveException(ArchiveError::BadReference, at,
                                     "a tag that is no mirrored tag or stands in a group already");
    }
    group.m_tags.push_back(tag);
  }
  for (DWORD i = 0, n = ar.ReadCount(); i < n; ++i) {
    auto r = ar.ReadObject(kGroupClasses);
    // ReadObject returns the address as a void pointer made from the exact class. A device must
    // therefore go back to ODevice first; a direct cast to the base would be wrong if the base did
    // not stand at offset 0.
    OTagGroup *g = r.cls == &kClassODevice
                       ? static_cast<OTagGroup *>(static_cast<ODevice *>(r.object))
                       : static_cast<OTagGroup *>(r.object);
    group.m_groups.push_back(g);
    // The parent is not stored in the file. For top-level groups it is the load's temporary root
    // until CDoc::TakeTree redirects it.
    g->m_parent = &group;
  }
}

void SerializeDevice(CArchive &ar, ODevice &device) {
  if (ar.IsStoring()) {
    ar.WriteDword(DWORD(device.m_reserved));
    ar.WriteDword(DWORD(device.m_simulate));
    // The parameters go before the group part, so the full record of a mirrored tag comes first
    // and the tag lists after it can refer back. Swapping the two would break both the references
    // and the depth count made before a save.
    ar.WriteClass(&kClassODeviceParams);
    SerializeDeviceParams(ar, *device.m_pParams);
    ar.WriteClass(&kClassOTagGroup);
    SerializeGroup(ar, device);
    return;
  }
  device.m_reserved = ar.ReadDword();
  device.m_simulate = ar.ReadDword();
  ar.ReadClass(&kClassODeviceParams);
  SerializeDeviceParams(ar, *device.m_pParams);
  ar.ReadClass(&kClassOTagGroup);
  SerializeGroup(ar, device);
}

void SerializeDeviceParams(CArchive &ar, ODeviceParams &p) {
  p.m_settings.Load();  // settings come from the registry, never from the file
  if (ar.IsStoring()) {
    ar.WriteString(p.m_moduleName);
    ar.WriteByte(p.m_moduleAddress);
    ar.WriteDword(DWORD(p.m_moduleTimeout));
    ar.WriteDword(DWORD(p.m_comPort));
    ar.WriteDword(DWORD(p.m_baudCode));
    ar.WriteDword(DWORD(p.m_parity));
    ar.WriteDword(DWORD(p.m_dataBits));
    ar.WriteDword(DWORD(p.m_stopBits));
    ar.WriteDword(DWORD(p.m_checksum));
    // Stands in the middle of the record: the fields before it are read whatever the version,
    // while the four from m_fieldbusPort to m_linkPort depend on it.
    ar.WriteDword(2);  // format version
    ar.WriteDword(DWORD(p.m_slot));
    ar.WriteString(p.m_ipAddress);
    ar.WriteDword(DWORD(p.m_tcpPort));
    ar.WriteWord(WORD(p.m_protocol));
    ar.WriteWord(WORD(p.m_kind));
    ar.WriteByte(p.m_slaveId);
    ar.WriteDword(DWORD(p.m_modbusTimeout));
    ar.WriteWord(WORD(p.m_reserved));
    ar.WriteWord(WORD(p.m_wordSwap));
    ar.WriteDword(DWORD(p.m_coilBlockLimit));
    ar.WriteDword(DWORD(p.m_registerBlockLimit));
    ar.WriteDword(DWORD(p.m_softPlc));
    ar.WriteDword(DWORD(p.m_messageDelay));
    ar.WriteDword(DWORD(p.m_scanMode));
    ar.WriteDword(DWORD(p.m_scanInterval));
    ar.WriteWord(WORD(p.m_digitalInputs));
    ar.WriteWord(WORD(p.m_digitalOutputs));
    ar.WriteWord(WORD(p.m_analogInputs));
    ar.WriteWord(WORD(p.m_analogOutputs));
    ar.WriteWord(WORD(p.m_counters));
    ar.WriteDword(DWORD(p.m_onBoard));
    ar.WriteDword(DWORD(p.m_configBuilt));
    ar.WriteDword(DWORD(p.m_servedByLink));
    ar.WriteDword(DWORD(p.m_localSlot));
    ar.WriteDword(DWORD(p.m_fieldbusPort));
    ar.WriteDword(DWORD(p.m_senderAddress));
    ar.WriteDword(DWORD(p.m_receiverAddress));
    ar.WriteDword(DWORD(p.m_linkPort));
    // Tags are written whole here if this is their first mention, although a group's tag list is
    // what owns them after a load.
    ar.WriteCount(DWORD(p.m_mirroredTags.size()));
    for (auto *t : p.m_mirroredTags) ar.WriteObject(t, &kClassORS485Tag);
    return;
  }
  p.m_moduleName = ar.ReadString();
  p.m_moduleCode = 0;  // recomputed from the name
  p.m_moduleAddress = ar.ReadByte();
  p.m_moduleTimeout = ar.ReadDword();
  p.m_comPort = ar.ReadDword();
  p.m_baudCode = ar.ReadDword();
  p.m_parity = ar.ReadDword();
  p.m_dataBits = ar.ReadDword();
  p.m_stopBits = ar.ReadDword();
  p.m_checksum = ar.ReadDword();
  DWORD version = ar.ReadDword();
  p.m_slot = ar.ReadDword();
  p.m_ipAddress = ar.ReadString();
  p.m_tcpPort = ar.ReadDword();
  p.m_protocol = ProtocolVariant(ar.ReadWord());
  p.m_kind = DeviceKind(ar.ReadWord());
  p.m_slaveId = ar.ReadByte();
  p.m_modbusTimeout = ar.ReadDword();
  p.m_reserved = ar.ReadWord();
  p.m_wordSwap = ar.ReadWord();
  p.m_coilBlockLimit = ar.ReadDword();
  p.m_registerBlockLimit = ar.ReadDword();
  p.m_softPlc = ar.ReadDword();
  p.m_messageDelay = ar.ReadDword();
  p.m_scanMode = ar.ReadDword();
  p.m_scanInterval = ar.ReadDword();
  // The counts are stored in 16 bits and regain their sign through SHORT: -1 goes out as 0xFFFF
  // and comes back as -1, where a plain widening would give 65535.
  p.m_digitalInputs = SHORT(ar.ReadWord());
  p.m_digitalOutputs = SHORT(ar.ReadWord());
  p.m_analogInputs = SHORT(ar.ReadWord());
  p.m_analogOutputs = SHORT(ar.ReadWord());
  p.m_counters = SHORT(ar.ReadWord());
  p.m_onBoard = ar.ReadDword();
  p.m_configBuilt = ar.ReadDword();
  p.m_servedByLink = ar.ReadDword();
  p.m_localSlot = ar.ReadDword();
  // A version 1 record ends its fixed fields at m_localSlot, so these four keep the values they
  // had before the load.
  if (version >= 2) {
    p.m_fieldbusPort = ar.ReadDword();
    p.m_senderAddress = ar.ReadDword();
    p.m_receiverAddress = ar.ReadDword();
    p.m_linkPort = ar.ReadDword();
  }
  LoadContext *ctx = Context(ar);
  for (DWORD i = 0, n = ar.ReadCount(); i < n; ++i) {
    auto *tag = static_cast<ORS485Tag *>(ar.ReadObject(kTagClasses).object);
    // Until a group's tag list takes it, the load owns the tag.
    if (ctx) {
      ctx->pendingMirrored.insert(tag);
    } else {
      // Without a context nobody would own the tag, so it is freed before the error is raised.
      delete tag;
      ar.Fail(ArchiveError::BadReference, "mirrored tags outside a configuration file");
    }
    p.m_mirroredTags.push_back(tag);
  }
  // The serial port: the document's port named after the COM number, else the own port.
  p.m_pPort = &p.m_ownPort;
  if (ctx && ctx->ports) {
    char name[24];
    std::snprintf(name, sizeof name, "COM%u", unsigned(p.m_comPort));
    for (OPort *port : *ctx->ports)
      if (port->m_name == name) {
        // Borrowed, not owned. The pointer stays valid when the load succeeds, because
        // CDoc::TakeTree swaps the list of pointers and does not move the ports themselves.
        p.m_pPort = port;
        break;
      }
  }
}

// Stores a bare list of tags outside a configuration file's tree. A tag's record does not use the
// load context, so the archive needs none.
void WriteTagList(CArchive &ar, const std::vector<ORS485Tag *> &tags) {
  ar.WriteCount(DWORD(tags.size()));
  for (auto *t : tags) ar.WriteObject(t, &kClassORS485Tag);
}

// Counterpart of WriteTagList; the caller owns the tags returned. Until the last one is read they
// are held by unique_ptr, so an exception half way frees those already made.
std::vector<ORS485Tag *> ReadTagList(CArchive &ar) {
  std::vector<std::unique_ptr<ORS485Tag>> got;
  for (DWORD i = 0, n = ar.ReadCount(); i < n; ++i)
    got.emplace_back(static_cast<ORS485Tag *>(ar.ReadObject(kTagClasses).object));
  std::vector<ORS485Tag *> out;
  for (auto &t : got) out.push_back(t.release());
  return out;
}

}  // namespace tdb
