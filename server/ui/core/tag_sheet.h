// The models of the "Tag Properties" sheet: the "Settings" page (name, description,
// addressing, data type, simulation signal, scaling switch), the "Scaling" page of its inner
// "Tag Process Settings" sheet, and the "Read && Write" page (the cached value and a manual
// write to the device). Toolkit-free: the Qt pages (ui/widgets/tag_sheet_widgets.h) exchange
// the fields with their controls through mfc::UpdateData and draw the rest from the state
// the models give (which controls are enabled, shown, checked, and the lists' entries).
//
// Everything here runs on the window thread. Tag fields are read and written under
// g_tagValueLock, the name (and the tree) under g_configTreeLock.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "mfc/ddx.h"
#include "mfc/seams.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

class CDoc;

namespace ui {

// Control ids of the pages.
namespace tagctl {
// Settings page
constexpr int kName = 1017;
constexpr int kDescription = 1019;
constexpr int kIoModule = 1165;    // radio "I/O Module"
constexpr int kController = 1166;  // radio "Controller"
constexpr int kCommand = 1010;     // combo with edit "Type"
constexpr int kChannel = 1121;
constexpr int kLocation = 1021;
constexpr int kArea = 1163;
constexpr int kDataType = 1026;
constexpr int kScalingOn = 1009;
constexpr int kScalingSettings = 1030;
constexpr int kScalingSummary = 1032;
constexpr int kSimSignal = 1016;
// Scaling page
constexpr int kRawLow = 1067;
constexpr int kRawHigh = 1070;
constexpr int kUnits = 1073;
constexpr int kEuLow = 1066;
constexpr int kEuHigh = 1068;
constexpr int kConversion = 1071;  // radio group: 0 "&Linear", 1 "&Square Root"
constexpr int kDeadband = 1065;
constexpr int kLogDeadband = 1074;
// Read & Write page
constexpr int kWriteValue = 1173;
constexpr int kWriteInteger = 1174;
constexpr int kTagNameText = 1185;
constexpr int kAccessText = 1181;
constexpr int kReadValueText = 1179;
constexpr int kReadQualityText = 1180;
constexpr int kReadTimeText = 1182;
constexpr int kWriteTimeText = 1183;
constexpr int kWriteQualityText = 1184;
constexpr int kRead = 1171;
constexpr int kWrite = 1172;
}  // namespace tagctl

// Texts of the pages.
inline constexpr const char *kAreaNames[4] = {"Input Coil", "Output Coil", "Input Register",
                                              "Output Register"};
inline constexpr const char *kDataTypeNames[6] = {"Bool",  "Short", "Long",
                                                  "Float", "Word",  "DWord"};
inline constexpr const char *kSimSignalNames[3] = {"Sine", "Ramp", "Random"};
inline constexpr const char *kDuplicateTagText = "Duplicate Tag name";
inline constexpr const char *kEmptyRawRangeText =
    "The raw data range is empty: Min and Max must differ.";

// The data type index of a requested type: VT_EMPTY, VT_I2, VT_BOOL 0; VT_I4 1; VT_R4 2;
// VT_UI2 3; VT_UI4 4; VT_BSTR 5; -1 (none selected) for any other. The index names an entry
// of the register areas' list ("Short" ... "DWord"), which lacks "Bool".
int DataTypeIndex(VARTYPE type);
// The requested type of a register tag whose list index is index; VT_EMPTY for -1 and
// anything out of range (the tag then keeps its type).
VARTYPE DataTypeOfIndex(int index);
// The requested type of an I/O-module tag by its command index.
VARTYPE ModuleCommandType(int commandIndex);
// "Good" when quality AND 0xC0 is 0xC0, "Bad" when it is 0, else "Uncertain".
const char *QualityText(WORD quality);

// The "Scaling" page: the tag's OAnalogData.
class ScalingModel : public mfc::CDialogModel {
 public:
  // Copies between the page and scaling, under g_tagValueLock: save true stores the page.
  void ApplyScaling(OAnalogData &scaling, bool save);
  // Refuses a raw range whose low and high are equal: nothing could be scaled with it.
  void DoDataExchange(mfc::CDataExchange &dx) override;

  double m_rawLow = 0, m_rawHigh = 0, m_euLow = 0, m_euHigh = 0;
  double m_deadband = 0, m_logDeadband = 0;
  std::string m_units;
  int m_conversion = -1;  // 0 linear, 1 square root, -1 none
};

// What the settings page's controls show besides their values.
struct TagSettingsState {
  bool ioModuleEnabled = true, controllerEnabled = true;
  bool ioModuleChecked = false, controllerChecked = false;
  bool addressEnabled = false, areaEnabled = false, dataTypeEnabled = false;
  bool channelEnabled = false, commandEnabled = false;
  bool scalingSettingsEnabled = false;
  std::vector<std::string> dataTypes;  // 6 entries with "Bool", 5 without
  std::vector<std::string> commands;   // the device's commands
};

// The "Settings" page.
class TagSettingsModel : public mfc::CDialogModel {
 public:
  // Fills the fields from tag under g_tagValueLock. tag and doc outlive the model.
  TagSettingsModel(ORS485Tag *tag, CDoc *doc);

