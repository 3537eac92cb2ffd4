// Start-up and shut-down decisions (see ui/core/startup.h).
#include "ui/core/startup.h"

namespace ui {

namespace {
// Decides how a start and an exit proceed, without starting, opening or writing anything itself.
// The settings check comes first, because DecideStartup reads two of the flags that
// ResetSettingsUnlessValid may have put back. ChooseDocument records where its file came from, and
// OnDocumentOpenFailed needs that record to pick the next step. Nothing is kept between calls.
constexpr const char *kVendor = "MORVAX Co.,LTD";
constexpr const char *kVersion = "3.10";
}  // namespace

bool SettingsPass(const CAppSettings &s) {
  return (s.m_dialogOpenFlag == 1 || s.m_dialogOpenFlag == 2) &&
         (s.m_systemTrayFlag == 1 || s.m_systemTrayFlag == 2) && s.m_multiTagFlag == 255 &&
         s.m_counterF == 1 && s.m_counterO == 1 && s.m_counterT == 1 && s.m_counterS == 1 &&
         s.m_vendor == kVendor && s.m_version == kVersion;
}

bool ResetSettingsUnlessValid(CAppSettings &s) {
  // One bad value resets the whole group: a tray flag of 3 also puts a dialog flag of 2 back to 1.
  if (SettingsPass(s)) return false;
  s.m_dialogOpenFlag = 1;
  s.m_systemTrayFlag = 1;
  s.m_multiTagFlag = 255;
  s.m_counterF = s.m_counterO = s.m_counterT = s.m_counterS = 1;
  s.m_vendor = kVendor;
  s.m_version = kVersion;
  return true;
}

StartupPlan DecideStartup(RegistrationWord word, const CommandLineInfo &cmd,
                          const CAppSettings &settings) {
  StartupPlan plan;
  // A registration word wins over COM start-up, so startedByCom stays false in both early returns.
  if (word == RegistrationWord::kRegister) {
    plan.action = StartupAction::kRegister;
    return plan;
  }
  if (word == RegistrationWord::kUnregister) {
    plan.action = StartupAction::kUnregister;
    return plan;
  }
  plan.startedByCom = cmd.StartedByCom();
  plan.runFileChooser = plan.startedByCom && settings.m_dialogOpenFlag == 2;
  if (plan.startedByCom)
    plan.window =
        settings.m_systemTrayFlag == 1 ? WindowMode::kHiddenWithTrayIcon : WindowMode::kHidden;
  return plan;
}

DocumentChoice ChooseDocument(const CommandLineInfo &cmd, const std::string &recentFile1,
                              const std::function<bool(const std::string &)> &fileExists) {
  DocumentChoice c;
  if (!cmd.fileName.empty()) {
    c.open = true;
    c.file = cmd.fileName;
    return c;
  }
  // Calling an empty std::function throws, so without a fileExists the recent file is passed over.
  if (!recentFile1.empty() && fileExists && fileExists(recentFile1)) {
    c.open = true;
    c.file = recentFile1;
    c.fromRecentList = true;
  }
  return c;
}

OpenFailureStep OnDocumentOpenFailed(const DocumentChoice &choice) {
  return choice.fromRecentList ? OpenFailureStep::kNewDocument : OpenFailureStep::kEndStartup;
}

int RegistrationExitStatus(bool succeeded) { return succeeded ? 0 : 1; }

ShutdownWrites PlanShutdownWrites(bool unregisterRan) {
  if (unregisterRan) return ShutdownWrites{false, false, false};
  return ShutdownWrites{};
}

}  // namespace ui
