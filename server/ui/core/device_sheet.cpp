// The device property sheet's model (see device_sheet.h).
#include "ui/core/device_sheet.h"

namespace ui::devsheet {

// Moves between the pages of a sheet and runs OK on the active one. Leaving a page and pressing OK
// both start by moving the controls into the page's members through mfc::UpdateData, and a range
// error there ends the step with m_active unchanged. The selector marks are worked out from
// m_active after each attempt to change pages.
void DeviceSheetModel::Start() {
  m_active = m_pages.empty() ? -1 : 0;
  MarkSelector();
}

void DeviceSheetModel::MarkSelector() {
  m_selector.Check(kIdSelectVelk, m_active == 0);
  m_selector.Check(kIdSelectKolbus, m_active == 1);
  m_selector.Check(kIdSelectModbus, m_active == 2);
}

bool DeviceSheetModel::SelectPage(int index, mfc::PromptService *prompts) {
  if (index < 0 || index >= int(m_pages.size())) return false;
  // Choosing the active page again succeeds without an exchange, so a bad field is not reported
  // here.
  if (index == m_active) return true;
  if (DevicePageModel *p = ActivePage();
      p && p->Controls() && !mfc::UpdateData(*p, *p->Controls(), true, prompts, Caption())) {
    // m_active has not changed, so this puts the mark back on the page that stays.
    MarkSelector();
    return false;
  }
  m_active = index;
  MarkSelector();
  return true;
}

bool DeviceSheetModel::OnSelectorButton(int id, mfc::PromptService *prompts) {
  switch (id) {
    case kIdSelectVelk:
      return SelectPage(0, prompts);
    case kIdSelectKolbus:
      return SelectPage(1, prompts);
    case kIdSelectModbus:
      return SelectPage(2, prompts);
    default:
      return false;
  }
}

bool DeviceSheetModel::Ok(mfc::PromptService *prompts) {
  m_lastRefusal.clear();
  DevicePageModel *p = ActivePage();
  // Without an active page there is nothing to apply, and the sheet simply closes.
  if (!p) return true;
  if (p->Controls() && !mfc::UpdateData(*p, *p->Controls(), true, prompts, Caption())) return false;
  m_lastRefusal = p->OnOK(SheetContext{m_selectorMode});
  if (m_lastRefusal.empty()) return true;
  if (prompts)
    prompts->Ask(mfc::Prompt{m_lastRefusal, Caption(), mfc::PromptButtons::kOk,
                             mfc::PromptIcon::kExclamation});
  return false;
}

}  // namespace ui::devsheet
