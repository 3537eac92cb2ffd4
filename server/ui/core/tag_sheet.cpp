// The tag property sheet's models (see tag_sheet.h).
#include "ui/core/tag_sheet.h"

#include <cstdio>
#include <ctime>

#include "tagdb/document/document.h"
#include "tagdb/model/device_params.h"

namespace ui {

namespace {

// Drives a tag's property pages: fields are copied from the tag, edited through the data exchange,
// checked and stored back. Init relies on the device the constructor found; afterwards the
// handlers keep the type list, the enabled controls and the selected index in step. Validate comes
// before ApplyTagSettings, which derives the requested type from the addressing and converts the
// cached value to it. Scaling takes its own path, straight into the tag when the inner sheet is
// accepted. The read and write page asks the settings page for tag, device and radio, and sends
// writes on a copy of the tag.
bool IsRegisterArea(int area) { return area == AreaRegisterInput || area == AreaRegisterOutput; }
bool IsCoilArea(int area) { return area == AreaCoilInput || area == AreaCoilOutput; }

// Converts v in place to type; a value that does not convert becomes the zero of the type.
void ConvertValue(VARIANT &v, VARTYPE type) {
  if (type == VT_EMPTY || v.vt == type) return;
  if (FAILED(VariantChangeType(&v, &v, 0, type))) {
    // The old content is released before a zero takes its place: the text "abc" asked for as VT_I4
    // ends as 0. If even zero does not convert, v is left VT_EMPTY.
    VariantClear(&v);
    VARIANT zero;
    VariantInit(&zero);
    zero.vt = VT_I2;
    zero.iVal = 0;
    if (FAILED(VariantChangeType(&v, &zero, 0, type))) VariantInit(&v);
  }
}

// The write commands of the serial modules.
bool IsWriteCommand(int index) {
  // A command added here also needs a type in MakeWriteValue, or it falls into the default there
  // and the number typed is ignored, as happens for 6 and 7.
  switch (index) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 19:
      return true;
    default:
      return false;
  }
}

std::string Format(const char *fmt, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

std::string FormatInt(const char *fmt, long long x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

// v converted to type (a copy); false when it does not convert.
bool As(const VARIANT &v, VARTYPE type, VARIANT *out) {
  // out is overwritten, not cleared, so it must own nothing on entry.
  VariantInit(out);
  return SUCCEEDED(VariantChangeType(out, &v, 0, type));
}

}  // namespace

// The way back through DataTypeOfIndex is not exact: VT_BOOL gives 0, which returns as VT_I2, so
// ApplyTagSettings sets coils to VT_BOOL without it. VT_R8 gives -1, which returns as VT_EMPTY.
int DataTypeIndex(VARTYPE type) {
  switch (type) {
    case VT_EMPTY:
    case VT_I2:
    case VT_BOOL:
      return 0;
    case VT_I4:
      return 1;
    case VT_R4:
      return 2;
    case VT_UI2:
      return 3;
    case VT_UI4:
      return 4;
    case VT_BSTR:
      return 5;
    default:
      return -1;
  }
}

VARTYPE DataTypeOfIndex(int index) {
  static constexpr VARTYPE kTypes[] = {VT_I2, VT_I4, VT_R4, VT_UI2, VT_UI4, VT_BSTR};
  return index >= 0 && index < 6 ? kTypes[index] : VARTYPE(VT_EMPTY);
}

VARTYPE ModuleCommandType(int index) {
  // Commands 0 and 1 and indexes out of range, negative ones included, count as VT_R4. That leaves
  // 4, 5, 8, 13, 15, 18, 21 and 23 for the VT_BOOL default below.
  if (index < 2 || index > 23) return VT_R4;
  switch (index) {
    case 2:
    case 3:
    case 20:
    case 22:
      return VT_I4;
    case 6:
    case 7:
      return VT_UI4;
    case 9:
    case 12:
    case 16:
    case 17:
    case 19:
      return VT_I2;
    case 10:
    case 11:
      return VT_R4;
    case 14:
      return VT_R8;
    default:
      return VT_BOOL;
  }
}

const char *QualityText(WORD quality) {
  // Only bits 6 and 7 count: 0xD8 is Good, 0x18 is Bad, 0x40 and 0x80 are Uncertain.
  if ((quality & 0xC0) == 0xC0) return "Good";
  if ((quality & 0xC0) == 0) return "Bad";
  return "Uncertain";
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit, and the contents of buf are then unspecified.
  return std::strftime(buf, sizeof buf, "%c", &tm) ? std::string(buf) : std::string();
}

// ---- Scaling page

void ScalingModel::ApplyScaling(OAnalogData &a, bool save) {
  // Held over the whole copy, so a thread that takes the lock cannot see a new raw range beside
  // old engineering limits. OnScalingSheetOk already holds it when calling, so the lock has to be
  // re-entrant.
  CLockGuard lock(g_tagValueLock);
  if (save) {
    a.m_units = m_units;
    a.m_deadband = m_deadband;
    a.m_logDeadband = m_logDeadband;
    a.m_engLow = m_euLow;
    a.m_engHigh = m_euHigh;
    a.m_rawLow = m_rawLow;
    a.m_rawHigh = m_rawHigh;
    // Every choice but 1, also -1 for no radio, is stored as linear.
    a.m_squareRoot = WORD(m_conversion == 1 ? 1 : 0);
  } else {
    m_units = a.m_units;
    m_deadband = a.m_deadband;
    m_logDeadband = a.m_logDeadband;
    m_euLow = a.m_engLow;
    m_euHigh = a.m_engHigh;
    m_rawLow = a.m_rawLow;
    m_rawHigh = a.m_rawHigh;
    m_conversion = a.m_squareRoot ? 1 : 0;
  }
}

void ScalingModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, tagctl::kRawLow, m_rawLow);
  mfc::DDX_Text(dx, tagctl::kRawHigh, m_rawHigh);
  // Checked only when reading the controls and only if no earlier field failed, so the first
  // failure stands. The defaults 0 and 0 are refused; 0 and 4095 pass.
  if (dx.Saving() && !dx.Failed() && m_rawLow == m_rawHigh)
    dx.Fail(tagctl::kRawHigh, kEmptyRawRangeText);
  mfc::DDX_Text(dx, tagctl::kUnits, m_units);
  mfc::DDX_Text(dx, tagctl::kEuLow, m_euLow);
  mfc::DDX_Text(dx, tagctl::kEuHigh, m_euHigh);
  mfc::DDX_Index(dx, tagctl::kConversion, m_conversion);
  mfc::DDX_Text(dx, tagctl::kDeadband, m_deadband);
  mfc::DDX_Text(dx, tagctl::kLogDeadband, m_logDeadband);
}

