// The device property sheet as a Qt dialog over its model (ui/core/device_sheet.h): the pages
// of the model, no visible tab strip, and in "Select Device" three selector buttons above the
// pages. OK goes through the model: a range error or a page's refusal keeps the sheet open.
#pragma once
#include <vector>

#include "mfc/seams.h"
#include "mfcqt/propsheet.h"
#include "ui/core/device_sheet.h"
#include "ui/widgets/device_pages.h"

class QRadioButton;

namespace ui {

class DeviceSheet final : public mfcqt::PropertySheet {
 public:
  // The model and prompts must outlive the sheet. The pages are initialised from the last
  // to the first, and the first is shown.
  DeviceSheet(devsheet::DeviceSheetModel &model, mfc::PromptService *prompts,
              QWidget *parent = nullptr);
  DevicePage *Page(size_t i) const { return m_pages[i]; }
  // Selector button 0 to 2; null outside selector mode.
  QRadioButton *SelectorButton(int index) const {
    return index >= 0 && size_t(index) < m_selectors.size() ? m_selectors[size_t(index)] : nullptr;
  }
  // The buttons' actions, callable by tests: OK (true when the sheet closed), a selector.
  bool Confirm();
  void Select(int selectorId);

 private:
  void SyncSelector();
  devsheet::DeviceSheetModel &m_model;
  mfc::PromptService *m_prompts;
  std::vector<DevicePage *> m_pages;
  std::vector<QRadioButton *> m_selectors;
};

}  // namespace ui
