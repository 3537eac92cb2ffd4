// The analog card settings of a backplane slot: the input ranges of the analog input card's
// 8 channels and the output types and initial values of the analog output card's 4 channels.
//
// A dialog edits a copy of the slot's settings; OK writes the copy into the I/O channel's slot
// tables and the slot's section of Q5KConfig.ini and makes the channel set the card up again
// at its next use. Cancel changes nothing. The channel's lock is held only while its tables
// are read or written, never while a dialog is open. Toolkit-free: a runner shows the dialog
// (the Qt one in widgets/card_dialogs.h, a scripted one in tests).
#pragma once
#include <functional>

#include "mfc/ddx.h"

class CIoChannel;

namespace ui::devsheet {

inline constexpr const char *kAnalogInputCaption = "Setting Q-5493HW";
inline constexpr const char *kAnalogOutputCaption = "Setting Q-5462W";

class AnalogInputSettingModel final : public mfc::CDialogModel {
 public:
  // The range code (0-4) of channels 0 to 7, exchanged with the channel's list.
  int ranges[8] = {};
  void DoDataExchange(mfc::CDataExchange &dx) override;
};

class AnalogOutputSettingModel final : public mfc::CDialogModel {
 public:
  int types[4] = {};  // 0 voltage, 1 current
  double initialValues[4] = {};
  // Each channel's type, then its initial value: -10 to 10 for voltage, 0 to 20 for current.
  void DoDataExchange(mfc::CDataExchange &dx) override;
};

// Shows the dialog modally on the model; true when the user confirmed it (the runner has
// saved the controls into the model without error).
using AnalogInputRunner = std::function<bool(AnalogInputSettingModel &)>;
using AnalogOutputRunner = std::function<bool(AnalogOutputSettingModel &)>;

// The settings of the card in slot (1 to 7) of channel, which is the backplane's channel.
// reset: the dialog starts from zero; else from the slot's section of the file (loaded into
// the channel's tables). False when the slot is outside 1 to 7 (nothing shown) or the user
// cancelled.
bool EditAnalogInputSettings(CIoChannel &channel, int slot, bool reset,
                             const AnalogInputRunner &run);
bool EditAnalogOutputSettings(CIoChannel &channel, int slot, bool reset,
                              const AnalogOutputRunner &run);

}  // namespace ui::devsheet
