// The group name and multi-tag dialogs' models (see tag_dialogs.h).
#include "ui/core/tag_dialogs.h"

#include "tagdb/document/document.h"

namespace ui {

// Backs two dialogs: one edits a group's name, the other collects the choices for a range of
// Modbus tags. GroupNameModel works on a copy of the name; Validate checks that copy and nothing
// here writes it into the group. MultiTagsModel starts with Init, then records each radio click in
// its state and in the saved settings. AreaOfPrototype and TypeOfMType turn those saved numbers
// into tag fields.
GroupNameModel::GroupNameModel(OTagGroup *group) : m_pGroup(group) {
  CLockGuard tree(g_configTreeLock);
  m_name = group->m_name;
}

void GroupNameModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, groupctl::kName, m_name);
}

bool GroupNameModel::Validate(mfc::DialogControls &controls, mfc::PromptService *prompts) {
  if (!mfc::UpdateData(*this, controls, true, prompts)) return false;
  bool duplicate = false;
  {
    // The lock ends with this block, so the tree is not held while the prompt waits for the user.
    CLockGuard tree(g_configTreeLock);
    // A group without a parent has no siblings to clash with. The group itself is skipped, so an
    // unchanged name passes.
    if (OTagGroup *parent = m_pGroup->m_parent)
      for (OTagGroup *g : parent->m_groups)
        if (g != m_pGroup && NamesEqualNoCase(g->m_name, m_name)) duplicate = true;
  }
  if (!duplicate) return true;
  if (prompts)
    prompts->Ask({kDuplicateNameText, {}, mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
  controls.Focus(groupctl::kName);
  return false;
}

ModbusArea AreaOfPrototype(DWORD flag) {
  switch (flag) {
    case 0:
      return AreaCoilInput;
    case 10:
      return AreaCoilOutput;
    case 30:
      return AreaRegisterInput;
    case 40:
      return AreaRegisterOutput;
    default:
      return AreaRegisterInput;
  }
}

VARTYPE TypeOfMType(DWORD mType) {
  static constexpr VARTYPE kTypes[] = {VT_BOOL, VT_I2, VT_I4, VT_R4, VT_UI2, VT_UI4};
  return mType < 6 ? kTypes[mType] : VARTYPE(VT_I2);
}

void MultiTagsModel::Init() {
  // Loaded first so that Save writes the other settings back as they were.
  m_settings.Load();
  m_settings.m_multiTagFlag = kNoPrototype;
  m_settings.m_counterF = m_settings.m_counterO = m_settings.m_counterT = m_settings.m_counterS = 1;
  m_settings.Save();
  m_state = MultiTagsState{};
}

void MultiTagsModel::OnPrototype(int index) {
  if (index < 0 || index > 3) return;
  m_state.prototype = index;
  m_settings.m_multiTagFlag = DWORD(kPrototypeFlags[size_t(index)]);
  const bool coil = index < 2;
  // Coils take type 0 alone, registers the rest: index 2 enables 1 to 5 and selects 1.
  for (int i = 0; i < 6; ++i) m_state.dataTypeEnabled[size_t(i)] = coil ? i == 0 : i != 0;
  m_state.dataType = coil ? 0 : 1;
  m_settings.m_mType = DWORD(m_state.dataType);
  m_settings.Save();
}

void MultiTagsModel::OnDataType(int mType) {
  if (mType < 0 || mType > 5) return;
  m_state.dataType = mType;
  m_settings.m_mType = DWORD(mType);
  m_settings.Save();
}

void MultiTagsModel::OnCancel() {
  // Each click was already saved, so only the prototype is undone; the chosen data type stays.
  m_settings.Load();
  m_settings.m_multiTagFlag = kNoPrototype;
  m_settings.Save();
}

void MultiTagsModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, multictl::kFrom, m_from);
  mfc::DDV_MinMaxInt(dx, multictl::kFrom, m_from, 1, 65535);
  mfc::DDX_Text(dx, multictl::kTo, m_to);
  mfc::DDV_MinMaxInt(dx, multictl::kTo, m_to, 1, 65535);
  mfc::DDX_Text(dx, multictl::kSeparation, m_separation);
  mfc::DDV_MinMaxInt(dx, multictl::kSeparation, m_separation, 1, 100);
}

}  // namespace ui