// ---- Settings page

TagSettingsModel::TagSettingsModel(ORS485Tag *tag, CDoc *doc) : m_pTag(tag), m_pDoc(doc) {
  {
    CLockGuard tree(g_configTreeLock);
    m_name = tag->m_name;
    OTagGroup *node = Node();
    // Looked up once and kept: a later change of the document's selection does not move the model
    // to another device. The device must stay alive while the model uses it.
    m_pDevice = node ? node->GetDevice() : nullptr;
  }
  CLockGuard values(g_tagValueLock);
  m_description = tag->m_description;
  m_command = tag->m_commandName;
  m_scalingOn = tag->m_scaling ? 1 : 0;
  m_channel = int(tag->m_channel);
  // Shown one-based: a stored 0 appears as 1 and 65535 as 65536, hence the upper limit of 65536 in
  // the range check.
  m_address = int(tag->m_address) + 1;
  m_area = int(tag->m_area);
  m_tagKind = int(tag->m_kind);
  m_dataType = DataTypeIndex(tag->m_requestedType);
  m_simSignal = tag->m_simSignal;
}

OTagGroup *TagSettingsModel::Node() const {
  // Both callers hold g_configTreeLock. A tag without a parent is treated as belonging to the
  // document's selection; without a document the result is null, which means no device and no
  // duplicate check.
  if (m_pTag->m_parent) return m_pTag->m_parent;
  return m_pDoc ? m_pDoc->m_pSelection : nullptr;
}

