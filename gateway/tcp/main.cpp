// PelgatTCP: the OPC-to-Modbus TCP gateway. One copy per user runs; it serves the items of the
// OPC server to Modbus TCP masters. Its files live beside the program, or in the user's data
// folder when the program's folder cannot take them. SIGTERM and SIGINT end it as its close
// box does (the item list is written).
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "com/objbase.h"
#include "mfcqt/seams.h"
#include "opc/opcda.h"
#include "tcp/tcp_gateway_dlg.h"
#include "ui/gateway_files.h"
#include "win32/progdir.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  mfcqt::ConfigureApplication(app);
  // From here on SIGTERM and SIGINT end the program through its exit sequence.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  CSingleInstance instance;
  if (!instance.Acquire(kTcpGatewayCaption)) return 0;  // another copy runs: end silently
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 0;
  opc::RegisterOpcMarshalers();
  WriteFilePatch(kTcpGatewayProgram, GetProgramPath());

  int rc = 0;
  {
    TcpGatewayOptions options;
    options.folder = GatewayFileFolder(GetProgramFolder(), kTcpGatewayProgram);
    CTcpGatewayDlg dlg(std::move(options));
    QObject::connect(&dlg, &QDialog::finished, &app, &QApplication::quit);

    // A signal that came before the window was there is still in the pipe.
    std::unique_ptr<QSocketNotifier> notifier;
    if (g_signalPipe[0] >= 0) {
      notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, &dlg, [&dlg] {
        char buf[16];
        while (read(g_signalPipe[0], buf, sizeof buf) > 0) {}
        dlg.OnCancel();
      });
    }

    dlg.show();
    dlg.OnInitDialog();
    rc = app.exec();
    notifier.reset();
  }
  CoUninitialize();
  return rc;
}
