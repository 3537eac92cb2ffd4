// The analog card settings of a backplane slot (see card_settings.h).
#include "ui/core/card_settings.h"

#include "tagdb/iochannel/iochannel.h"
#include "ui/core/device_lists.h"

namespace ui::devsheet {

void AnalogInputSettingModel::DoDataExchange(mfc::CDataExchange &dx) {
  for (int k = 0; k < 8; ++k) mfc::DDX_Index(dx, kAiRangeListIds[k], ranges[k]);
}

void AnalogOutputSettingModel::DoDataExchange(mfc::CDataExchange &dx) {
  for (int k = 0; k < 4; ++k) {
    mfc::DDX_Index(dx, kAoTypeListIds[k], types[k]);
    mfc::DDX_Text(dx, kAoValueEditIds[k], initialValues[k]);
    // The type was exchanged two steps earlier, so on saving, the limits follow the type just
    // picked: 15 passes for type 1 and is refused for the others.
    if (types[k] == 1)
      mfc::DDV_MinMaxDouble(dx, kAoValueEditIds[k], initialValues[k], 0.0, 20.0);
    else
      mfc::DDV_MinMaxDouble(dx, kAoValueEditIds[k], initialValues[k], -10.0, 10.0);
  }
}

namespace {
bool CardSlot(int slot) { return slot >= 1 && slot <= 7; }
}  // namespace

bool EditAnalogInputSettings(CIoChannel &channel, int slot, bool reset,
                             const AnalogInputRunner &run) {
  // Slot indexes the channel's tables below, so it is checked before any access; an empty runner
  // counts as a cancel.
  if (!CardSlot(slot) || !run) return false;
  AnalogInputSettingModel model;
  if (!reset) {
    // The load must precede the copy, which reads the tables it fills. With reset both are skipped
    // and the model keeps its zeros.
    channel.LoadSlotConfig(kAnalogInputModel, slot);
    CLockGuard lock(channel.m_lock);
    for (int k = 0; k < 8; ++k) model.ranges[k] = channel.m_slots.m_aiRange[slot][k];
  }
  if (!run(model)) return false;
  {
    CLockGuard lock(channel.m_lock);
    // A code outside 0 to 4, such as -1 for a list without a selection, is stored as 0.
    for (int k = 0; k < 8; ++k)
      channel.m_slots.m_aiRange[slot][k] =
          model.ranges[k] >= 0 && model.ranges[k] <= 4 ? model.ranges[k] : 0;
  }
  // The tables are updated and the lock released before the slot is written to the file.
  channel.WriteSlotConfig("5493H", slot);
  channel.ClearSlotConfigured(slot);
  return true;
}

bool EditAnalogOutputSettings(CIoChannel &channel, int slot, bool reset,
                              const AnalogOutputRunner &run) {
  if (!CardSlot(slot) || !run) return false;
  AnalogOutputSettingModel model;
  if (!reset) {
    channel.LoadSlotConfig(kAnalogOutputModel, slot);
    CLockGuard lock(channel.m_lock);
    for (int k = 0; k < 4; ++k) {
      model.types[k] = channel.m_slots.m_aoType[slot][k];
      model.initialValues[k] = channel.m_slots.m_aoValue[slot][k];
    }
  }
  if (!run(model)) return false;
  {
    CLockGuard lock(channel.m_lock);
    for (int k = 0; k < 4; ++k) {
      // Any type other than 1 is stored as 0, matching the dialog's check, which applies the
      // voltage limits to every type but 1.
      channel.m_slots.m_aoType[slot][k] = model.types[k] == 1 ? 1 : 0;
      channel.m_slots.m_aoValue[slot][k] = float(model.initialValues[k]);
    }
  }
  channel.WriteSlotConfig("5462", slot);
  // Comes last, so the new values are already in the tables when the card is marked for another
  // setup.
  channel.ClearSlotConfigured(slot);
  return true;
}

}  // namespace ui::devsheet
