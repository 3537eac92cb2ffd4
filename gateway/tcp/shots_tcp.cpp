// The TCP gateway window for the screenshot viewer: as it opens from its files with the
// items of its list, before a connection.
#include <QDir>
#include <QTemporaryDir>
#include <fstream>

#include "tcp/tcp_gateway_dlg.h"
#include "ui/widgets/shots.h"

namespace {

struct SilentPrompts : mfc::PromptService {
  mfc::PromptAnswer Ask(const mfc::Prompt &) override { return mfc::PromptAnswer::kOk; }
};

// A class id no server offers, so the window stays disconnected.
constexpr CLSID kNoServer = {0x0BADC0DE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

QUOVIN_SHOT("gateway_tcp") {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  std::ofstream(folder + "/Config.ini") << "[Configure]\nAutoImport=1\nUpdaterate=300\nPort=502\n";
  std::ofstream(folder + "/TCPItemInfor.csv")
      << " ItemID , Type , StartAddress \nLine1.Tank.Level,Double,300001,\n"
         "Line1.Tank.Temperature,Float,300005,\nLine1.Pump.Speed,Short,400001,\n"
         "Line1.Pump.Hours,DWORD,400002,\nLine1.Pump.Run,Boolean,000001,\n"
         "Line1.Alarm.High,Boolean,100001,\n";
  SilentPrompts prompts;
  TcpGatewayOptions o;
  o.server = kNoServer;
  o.folder = folder;
  o.prompts = &prompts;
  o.trayHost = [] { return false; };
  CTcpGatewayDlg dlg(o);
  dlg.OnInitDialog();
  return shots::Save(&dlg, out, "gateway_tcp");
}
