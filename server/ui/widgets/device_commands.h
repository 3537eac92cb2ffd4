// The configuration window's device commands: New Device, New Group and the Properties of the
// current device, registered on a command target. They act on the document's current node
// (ctx.doc->m_pSelection) and are disabled while the Monitor runs.
//
//   ui::RegisterDeviceCommands(documentTarget, ctx);               // the Qt dialogs
//   ui::RegisterDeviceCommands(documentTarget, ctx, options);      // with the wiring's hooks
//
// The command set keeps the threads that connect new remote stations' links; they are joined
// when the target's handlers are destroyed (with the target, or when the ids are mapped again).
#pragma once
#include <functional>
#include <string>

#include "mfc/command.h"
#include "ui/core/device_new.h"
#include "ui/widgets/window_context.h"

class ODevice;

namespace ui {

struct DeviceCommandOptions {
  // The group name dialog of New Group: edits name and answers true on OK. Empty: a plain
  // text input titled "New Group".
  std::function<bool(std::string &name)> groupNameDialog;
  // Shows a sheet modally; true on OK. Empty: the Qt sheet (widgets/device_sheet.h).
  std::function<bool(devsheet::DeviceSheetModel &)> runSheet;
};

// Maps ids::kAddDevice, ids::kAddGroup and ids::kEditProperties on target.
void RegisterDeviceCommands(mfc::CommandTarget &target, WindowContext &ctx,
                            DeviceCommandOptions options = {});

// The Properties of one device (the tree view's double click): the page of its kind (0
// Modbus, 1 and 3 serial-module, 5 fieldbus). On OK the views get kHintNodeRenamed and the
// document is marked modified. False when the device has no page or the user cancelled.
bool OpenDeviceProperties(WindowContext &ctx, ODevice *device,
                          const std::function<bool(devsheet::DeviceSheetModel &)> &runSheet = {});

// Runs a sheet model in the Qt sheet, modally, parented to the window.
bool RunQtDeviceSheet(WindowContext &ctx, devsheet::DeviceSheetModel &model);

}  // namespace ui
