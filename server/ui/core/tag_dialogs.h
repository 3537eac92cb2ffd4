// The models of two small dialogs of the tag and group commands: the group name dialog
// ("Group", used by New Group and by the device tree's Properties) and "Add Multi Tags
// Dialog" (a range of Modbus tags in one step). Toolkit-free; window thread.
#pragma once
#include <array>
#include <string>

#include "mfc/ddx.h"
#include "mfc/seams.h"
#include "tagdb/model/group.h"
#include "tagdb/settings/settings.h"

namespace ui {

namespace groupctl {
constexpr int kName = 1017;
}  // namespace groupctl

inline constexpr const char *kDuplicateNameText = "Duplicate name";

// The group name dialog on group (its parent, when set, holds the siblings).
class GroupNameModel : public mfc::CDialogModel {
 public:
  explicit GroupNameModel(OTagGroup *group);
  void DoDataExchange(mfc::CDataExchange &dx) override;
  // OK: reads the name; a sibling of the group named the same without regard to case
  // shows "Duplicate name" and keeps the dialog open (false).
  bool Validate(mfc::DialogControls &controls, mfc::PromptService *prompts);

  std::string m_name;

 private:
  OTagGroup *m_pGroup;
};

namespace multictl {
// Prototype radios, in the order of their MultiTagFlag values 0, 10, 30, 40.
constexpr int kCoilInput = 1175;
constexpr int kCoilOutput = 1189;
constexpr int kRegisterInput = 1187;
constexpr int kRegisterOutput = 1186;
// Data type radios, in the order of MType 0 to 5.
constexpr int kBool = 1278;
constexpr int kShort = 1232;
constexpr int kLong = 1229;
constexpr int kFloat = 1043;
constexpr int kWord = 1046;
constexpr int kDWord = 1045;
constexpr int kFrom = 1218;
constexpr int kTo = 1223;
constexpr int kSeparation = 1222;
}  // namespace multictl

inline constexpr std::array<int, 4> kPrototypeFlags = {0, 10, 30, 40};
inline constexpr const char *kPrototypeNames[4] = {"Coil Input", "Coil Output", "Register Input",
                                                   "Register Output"};
constexpr DWORD kNoPrototype = 255;

// The Modbus area of the tags a MultiTagFlag value makes (255 and unknown values: the new
// tag's default, register input).
ModbusArea AreaOfPrototype(DWORD flag);
// The requested type of an MType value (0 VT_BOOL ... 5 VT_UI4); VT_I2 for unknown values.
VARTYPE TypeOfMType(DWORD mType);

// What the radios of "Add Multi Tags Dialog" show.
struct MultiTagsState {
  int prototype = -1;  // index into kPrototypeFlags, -1 none checked
  int dataType = -1;   // MType of the radio checked, -1 none
  std::array<bool, 6> dataTypeEnabled{true, true, true, true, true, true};
};

class MultiTagsModel : public mfc::CDialogModel {
 public:
  MultiTagsModel() = default;
  // The dialog opens: no prototype (MultiTagFlag 255) and the counters reset, saved.
  void Init();
  // A prototype radio (index into kPrototypeFlags) or a data type radio (MType) clicked;
  // each click saves the settings.
  void OnPrototype(int index);
  void OnDataType(int mType);
  // Cancel: MultiTagFlag back to 255, saved.
  void OnCancel();
  // From and To 1 to 65535, Separation 1 to 100.
  void DoDataExchange(mfc::CDataExchange &dx) override;
  const MultiTagsState &State() const { return m_state; }

  // The choices after OK.
  DWORD Prototype() const { return m_settings.m_multiTagFlag; }
  DWORD MType() const { return m_settings.m_mType; }

  int m_from = 1, m_to = 1, m_separation = 1;

 private:
  CAppSettings m_settings;
  MultiTagsState m_state;
};

}  // namespace ui
