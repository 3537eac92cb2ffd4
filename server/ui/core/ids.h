// Command ids of the configuration window, and its fixed resource numbers.
#pragma once

namespace ui::ids {

// Commands of the class library's standard set.
constexpr unsigned kFileNew = 57600;
constexpr unsigned kFileOpen = 57601;
constexpr unsigned kFileSave = 57603;
constexpr unsigned kFileSaveAs = 57604;
constexpr unsigned kFilePrintSetup = 57606;
constexpr unsigned kFilePrint = 57607;
constexpr unsigned kFilePrintPreview = 57609;
constexpr unsigned kFileSendMail = 57612;
constexpr unsigned kFileMruFirst = 57616;  // 16 entries: 57616 to 57631
// Inclusive upper bound: an id in this range stands for entry id - kFileMruFirst, 0 to 15, so no
// other command may take a number in between.
constexpr unsigned kFileMruLast = 57631;
constexpr unsigned kEditCopy = 57634;
constexpr unsigned kEditCut = 57635;
constexpr unsigned kEditPaste = 57637;
constexpr unsigned kEditUndo = 57643;
constexpr unsigned kAppAbout = 57664;
constexpr unsigned kAppExit = 57665;
constexpr unsigned kNextPane = 57680;
constexpr unsigned kPrevPane = 57681;
// In MFC this number is also the id of the tool bar window itself, and 59393 that of the status
// bar, so keep both values.
constexpr unsigned kViewToolbar = 59392;
constexpr unsigned kViewStatusBar = 59393;

// The program's own commands.
constexpr unsigned kViewMonitor = 32771;
// The numbers in this group have gaps (32774 is followed by 32777), so compare ids one by one and
// do not test for a range.
constexpr unsigned kAddDevice = 32772;
constexpr unsigned kAddGroup = 32773;
constexpr unsigned kAddTag = 32774;
constexpr unsigned kEditProperties = 32777;
constexpr unsigned kIndicatorNodeInfo = 32783;
constexpr unsigned kEditDelete = 32785;
constexpr unsigned kAddSearchModules = 32793;
constexpr unsigned kAddGenerateTags = 32795;
constexpr unsigned kHelpUsersManual = 32811;
constexpr unsigned kHelpWebSite = 32812;
constexpr unsigned kHelpOpcOverview = 32822;
constexpr unsigned kHelpDaAutomation = 32825;
constexpr unsigned kHelpDaCustom = 32826;
constexpr unsigned kHelpOpcCommon = 32827;
constexpr unsigned kEditExpandAll = 32828;
constexpr unsigned kEditShrinkAll = 32830;
constexpr unsigned kOptionsInitialStatus = 32838;
constexpr unsigned kAddMultiTags = 32840;

// Timers and notification-area icon.
constexpr unsigned kAutoExitTimer = 1025;
// AutoExitDue judges each tick by itself, so a state that comes and goes between two ticks goes
// unnoticed.
constexpr int kAutoExitPeriodMs = 1000;
constexpr unsigned kTrayIconId = 105;

}  // namespace ui::ids
