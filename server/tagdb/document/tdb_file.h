// The records of the configuration file (*.tdb) and of everything else that shares its
// object archive encoding (the tag clipboard, the remote-station link): the class records of
// the eight classes, their Serialize functions and the loading fix-ups.
#pragma once
#include <unordered_set>
#include <vector>

#include "mfc/archive.h"

class OPort;
class OAnalogData;
class OTag;
class ORS485Tag;
class OTagGroup;
class ODevice;
class ODeviceParams;

namespace tdb {

// Class records: name, schema, factory, record.
extern const mfc::CRuntimeClass kClassCDoc;           // "CDoc", schema 1 (stand-alone only)
extern const mfc::CRuntimeClass kClassOPort;          // "OPort", 1
extern const mfc::CRuntimeClass kClassOTagGroup;      // "OTagGroup", 1
extern const mfc::CRuntimeClass kClassODevice;        // "ODevice", 1
extern const mfc::CRuntimeClass kClassODeviceParams;  // "ODeviceParams", 1 (embedded)
extern const mfc::CRuntimeClass kClassORS485Tag;      // "ORS485Tag", 1
extern const mfc::CRuntimeClass kClassOTag;           // "OTag", 1 (base part)
extern const mfc::CRuntimeClass kClassOAnalogData;    // "OAnalogData", 2 (embedded)

// The registry of the eight classes, for loading archives.
const mfc::CClassRegistry &ClassRegistry();

// The state of one load, reached through the archive's m_pDocument. Without it (clipboard,
// link) device parameters link no port and a group's tag list accepts no back-reference.
struct LoadContext {
  // The ports read so far; device parameters link the one named "COM%d" of their COM port.
  const std::vector<OPort *> *ports = nullptr;
  // Mirrored tags read in a device's mirrored-tag list that no group's tag list holds yet.
  // A group's tag list may refer back to exactly these; each is then owned by that group.
  std::unordered_set<ORS485Tag *> pendingMirrored;
  ~LoadContext();  // deletes the mirrored tags that no group took
};

// Records of one object, in either direction of the archive (the class tags around them are
// written by the caller: WriteObject or WriteClass). Loading throws mfc::CArchiveException.
void SerializePort(mfc::CArchive &ar, OPort &port);
void SerializeAnalogData(mfc::CArchive &ar, OAnalogData &a);
void SerializeTagBase(mfc::CArchive &ar, OTag &tag);
void SerializeTag(mfc::CArchive &ar, ORS485Tag &tag);
void SerializeGroup(mfc::CArchive &ar, OTagGroup &group);
void SerializeDevice(mfc::CArchive &ar, ODevice &device);
void SerializeDeviceParams(mfc::CArchive &ar, ODeviceParams &params);

// A LIST of tags as the clipboard and the link carry it: COUNT, then one ORS485Tag OBJECT
// each. Loading makes new tags only (no null, no back-reference) and hands them to the
// caller, who owns them (on failure none are left).
void WriteTagList(mfc::CArchive &ar, const std::vector<ORS485Tag *> &tags);
std::vector<ORS485Tag *> ReadTagList(mfc::CArchive &ar);

// Requested types that a tag may hold: the scalar VARTYPEs.
bool IsScalarVarType(unsigned vt);

}  // namespace tdb