void TagSettingsModel::SetDataTypeList(bool withBool) {
  m_state.dataTypes.clear();
  // The names start with "Bool", so leaving it out makes index 0 "Short". The handlers use the
  // list's size, 6 or 5, to tell which form is shown.
  for (int i = withBool ? 0 : 1; i < 6; ++i) m_state.dataTypes.push_back(kDataTypeNames[i]);
}

void TagSettingsModel::Init() {
  // The full list has to be in place first: SetKindControls shortens it for registers and module
  // tags but leaves it alone for coils.
  SetDataTypeList(true);
  const int kind = m_pDevice ? int(m_pDevice->m_pParams->m_kind) : -1;
  switch (kind) {
    case DeviceKindModbus:
      m_state.controllerEnabled = true;
      m_state.ioModuleEnabled = false;
      m_tagKind = TagKindModbus;
      break;
    case DeviceKindIoModule:
    case DeviceKindFieldbus:
      m_state.controllerEnabled = false;
      m_state.ioModuleEnabled = true;
      // The device kind becomes the tag kind and is then compared with TagKind values, so both
      // enumerations must use the same numbers for the kinds assigned this way.
      m_tagKind = kind;
      break;
    case DeviceKindMirrored2:
    case DeviceKindMirrored4:
      m_state.controllerEnabled = m_state.ioModuleEnabled = false;
      m_tagKind = kind;
      break;
    default:  // a remote station, a device not configured, no device: both open
      m_state.controllerEnabled = m_state.ioModuleEnabled = true;
      break;
  }
  m_moduleCode = m_pDevice ? m_pDevice->GetModuleTypeCode() : 0;
  m_state.commands.clear();
  for (int n = 0; n <= kCommandCount; ++n) {
    const int index = LookupCommandCapability(m_moduleCode, n, nullptr);
    // The list ends at the first kCmdNone and nameless commands are skipped, so a position in it
    // need not equal n. The page therefore keeps the command as text, and ApplyTagSettings looks
    // up its index.
    if (index == kCmdNone) break;
    std::string_view name = CommandName(index);
    if (!name.empty()) m_state.commands.emplace_back(name);
  }
  m_scaling.ApplyScaling(*m_pTag->m_pAnalog, false);
  m_state.scalingSettingsEnabled = m_scalingOn != 0;
  m_scalingSummary = m_scalingOn ? FormatScalingSummary() : std::string();
  SetKindControls();
}

void TagSettingsModel::SetKindControls() {
  TagSettingsState &s = m_state;
  if (m_tagKind == TagKindModbus) {
    s.controllerChecked = true;
    s.ioModuleChecked = false;
    s.addressEnabled = s.areaEnabled = true;
    s.channelEnabled = s.commandEnabled = false;
    if (IsRegisterArea(m_area)) {
      SetDataTypeList(false);
      s.dataTypeEnabled = true;
    } else {
      s.dataTypeEnabled = false;
    }
  } else if (m_tagKind == TagKindIoModule || m_tagKind == TagKindFieldbus) {
    s.ioModuleChecked = true;
    s.controllerChecked = false;
    // Not used by module commands; the shorter list keeps the index naming the tag's type.
    SetDataTypeList(false);
    s.addressEnabled = s.areaEnabled = s.dataTypeEnabled = false;
    s.channelEnabled = s.commandEnabled = true;
  } else {
    // Mirrored tags show the controller radio checked but open neither addressing nor command;
    // other kinds leave both radios clear.
    s.controllerChecked = m_tagKind == TagKindMirrored2 || m_tagKind == TagKindMirrored4;
    s.ioModuleChecked = false;
    s.addressEnabled = s.areaEnabled = s.dataTypeEnabled = false;
    s.channelEnabled = s.commandEnabled = false;
  }
}

