/*
 * Turns device readings into stored tag values, counts tag references up the tree, and renders a
 * tag's command and addressing as text. A reading enters through SetValue, which either copies it
 * or widens it to a double, scales that through the tag's OAnalogData and replaces the stored
 * value only once scaling has succeeded. AddRef and Release count on the tag first and then climb
 * through its parents, so their result is normally the device's count. No function here takes a
 * lock.
 */
#include "tagdb/model/tag.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tagdb/model/group.h"
#include "win32/sync.h"

int FindCommandIndex(std::string_view name) {
  for (int i = 0; i < kCommandCount; ++i)
    if (name == std::string_view(CommandNameTable[i])) return i;
  return kCommandNone;
}

std::string_view CommandName(int commandIndex) {
  if (commandIndex < 0 || commandIndex >= kCommandCount) return {};
  return CommandNameTable[commandIndex];
}

// ---- OAnalogData

int OAnalogData::Scale(VARIANT &v) const {
  if (v.vt != VT_R8) return 0;
  double x = v.dblVal, r;
  // With the default limits (raw 0 to 1000, engineering 0 to 10) a raw 250 gives 2.5 here and 10 *
  // sqrt(250) / sqrt(1000) = 5 in the square-root branch.
  if (m_squareRoot == 0)
    r = m_engLow + (x - m_rawLow) / (m_rawHigh - m_rawLow) * (m_engHigh - m_engLow);
  else
    r = m_engLow +
        (m_engHigh - m_engLow) * std::sqrt(x - m_rawLow) / std::sqrt(m_rawHigh - m_rawLow);
  // Equal raw limits divide by zero and a negative square root gives NaN; both are caught here,
  // before v is written.
  if (!std::isfinite(r)) return 0;
  v.dblVal = r;
  return 1;
}

// ---- OTag

OTag::OTag() : m_pAnalog(new OAnalogData) { VariantInit(&m_value); }

OTag::~OTag() {
  VariantClear(&m_value);
  delete m_pAnalog;
}

OTag &OTag::operator=(const OTag &other) {
  if (this == &other) return *this;
  m_name = other.m_name;
  m_description = other.m_description;
  m_requestedType = other.m_requestedType;
  m_enabled = other.m_enabled;
  m_timestamp = other.m_timestamp;
  m_scaling = other.m_scaling;
  // The copy is made before the old settings are deleted, so a failed allocation leaves m_pAnalog
  // pointing at a live object.
  OAnalogData *copy = other.m_pAnalog ? new OAnalogData(*other.m_pAnalog) : new OAnalogData;
  delete m_pAnalog;
  m_pAnalog = copy;
  VariantCopy(&m_value, &other.m_value);
  return *this;
}

LONG OTag::AddRef() {
  LONG n = InterlockedIncrement(&m_refCount);
  return m_parent ? m_parent->AddRef() : n;
}

LONG OTag::Release() {
  // The parent is read first: once this count reaches 0 another thread may delete this node.
  OTagGroup *parent = m_parent;
  LONG n = InterlockedDecrement(&m_refCount);
  return parent ? parent->Release() : n;
}

int OTag::SetValue(const VARIANT &v) {
  // A boolean is never scaled, since scaling would turn the stored value into a VT_R8.
  if (m_scaling == 0 || m_requestedType == VT_BOOL)
    return SUCCEEDED(VariantCopy(&m_value, &v)) ? 1 : 0;
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  switch (v.vt) {
    case VT_I2:
      r.dblVal = double(v.iVal);
      break;
    case VT_I4:
      r.dblVal = double(v.lVal);
      break;
    case VT_UI1:
      r.dblVal = double(v.bVal);
      break;
    case VT_UI2:
      r.dblVal = double(v.uiVal);
      break;
    case VT_UI4:
      // Widened as unsigned: 0xFFFFFFFF becomes 4294967295, not -1.
      r.dblVal = double(uint64_t(v.ulVal));
      break;
    case VT_R4:
      r.dblVal = double(v.fltVal);
      break;
    case VT_R8:
      r.dblVal = v.dblVal;
      break;
    default:
      // Other types follow the automation conversion rules; what has no number fails.
      if (FAILED(VariantChangeType(&r, &v, 0, VT_R8))) return 0;
      break;
  }
  // Scaling works on the local r, so a failure leaves m_value as it was.
  if (!m_pAnalog || !m_pAnalog->Scale(r)) return 0;
  // Clearing first frees a string the old value may own; r holds a plain double, so the structure
  // copy shares no ownership.
  VariantClear(&m_value);
  m_value = r;
  return 1;
}

