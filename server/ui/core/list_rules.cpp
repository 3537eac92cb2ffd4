// The tag list's rules (see ui/core/list_rules.h).
#include "ui/core/list_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "com/utf.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "tagdb/polling/polling.h"
#include "ui/core/tree_rules.h"

namespace ui {

namespace {

// Turns tags into what the tag list shows and decides how its rows are sorted and when tags may be
// removed. Values pass through a TagValueSnapshot, which owns its copy of the tag's VARIANT, so
// FormatTagValue works without the tag. Sorting goes from TagSortState::Click through CompareTags.
// Removal gathers the program's state in TagRemoveInputsOf and judges it in TagRemoveCheck.
constexpr ColumnSpec kColumns[kTagColumnCount] = {
    {"Name", 90},  {"Type", 110},   {"Channel/Location", 100},
    {"Value", 80}, {"Scaling", 80}, {"Description", 120},
};

std::string Printf(const char *fmt, auto... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  // snprintf returns the length the full text would have had, or a negative number on error, so
  // the count is limited to the 63 characters the buffer can hold.
  return std::string(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// Reducing a comparison to -1, 0 or 1 lets callers negate it without overflow.
int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

const ColumnSpec &TagColumnSpec(int column) {
  // A column out of range gets the nearest one: -1 gives Name, 6 gives Description.
  return kColumns[std::clamp(column, 0, kTagColumnCount - 1)];
}

bool TagHasRow(const ORS485Tag &tag) {
  switch (tag.m_kind) {
    case TagKindModbus:
    case TagKindIoModule:
    case TagKindMirrored2:
    case TagKindMirrored4:
    case TagKindFieldbus:
      return true;
  }
  return false;
}

TagRowTexts RowTexts(const ORS485Tag &tag) {
  TagRowTexts r;
  r.name = tag.m_name;
  if (tag.m_kind == TagKindIoModule || tag.m_kind == TagKindFieldbus) {
    r.image = tag.m_commandName.empty() ? kImageTagCoil : kImageTagRegister;
    r.type = tag.m_commandName;
    r.location = tag.FormatChannelText();
  } else {
    r.image = (tag.m_area == AreaCoilInput || tag.m_area == AreaCoilOutput) ? kImageTagCoil
                                                                            : kImageTagRegister;
    // The mirrored kinds also reach this branch; they keep an empty type and location.
    if (tag.m_kind == TagKindModbus) {
      r.type = tag.GetModbusKindName();
      r.location = tag.FormatModbusReference();
    }
  }
  r.scaling = tag.m_scaling ? "Custom" : "";
  r.description = tag.m_description;
  return r;
}

// VariantCopy and VariantClear read the old content of their target, so the VARIANT must be
// initialised before either sees it.
TagValueSnapshot::TagValueSnapshot() { VariantInit(&value); }
TagValueSnapshot::~TagValueSnapshot() { VariantClear(&value); }
TagValueSnapshot::TagValueSnapshot(const TagValueSnapshot &o)
    : quality(o.quality), scaling(o.scaling), units(o.units) {
  VariantInit(&value);
  VariantCopy(&value, &o.value);
}
TagValueSnapshot &TagValueSnapshot::operator=(const TagValueSnapshot &o) {
  if (this != &o) {
    VariantCopy(&value, &o.value);
    quality = o.quality;
    scaling = o.scaling;
    units = o.units;
  }
  return *this;
}

// Takes no lock, so the caller must keep the tag from changing during the copy. A value that
// cannot be copied becomes empty, which FormatTagValue shows as "?".
void TagValueSnapshot::CopyFrom(const ORS485Tag &tag) {
  if (VariantCopy(&value, &tag.m_value) != S_OK) VariantClear(&value);
  quality = tag.m_quality;
  scaling = tag.m_scaling != 0;
  // Units are cleared when they do not apply, so a snapshot used again does not carry those of an
  // earlier tag.
  if (scaling && tag.m_pAnalog)
    units = tag.m_pAnalog->m_units;
  else
    units.clear();
}

std::string FormatTagValue(const TagValueSnapshot &s) {
  const VARIANT &v = s.value;
  std::string text;
  switch (v.vt) {
    case VT_BOOL:
      text = v.boolVal ? "ON" : "OFF";
      break;
    case VT_I2:
      text = Printf("%d", int(v.iVal));
      break;
    case VT_I4:
      text = Printf("%ld", long(v.lVal));
      break;
    case VT_R4:
      text = Printf("%g", double(v.fltVal));
      break;
    case VT_R8:
      // The blank separates the number from its units: 12.5 with units "bar" gives "12.5 bar". It
      // stays when there are none.
      text = Printf("%g ", v.dblVal);
      if (s.scaling) text += s.units;
      break;
    case VT_BSTR:
      // A null BSTR counts as an empty string, so the text stays empty.
      if (v.bstrVal)
        text = com::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(v.bstrVal),
                                                    SysStringLen(v.bstrVal)));
      break;
    case VT_UI2:
      text = Printf("%hu", (unsigned short)v.uiVal);
      break;
    case VT_UI4:
      text = Printf("%lu", (unsigned long)v.ulVal);
      break;
    default:
      text = "?";
      break;
  }
  if (s.quality == kTagQualityGood) return text;
  if (s.quality == kTagQualityNew) return text + " (uncertain)";
  // In OPC quality the top two bits of the low byte hold the main status, and zero there means
  // bad: 0x04 & 0xC0 is 0. The value is then replaced by a word, whereas other qualities keep it.
  if ((s.quality & 0xC0) == 0) return s.quality == kTagQualityCommFailure ? "COMM_FAILURE" : "Bad";
  return text;
}

long LocationSortKey(const ORS485Tag &tag) {
  if (tag.m_kind == TagKindIoModule || tag.m_kind == TagKindFieldbus) return long(tag.m_channel);
  std::string ref = tag.FormatModbusReference();
  // Base 10 is given so that leading zeros do not mean octal: "00017" reads as 17. Reading stops
  // at the first character that is not a digit.
  return ref.empty() ? 0 : std::strtol(ref.c_str(), nullptr, 10);
}

int CompareTags(const ORS485Tag &a, const ORS485Tag &b, int column) {
  switch (column) {
    case kColName:
      return Sign(CompareNamesNoCase(a.m_name, b.m_name));
    case kColType:  // Z to A
      return -Sign(a.m_commandName.compare(b.m_commandName));
    case kColLocation: {  // high to low
      long ka = LocationSortKey(a), kb = LocationSortKey(b);
      // Compared and not subtracted, since a difference of two longs may not fit the int result.
      return ka > kb ? -1 : ka < kb ? 1 : 0;
    }
    case kColDescription:
      return Sign(CompareNamesNoCase(a.m_description, b.m_description));
    default:
      return 0;
  }
}

// A second click on the same column reverses the order and resets m_last, so a third starts
// afresh: Location goes high to low, low to high, high to low. Value and Scaling leave the rows
// alone but still become the last column, so the next click on Name sorts forwards.
void TagSortState::Click(std::vector<ORS485Tag *> &rows, int column) {
  const int sign = column == m_last ? -1 : 1;
  if (column != kColValue && column != kColScaling)
    std::stable_sort(rows.begin(), rows.end(), [&](const ORS485Tag *a, const ORS485Tag *b) {
      // Equal rows must compare as not less, as the sort requires. Being stable, it then keeps
      // their previous order: Name followed by Type leaves the names sorted within each type.
      return sign * CompareTags(*a, *b, column) < 0;
    });
  m_last = column == m_last ? kNone : column;
}

// A tag counts as mirrored by its own kind or by that of the device above it. Without a parent or
// a device only its own kind decides.
bool IsMirroredTag(const ORS485Tag &tag) {
  if (tag.m_kind == TagKindMirrored2 || tag.m_kind == TagKindMirrored4) return true;
  OTagGroup *p = tag.m_parent;
  ODevice *dev = p ? p->GetDevice() : nullptr;
  return dev && (dev->m_pParams->m_kind == DeviceKindMirrored2 ||
                 dev->m_pParams->m_kind == DeviceKindMirrored4);
}

// The first rule that applies is the answer, so the order sets which reason is reported. Tags are
// taken in turn: a mirrored tag ahead of a referenced one gives kMirrored, the reverse order gives
// kReferenced.
TagRemoveRule TagRemoveCheck(const TagRemoveInputs &in) {
  if (in.tags.empty()) return TagRemoveRule::kNoTag;
  if (!in.hasNode) return TagRemoveRule::kNoNode;
  if (in.monitorOn) return TagRemoveRule::kMonitoring;
  if (in.pollingRunning) return TagRemoveRule::kPolling;
  for (const ORS485Tag *t : in.tags) {
    if (__atomic_load_n(&t->m_refCount, __ATOMIC_ACQUIRE) > 0) return TagRemoveRule::kReferenced;
    if (IsMirroredTag(*t)) return TagRemoveRule::kMirrored;
  }
  return TagRemoveRule::kAllowed;
}

// The result describes one moment and holds plain pointers to the tags, so gather it right before
// the check and keep the tags alive until then.
TagRemoveInputs TagRemoveInputsOf(CDoc &doc, std::vector<const ORS485Tag *> tags) {
  TagRemoveInputs in;
  in.tags = std::move(tags);
  in.hasNode = doc.m_pSelection != nullptr;
  in.monitorOn = doc.m_monitorOn.load() != 0;
  in.pollingRunning = __atomic_load_n(&g_scanRunCount, __ATOMIC_ACQUIRE) > 0;
  return in;
}

}  // namespace ui