  // The page's initialisation: the device type radios by the kind of the tag's device (a
  // tag without a device keeps its kind, both radios enabled), the command list of the
  // device's module code, the scaling page loaded from the tag, the controls' states.
  void Init();
  void DoDataExchange(mfc::CDataExchange &dx) override;
  const TagSettingsState &State() const { return m_state; }

  // Handlers; each runs after the page read its controls and before it writes them again.
  void OnDeviceTypeRadio(bool controller);
  void OnAreaChange();
  void OnScalingEnable();
  void OnFieldChange() { m_modified = true; }
  // "Settings...": the scaling page is loaded from the tag before the inner sheet opens.
  void OnScalingSettings();
  // The inner sheet closed with OK: the scaling page goes into the tag at once, whatever
  // the outer sheet's result.
  void OnScalingSheetOk();

  // Reads the controls and checks the fields: ranges (by the exchange), then the name, which
  // no other tag of the tag's node may carry (compared without regard to case). On a
  // failure the message is shown through prompts, the control focused, and false returned:
  // the sheet stays open.
  bool Validate(mfc::DialogControls &controls, mfc::PromptService *prompts);
  // Stores the fields into tag: the name under g_configTreeLock, the rest under
  // g_tagValueLock, the requested type by the addressing and the value converted to it.
  void ApplyTagSettings(ORS485Tag *tag);
  // The summary text of the tag's scaling.
  std::string FormatScalingSummary() const;

  ORS485Tag *Tag() const { return m_pTag; }
  ODevice *Device() const { return m_pDevice; }
  // A field changed since the page opened or was last applied (Apply is offered only then).
  bool Modified() const { return m_modified; }
  void ClearModified() { m_modified = false; }
  ScalingModel &Scaling() { return m_scaling; }

  // Fields.
  std::string m_name, m_description, m_command, m_scalingSummary;
  int m_scalingOn = 0;
  int m_channel = 0;
  int m_address = 1;  // one-based
  int m_area = 0;
  int m_tagKind = 0;
  int m_dataType = -1;
  int m_simSignal = 0;
  DWORD m_moduleCode = 0;

 private:
  void SetKindControls();
  void SetDataTypeList(bool withBool);
  // Coil areas: the list with "Bool", selected, closed; register areas: without, open.
  void ApplyAreaRule();
  OTagGroup *Node() const;

  ORS485Tag *m_pTag;
  CDoc *m_pDoc;
  ODevice *m_pDevice = nullptr;
  ScalingModel m_scaling;
  TagSettingsState m_state;
  bool m_modified = false;
};

// What the read-and-write page's controls show.
struct TagReadWriteState {
  bool writable = false;
  bool integerField = false;  // the integer field (1174) stands in for the number field (1173)
  std::string accessText;     // "Read&&Write!" or "Read Only!" (one ampersand shown)
};

// The "Read && Write" page. It reads the settings page for the tag and the radio checked.
class TagReadWriteModel : public mfc::CDialogModel {
 public:
  explicit TagReadWriteModel(TagSettingsModel &settings) : m_settings(settings) {}

  // The page comes to the front: the access right, the field shown, the texts emptied.
  void OnSetActive(mfc::DialogControls &controls);
  // Exchanges the field shown.
  void DoDataExchange(mfc::CDataExchange &dx) override;
  const TagReadWriteState &State() const { return m_state; }

  // Write!: reads the field shown and writes a fresh VARIANT of the tag's type holding it
  // through the tag's device (a copy of the tag goes to the device; the tag itself keeps
  // its value). The write time and the write's own result go into the texts. False when
  // nothing was written: no device, a number the field does not take, a number the type
  // cannot hold.
  bool OnWrite(mfc::DialogControls &controls, mfc::PromptService *prompts);
  // Read!: the cached value and quality (the device is not read).
  void OnRead(mfc::DialogControls &controls);
  // The value text of a tag as Read! shows it, for the radio checked.
  std::string FormatReadValue(const ORS485Tag &tag, bool ioModule) const;
  // The VARIANT Write! sends for number n; false when the type cannot hold n or the tag's
  // addressing takes no value. Under g_tagValueLock.
  bool MakeWriteValue(const ORS485Tag &tag, bool ioModule, double n, VARIANT *out) const;

  double m_writeValue = 0;
  int m_writeInteger = 0;

 private:
  bool IntegerField() const;
  TagSettingsModel &m_settings;
  TagReadWriteState m_state;
};

// The current local date and time as "%c" gives it.
std::string NowText();

}  // namespace ui