void TagSettingsModel::DoDataExchange(mfc::CDataExchange &dx) {
  using namespace mfc;
  DDX_Text(dx, tagctl::kName, m_name);
  DDX_Text(dx, tagctl::kDescription, m_description);
  DDX_Text(dx, tagctl::kCommand, m_command);
  DDX_Check(dx, tagctl::kScalingOn, m_scalingOn);
  // Each range check directly follows the exchange of its own field, as is the rule in MFC, so
  // that a failure points at the right control.
  DDX_Text(dx, tagctl::kChannel, m_channel);
  DDV_MinMaxInt(dx, tagctl::kChannel, m_channel, 0, 31);
  DDX_Text(dx, tagctl::kLocation, m_address);
  DDV_MinMaxInt(dx, tagctl::kLocation, m_address, 1, 65536);
  DDX_Index(dx, tagctl::kArea, m_area);
  DDX_Index(dx, tagctl::kDataType, m_dataType);
  DDX_Text(dx, tagctl::kScalingSummary, m_scalingSummary);
  DDX_Index(dx, tagctl::kSimSignal, m_simSignal);
}

void TagSettingsModel::OnDeviceTypeRadio(bool controller) {
  m_modified = true;
  // A fieldbus device's tags are addressed by command and bit: the radio keeps them so.
  const bool fieldbus = m_pDevice && m_pDevice->m_pParams->m_kind == DeviceKindFieldbus;
  m_tagKind = controller ? TagKindModbus : fieldbus ? TagKindFieldbus : TagKindIoModule;
  m_state.controllerChecked = controller;
  m_state.ioModuleChecked = !controller;
  m_state.addressEnabled = m_state.areaEnabled = controller;
  m_state.channelEnabled = m_state.commandEnabled = !controller;
  if (controller) {
    ApplyAreaRule();  // the data type follows the area: a coil is always "Bool"
  } else {
    // Six entries mean that "Bool" is still listed. Removing it shifts the names under the
    // indexes, so the selection restarts at 0, "Short".
    if (m_state.dataTypes.size() == 6) {
      SetDataTypeList(false);
      m_dataType = 0;
    }
    m_state.dataTypeEnabled = false;
  }
}

void TagSettingsModel::OnAreaChange() {
  m_modified = true;
  ApplyAreaRule();
}

void TagSettingsModel::ApplyAreaRule() {
  if (IsCoilArea(m_area)) {
    // Acts only when the list changes form, so a move between two coil areas leaves list and
    // selection alone.
    if (m_state.dataTypes.size() == 5) {
      SetDataTypeList(true);
      m_dataType = 0;
    }
    m_state.dataTypeEnabled = false;
  } else {
    // m_dataType is not touched: the 0 that named "Bool" for a coil now names "Short", which
    // DataTypeOfIndex turns into VT_I2.
    if (m_state.dataTypes.size() == 6) SetDataTypeList(false);
    m_state.dataTypeEnabled = true;
  }
}

void TagSettingsModel::OnScalingEnable() {
  m_modified = true;
  // Only the page changes here; the tag's own scaling switch waits for ApplyTagSettings.
  m_state.scalingSettingsEnabled = m_scalingOn != 0;
  m_scalingSummary = m_scalingOn ? FormatScalingSummary() : std::string();
}

void TagSettingsModel::OnScalingSettings() {
  m_modified = true;
  // Reloading drops edits left in the page by an inner sheet that was cancelled.
  m_scaling.ApplyScaling(*m_pTag->m_pAnalog, false);
}

void TagSettingsModel::OnScalingSheetOk() {
  // Both calls take this lock again; holding it across them makes the summary describe exactly the
  // values just stored.
  CLockGuard values(g_tagValueLock);
  m_scaling.ApplyScaling(*m_pTag->m_pAnalog, true);
  m_scalingSummary = FormatScalingSummary();
}

