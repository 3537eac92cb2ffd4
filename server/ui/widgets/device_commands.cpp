// The configuration window's device commands (see device_commands.h).
#include "ui/widgets/device_commands.h"

#include <QInputDialog>
#include <memory>

#include "tagdb/document/document.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/model/group.h"
#include "tagdb/polling/device_paths.h"
#include "ui/core/card_settings.h"
#include "ui/core/ids.h"
#include "ui/widgets/card_dialogs.h"
#include "ui/widgets/device_sheet.h"

namespace ui {

using namespace devsheet;

// Carries out the device commands of the window. The handlers share one CommandState through a
// shared_ptr, so the options and the link threads live as long as a handler does, while the
// WindowContext is held by reference and must outlive them. The sheets run through the caller's
// hook when there is one and otherwise in the Qt sheet. A change is made to the document first,
// then announced to the views, then marked as modified.
bool RunQtDeviceSheet(WindowContext &ctx, DeviceSheetModel &model) {
  DeviceSheet sheet(model, ctx.prompts, ctx.window);
  return sheet.exec() == QDialog::Accepted;
}

namespace {

// The card settings of a backplane slot on the application's backplane channel.
void CardSettings(WindowContext &ctx, int model, int slot, bool reset) {
  CIoChannel &channel = DeviceIoChannels().Backplane();
  // Model 5462 is the one that gets the output editor; any other number falls through to the input
  // editor, so a further output model needs its own case here.
  if (model == 5462)
    EditAnalogOutputSettings(channel, slot, reset, QtAnalogOutputRunner(ctx.prompts, ctx.window));
  else
    EditAnalogInputSettings(channel, slot, reset, QtAnalogInputRunner(ctx.prompts, ctx.window));
}

// False without a document as well, so the update handlers that test this first do not reach a
// null doc.
bool MonitorOff(const WindowContext &ctx) { return ctx.doc && ctx.doc->m_monitorOn.load() == 0; }

// The current node when it is a device with a page.
ODevice *CurrentDevice(const WindowContext &ctx) {
  if (!ctx.doc || !ctx.doc->m_pSelection) return nullptr;
  // Gives null for a plain group, which leaves Properties disabled on it.
  auto *dev = dynamic_cast<ODevice *>(ctx.doc->m_pSelection);
  if (!dev) return nullptr;
  const DeviceKind k = dev->m_pParams->m_kind;
  // These kinds must match the cases in OpenDeviceProperties. A kind added only there stays
  // disabled in the menu; one added only here enables a command that does nothing.
  return k == DeviceKindModbus || k == DeviceKindIoModule || k == DeviceKindRemoteStation ||
                 k == DeviceKindFieldbus
             ? dev
             : nullptr;
}

struct CommandState {
  CommandState(WindowContext &c, DeviceCommandOptions o) : ctx(c), options(std::move(o)) {}
  WindowContext &ctx;
  DeviceCommandOptions options;
  LinkConnector links;  // joined when the handlers go
};

}  // namespace

bool OpenDeviceProperties(WindowContext &ctx, ODevice *device,
                          const std::function<bool(DeviceSheetModel &)> &runSheet) {
  // The Properties handler passes on CurrentDevice unchecked, so a null device has to be accepted
  // here.
  if (!device || !ctx.doc) return false;
  CDoc &doc = *ctx.doc;
  DeviceSheetModel sheet(false);
  switch (device->m_pParams->m_kind) {
    case DeviceKindModbus:
      sheet.AddPage(std::make_unique<ModbusPageModel>(*device, doc));
      break;
    case DeviceKindIoModule:
    case DeviceKindRemoteStation:
      // Card settings opened from this page pass reset as false, whereas New Device passes true.
      sheet.AddPage(std::make_unique<VelkPageModel>(
          *device, doc, [&ctx](int model, int slot) { CardSettings(ctx, model, slot, false); }));
      break;
    case DeviceKindFieldbus:
      sheet.AddPage(std::make_unique<KolbusPageModel>(*device, doc));
      break;
    default:
      return false;
  }
  const bool ok = runSheet ? runSheet(sheet) : RunQtDeviceSheet(ctx, sheet);
  if (!ok) return false;
  // Sent after each OK, whether or not the name itself changed. Cancel has returned above and
  // leaves the views and the modified flag alone.
  doc.UpdateAllViews(kHintNodeRenamed, device);
  doc.SetModifiedFlag();
  return true;
}

void RegisterDeviceCommands(mfc::CommandTarget &target, WindowContext &ctx,
                            DeviceCommandOptions options) {
  auto state = std::make_shared<CommandState>(ctx, std::move(options));
  target.OnCommand(
      ids::kAddDevice,
      [state] {
        WindowContext &c = state->ctx;
        NewDeviceHooks hooks;
        // Captures the shared state, not a copy of the options, and looks at the runner only when
        // the sheet is about to run.
        hooks.runSheet = [state](DeviceSheetModel &m) {
          return state->options.runSheet ? state->options.runSheet(m)
                                         : RunQtDeviceSheet(state->ctx, m);
        };
        hooks.resetCardSettings = [&c](int model, int slot) { CardSettings(c, model, slot, true); };
        hooks.connectLink = [state](ODevice *d) { state->links.Start(d); };
        RunNewDevice(*c.doc, hooks);
      },
      [state](mfc::CCmdUI &ui) { ui.Enable(MonitorOff(state->ctx)); });
  target.OnCommand(
      ids::kAddGroup,
      [state] {
        WindowContext &c = state->ctx;
        OTagGroup *parent = c.doc->m_pSelection;
        if (!parent) return;
        std::string name = "Group";
        // Set on both paths: by the hook's answer, or by getText through the pointer. A cancelled
        // getText returns an empty string, but that name is dropped by the test of ok below.
        bool ok;
        if (state->options.groupNameDialog) {
          ok = state->options.groupNameDialog(name);
        } else {
          QString text =
              QInputDialog::getText(c.window, "New Group", "Group Name", QLineEdit::Normal,
                                    QString::fromStdString(name), &ok);
          name = text.toStdString();
        }
        if (!ok) return;
        // Created only after OK, so a cancelled dialog leaves nothing to free. The name is set
        // before the insert, which puts the group in its sorted place, and the views are told once
        // it is there.
        auto *group = new OTagGroup;
        group->m_name = name;
        InsertGroupSorted(*parent, group);
        c.doc->UpdateAllViews(kHintNodeAdded, group);
        c.doc->SetModifiedFlag();
      },
      [state](mfc::CCmdUI &ui) {
        ui.Enable(MonitorOff(state->ctx) && state->ctx.doc->m_pSelection != nullptr);
      });
  target.OnCommand(
      ids::kEditProperties,
      [state] {
        OpenDeviceProperties(state->ctx, CurrentDevice(state->ctx), state->options.runSheet);
      },
      [state](mfc::CCmdUI &ui) {
        ui.Enable(MonitorOff(state->ctx) && CurrentDevice(state->ctx) != nullptr);
      });
}

}  // namespace ui