// ---- ORS485Tag

ORS485Tag &ORS485Tag::operator=(const ORS485Tag &other) {
  if (this == &other) return *this;
  OTag::operator=(other);
  m_commandName = other.m_commandName;
  m_commandIndex = other.m_commandIndex;
  m_simSignal = other.m_simSignal;
  m_channel = other.m_channel;
  m_area = other.m_area;
  m_address = other.m_address;
  m_kind = other.m_kind;
  m_tagId = other.m_tagId;
  m_aoMode = other.m_aoMode;
  return *this;
}

std::string ORS485Tag::FormatModbusReference() const {
  long base;
  switch (m_area) {
    case AreaCoilInput:
      base = 100000;
      break;
    case AreaCoilOutput:
      base = 0;
      break;
    case AreaRegisterInput:
      base = 300000;
      break;
    case AreaRegisterOutput:
      base = 400000;
      break;
    default:
      return {};
  }
  // The sum is done in long, so address 65535 does not wrap; coil output address 9 gives 0 + 9 +
  // 1, printed as "000010".
  long n = base + long(m_address) + 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06ld", n);
  return buf;
}

std::string ORS485Tag::FormatChannelText() const {
  switch (m_commandIndex) {
    case kCmdDigitalInput:
    case kCmdDigitalOutput:
    case kCmdAlarmMode:
    case kCmdAlarmLow:
    case kCmdAlarmHigh:
    case kCmdAlarmOutput:
    case kCmdCntAlarmMode1:
    case kCmdCntAlarmOutput:
    case kCmdLatchLowDi:
    case kCmdLatchHighDi:
      return {};
    // The bit commands and CntAlarm Mode0 land here and show their channel, unlike CntAlarm Mode1.
    default:
      return std::to_string(m_channel);
  }
}

std::string ORS485Tag::GetModbusKindName() const {
  if (m_area == AreaCoilInput) return "Coil Input";
  if (m_area == AreaCoilOutput) return "Coil Output";
  if (m_area != AreaRegisterInput && m_area != AreaRegisterOutput) return {};
  const char *suffix;
  // The suffix follows the value now held, not m_requestedType: a register whose value was scaled
  // to VT_R8 gets an empty name.
  switch (m_value.vt) {
    case VT_I2:
      suffix = "[Short]";
      break;
    case VT_I4:
      suffix = "[Long]";
      break;
    case VT_R4:
      suffix = "[Float]";
      break;
    case VT_UI2:
      suffix = "[Word]";
      break;
    case VT_UI4:
      suffix = "[DWord]";
      break;
    default:
      return {};
  }
  return std::string(m_area == AreaRegisterInput ? "Reg Input" : "Reg Output") + suffix;
}

// ---- OTransientTag

LONG OTransientTag::Release() {
  // Only the call whose own decrement reaches 0 may delete: two threads releasing the last
  // two references must not both see a count of 0. The parent is read before the decrement,
  // since after it another thread may delete the tag.
  OTagGroup *parent = m_parent;
  LONG n = InterlockedDecrement(&m_refCount);
  LONG r = parent ? parent->Release() : n;
  // The test uses n, not r: r is the count at the top of the chain, which other tags can keep
  // above 0.
  if (n == 0) delete this;
  return r;
}