std::string TagSettingsModel::FormatScalingSummary() const {
  CLockGuard values(g_tagValueLock);
  const OAnalogData &a = *m_pTag->m_pAnalog;
  char buf[512];
  // Raw 0 to 4095, engineering 0 to 100 and units "C" give "Scaling: input range 0 to 4095 scales
  // to 0 to 100 C" and a line break. A text too long for buf is cut.
  std::snprintf(buf, sizeof buf, "Scaling: input range %g to %g scales to %g to %g %s\n",
                a.m_rawLow, a.m_rawHigh, a.m_engLow, a.m_engHigh, a.m_units.c_str());
  return buf;
}

bool TagSettingsModel::Validate(mfc::DialogControls &controls, mfc::PromptService *prompts) {
  // The exchange fills the fields before the name is compared, so after a false result m_name can
  // hold a refused name.
  if (!mfc::UpdateData(*this, controls, true, prompts)) return false;
  bool duplicate = false;
  {
    // Released before the prompt, so the tree is not locked while the message is up.
    CLockGuard tree(g_configTreeLock);
    // The tag skips itself, so keeping its own name is allowed.
    if (OTagGroup *node = Node())
      for (ORS485Tag *t : node->m_tags)
        if (t != m_pTag && NamesEqualNoCase(t->m_name, m_name)) duplicate = true;
  }
  if (duplicate) {
    if (prompts)
      prompts->Ask({kDuplicateTagText, {}, mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
    controls.Focus(tagctl::kName);
    return false;
  }
  return true;
}

// Expects fields that passed Validate, since the narrowing casts rely on those ranges. Fieldbus
// and mirrored tags match none of the type branches and keep their requested type and value.
void TagSettingsModel::ApplyTagSettings(ORS485Tag *tag) {
  {
    CLockGuard tree(g_configTreeLock);
    tag->m_name = m_name;
  }
  CLockGuard values(g_tagValueLock);
  tag->m_description = m_description;
  tag->m_scaling = m_scalingOn ? 1 : 0;
  tag->m_commandName = m_command;
  // Must be set before the requested type, which ModuleCommandType derives from this index.
  tag->m_commandIndex = FindCommandIndex(m_command);
  tag->m_channel = m_channel;
  tag->m_kind = TagKind(m_tagKind);
  // Back to zero-based: 1 becomes 0, and 65536 becomes 65535, the largest WORD.
  tag->m_address = WORD(m_address - 1);
  tag->m_area = ModbusArea(m_area);
  if (m_tagKind == TagKindIoModule) {
    tag->m_requestedType = ModuleCommandType(int(tag->m_commandIndex));
    ConvertValue(tag->m_value, tag->m_requestedType);
  } else if (m_tagKind == TagKindModbus && IsRegisterArea(m_area)) {
    const VARTYPE t = DataTypeOfIndex(m_dataType);
    // Index -1 gives VT_EMPTY, so a tag of a type the list lacks, such as VT_R8, keeps it.
    if (t != VT_EMPTY) tag->m_requestedType = t;
    ConvertValue(tag->m_value, tag->m_requestedType);
  } else if (m_tagKind == TagKindModbus) {
    tag->m_requestedType = VT_BOOL;
    ConvertValue(tag->m_value, VT_BOOL);
  }
  tag->m_simSignal = SHORT(m_simSignal);
}

// ---- Read & Write page

bool TagReadWriteModel::IntegerField() const { return m_state.integerField; }

void TagReadWriteModel::OnSetActive(mfc::DialogControls &controls) {
  // The radio comes from the page, but command, area and type come from the tag, so edits to those
  // count once they are stored in it.
  const bool io = m_settings.State().ioModuleChecked;
  ORS485Tag *tag = m_settings.Tag();
  std::string name;
  {
    CLockGuard tree(g_configTreeLock);
    name = tag->m_name;
  }
  TagReadWriteState s;
  {
    CLockGuard values(g_tagValueLock);
    if (io) {
      s.writable = IsWriteCommand(int(tag->m_commandIndex));
    } else {
      s.writable = tag->m_area == AreaCoilOutput || tag->m_area == AreaRegisterOutput;
      // An output register of type VT_I4 is the one case for the integer field; module commands
      // keep the default false.
      s.integerField = s.writable && tag->m_requestedType == VT_I4;
    }
  }
  // Nothing to write to without a device.
  if (!m_settings.Device()) s.writable = s.integerField = false;
  s.accessText = s.writable ? "Read&&Write!" : "Read Only!";
  m_state = s;
  controls.SetText(tagctl::kTagNameText, name);
  for (int id : {tagctl::kReadValueText, tagctl::kReadQualityText, tagctl::kReadTimeText,
                 tagctl::kWriteTimeText, tagctl::kWriteQualityText})
    controls.SetText(id, "");
  if (s.writable) controls.Focus(s.integerField ? tagctl::kWriteInteger : tagctl::kWriteValue);
}

void TagReadWriteModel::DoDataExchange(mfc::CDataExchange &dx) {
  // m_state picks the member, so OnSetActive has to run first; the other member keeps its old
  // value.
  if (IntegerField())
    mfc::DDX_Text(dx, tagctl::kWriteInteger, m_writeInteger);
  else
    mfc::DDX_Text(dx, tagctl::kWriteValue, m_writeValue);
}

bool TagReadWriteModel::MakeWriteValue(const ORS485Tag &tag, bool io, double n,
                                       VARIANT *out) const {
  // VariantInit frees nothing, so out must own nothing when passed in. On true the caller owns the
  // result.
  VariantInit(out);
  VARTYPE type = VT_EMPTY;
  if (io) {
    switch (tag.m_commandIndex) {
      case 1:
      case 10:
      case 11:
        type = VT_R4;
        break;
      case 3:
        type = VT_I4;
        break;
      case 5:
      case 8:
      case 15:
        type = VT_BOOL;
        break;
      case 9:
      case 16:
      case 19:
        type = VT_I2;
        break;
      case 14:
        type = VT_R8;
        break;
      default:  // the counters: the command itself is what counts, the value stays
        // n is ignored here. VariantCopy gives out its own content, which matters because OnWrite
        // clears the tag copy's value right afterwards.
        return SUCCEEDED(VariantCopy(out, &tag.m_value));
    }
  } else if (tag.m_area == AreaCoilOutput) {
    type = VT_BOOL;
  } else if (tag.m_area == AreaRegisterOutput) {
    switch (tag.m_requestedType) {
      case VT_I2:
      case VT_UI2:
      case VT_I4:
      case VT_UI4:
      case VT_R4:
      case VT_R8:
        type = tag.m_requestedType;
        break;
      case VT_EMPTY:  // a register tag never set up reads as "Short"
        type = VT_I2;
        break;
      default:
        return false;
    }
  } else {
    return false;
  }
  if (type == VT_BOOL) {
    out->vt = VT_BOOL;
    // Every number but 0 switches the coil on: 0.5 and -1 both give VARIANT_TRUE.
    out->boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
  }
  VARIANT src;
  VariantInit(&src);
  // The number starts as VT_R8 whatever the target: for VT_I2, 1200 converts, while 70000 is out
  // of range and gives false.
  src.vt = VT_R8;
  src.dblVal = n;
  // Conversion by the automation rules: a number the type cannot hold is refused, not cut.
  return SUCCEEDED(VariantChangeType(out, &src, 0, type));
}

bool TagReadWriteModel::OnWrite(mfc::DialogControls &controls, mfc::PromptService *prompts) {
  if (!mfc::UpdateData(*this, controls, true, prompts)) return false;
  // Set before the device is tried, so failed attempts show their time as well.
  controls.SetText(tagctl::kWriteTimeText, NowText());
  ODevice *dev = m_settings.Device();
  const bool io = m_settings.State().ioModuleChecked;
  int result = 0;
  bool sent = false;
  if (dev) {
    // Held across the device I/O, as an OPC write holds it.
    CLockGuard values(g_tagValueLock);
    ORS485Tag copy;
    copy = *m_settings.Tag();
    VARIANT v;
    const double n = IntegerField() ? double(m_writeInteger) : m_writeValue;
    if (MakeWriteValue(copy, io, n, &v)) {
      // v is assigned member by member, so the old content must be released first or it would
      // leak. After that v must not be cleared, as both would free the same content.
      VariantClear(&copy.m_value);
      copy.m_value = v;  // the copy takes it
      result = dev->WriteTag(&copy);
      sent = true;
    }
  }
  controls.SetText(tagctl::kWriteQualityText, sent && result ? "Good" : "Bad");
  return sent && result;
}

std::string TagReadWriteModel::FormatReadValue(const ORS485Tag &tag, bool io) const {
  const VARIANT &v = tag.m_value;
  VARIANT c;
  std::string text;
  // c is scratch space; the types asked for in this method own no memory, so it needs no clearing.
  // A value that does not convert leaves the text empty.
  auto onOff = [&] {
    if (As(v, VT_BOOL, &c)) text = c.boolVal ? "ON" : "OFF";
  };
  if (io) {
    switch (tag.m_commandIndex) {
      case 0:
      case 1:
      case 10:
      case 11:
        if (As(v, VT_R4, &c)) text = Format("%.2f", double(c.fltVal));
        break;
      case 2:
      case 3:
      case 14:
      case 20:
      case 22:
        if (As(v, VT_I4, &c)) text = FormatInt("%lld", c.lVal);
        break;
      case 6:
      case 7:
        // Goes through a double because an unsigned counter can exceed a signed 32-bit number:
        // 4000000000 is printed in full.
        if (As(v, VT_R8, &c)) text = Format("%.0f", c.dblVal);
        break;
      case 9:
      case 12:
      case 16:
      case 17:
      case 19:
        if (As(v, VT_I2, &c)) text = FormatInt("%lld", c.iVal);
        break;
      case 4:
      case 5:
      case 8:
      case 13:
      case 15:
      case 18:
      case 21:
      case 23:
        onOff();
        break;
      default:
        break;
    }
  } else if (IsCoilArea(tag.m_area)) {
    onOff();
  } else if (IsRegisterArea(tag.m_area)) {
    // Goes by the type the value really has, not the requested one. Types not listed, VT_EMPTY
    // included, give an empty text.
    switch (v.vt) {
      case VT_I2:
        text = FormatInt("%lld", v.iVal);
        break;
      case VT_UI2:
        text = FormatInt("%lld", v.uiVal);
        break;
      case VT_I4:
        text = FormatInt("%lld", v.lVal);
        break;
      case VT_UI4:
        text = FormatInt("%lld", v.ulVal);
        break;
      case VT_R4:
        text = Format("%.2f", double(v.fltVal));
        break;
      case VT_R8:
        text = Format("%.2f", v.dblVal);
        break;
      default:
        break;
    }
  }
  return text;
}

void TagReadWriteModel::OnRead(mfc::DialogControls &controls) {
  controls.SetText(tagctl::kReadTimeText, NowText());
  const bool io = m_settings.State().ioModuleChecked;
  std::string value;
  WORD quality;
  {
    // Value and quality are read under one lock so that they belong together; the controls are
    // filled after it is released.
    CLockGuard values(g_tagValueLock);
    value = FormatReadValue(*m_settings.Tag(), io);
    quality = m_settings.Tag()->m_quality;
  }
  controls.SetText(tagctl::kReadValueText, value);
  controls.SetText(tagctl::kReadQualityText, QualityText(quality));
}

}  // namespace ui
