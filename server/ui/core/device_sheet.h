// The device property sheet's model: its pages, which page is active, the selector buttons of
// "Select Device" and what OK does. Toolkit-free; the Qt sheet (widgets/device_sheet.h) and
// the tests' scripted runner drive it the same way.
//
// OK saves and validates the active page's fields (a range error shows its message and keeps
// the sheet), then runs the active page's OK, and only that page's. A page that refuses shows
// its message and the sheet stays open: the user corrects the page or cancels.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mfc/seams.h"
#include "ui/core/device_pages.h"

namespace ui::devsheet {

inline constexpr const char *kSelectDeviceCaption = "Select Device";
inline constexpr const char *kDevicePropertiesCaption = "Device Properties";

class DeviceSheetModel {
 public:
  // selectorMode: "Select Device" (the three pages and the selector buttons); else "Device
  // Properties" (one page).
  explicit DeviceSheetModel(bool selectorMode) : m_selectorMode(selectorMode) {}
  bool SelectorMode() const { return m_selectorMode; }
  const char *Caption() const {
    return m_selectorMode ? kSelectDeviceCaption : kDevicePropertiesCaption;
  }

  void AddPage(std::unique_ptr<DevicePageModel> page) { m_pages.push_back(std::move(page)); }
  size_t PageCount() const { return m_pages.size(); }
  DevicePageModel &Page(size_t i) { return *m_pages[i]; }
  int ActiveIndex() const { return m_active; }
  DevicePageModel *ActivePage() {
    return m_active >= 0 ? m_pages[size_t(m_active)].get() : nullptr;
  }

  // After every page's OnInitDialog: page 0 becomes active and, in selector mode, the first
  // selector button is checked.
  void Start();
  // Changes the active page after the page being left saved its fields without a range
  // error (shown through prompts). False when it kept the page.
  bool SelectPage(int index, mfc::PromptService *prompts);
  // A selector button (1286, 1287, 1288): selects page 0, 1 or 2 and marks only that button
  // (the marks follow the page that is active afterwards).
  bool OnSelectorButton(int id, mfc::PromptService *prompts);
  const ControlStates &Selector() const { return m_selector; }

  // OK. True when the sheet closes (the active page applied); false when a range error or a
  // page's refusal keeps it open. The refusal's text is also kept in LastRefusal.
  bool Ok(mfc::PromptService *prompts);
  const std::string &LastRefusal() const { return m_lastRefusal; }

 private:
  void MarkSelector();
  bool m_selectorMode;
  std::vector<std::unique_ptr<DevicePageModel>> m_pages;
  int m_active = -1;
  ControlStates m_selector{kIdSelectVelk, kIdSelectKolbus, kIdSelectModbus};
  std::string m_lastRefusal;
};

}  // namespace ui::devsheet
