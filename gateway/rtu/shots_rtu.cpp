// The serial gateway's pictures in the screenshot viewer: its main window with a list of
// mapped items (as read from its files, no server running), the Add Items dialog and About.
#include <QDir>
#include <QTemporaryDir>
#include <fstream>

#include "serial_gateway_dlg.h"
#include "ui/widgets/shots.h"

namespace {

// Answers at once, so the message about the server that cannot be reached opens no box that would
// wait for a click.
struct SilentPrompts : mfc::PromptService {
  mfc::PromptAnswer Ask(const mfc::Prompt &) override { return mfc::PromptAnswer::kOk; }
};

// The temporary stream closes at the end of the statement, so the text is on disk before the
// window reads it. Binary mode keeps each "\n" as a single byte on platforms that would otherwise
// write two.
void Put(const QString &path, const char *text) {
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}

}  // namespace

// The folder and the prompts are declared before the window because locals are destroyed in
// reverse order: the window, which holds a pointer to the prompts, goes first.
QUOVIN_SHOT("rtu-window") {
  QTemporaryDir dir;
  Put(dir.filePath("RTUItemInfor.csv"),
      " ItemID , Type , StartAddress \n"
      "Boiler.Drum.Level,Float,300001\nBoiler.Drum.Pressure,Float,300003\n"
      "Boiler.Feed.PumpRun,Boolean,000001\nBoiler.Feed.FlowSetpoint,Long,400001\n"
      "Packing.Line4.Count,DWORD,300005\nPacking.Line4.Recipe,String,400003\n"
      "Packing.Line4.Speed,Short,400003\nPacking.Line4.Alarm,Boolean,100001\n");
  Put(dir.filePath("ComPortInfor.csv"),
      "Port , Type ,Baud , Parity , DataBits ,StopBits\n2,0,19200,2,8,0\n3,1,9600,0,7,1\n"
      "4,0,9600,0,8,0\n5,0,115200,1,8,2\n");
  // AutoImport=1 makes OnInitDialog read the two lists; without it the window would open with
  // empty grids.
  Put(dir.filePath("ComPortConfig.ini"), "[Configure]\nAutoImport=1\nSlave ID=7\nComOpen=0\n");
  SilentPrompts prompts;
  SerialGatewayOptions o;
  o.server = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};  // no server to reach
  // FilePath joins folder and name with nothing between them, so the slash has to be here.
  o.folder = dir.path().toStdString() + "/";
  o.prompts = &prompts;
  o.trayHost = [] { return false; };
  CSerialGatewayDlg w(std::move(o));
  w.OnInitDialog();
  return shots::Save(&w, out, "rtu-window");
}

QUOVIN_SHOT("rtu-add-items") {
  const std::vector<std::string> ids = {"Boiler.Drum.Level",
                                        "Boiler.Drum.Pressure",
                                        "Boiler.Feed.PumpRun",
                                        "Boiler.Feed.FlowSetpoint",
                                        "Packing.Line4.Count",
                                        "Packing.Line4.Recipe",
                                        "Packing.Line4.Speed",
                                        "Packing.Line4.Alarm",
                                        "Sim.AI0",
                                        "Sim.AI1"};
  // The callback does nothing, as no button is pressed and the ticked rows are just for the
  // picture.
  CAddItemsDlg dlg(nullptr, ids, [](const std::vector<std::string> &) {});
  dlg.List().SetChecked(0, true);
  dlg.List().SetChecked(3, true);
  dlg.List().SetChecked(6, true);
  return shots::Save(&dlg, out, "rtu-add-items");
}

QUOVIN_SHOT("rtu-about") {
  CGatewayAboutDlg about("PelgatRTU");
  return shots::Save(&about, out, "rtu-about");
}
