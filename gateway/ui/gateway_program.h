// The life of a gateway program, shared by both: one copy per user (a second ends at once),
// the COM runtime in the multithreaded apartment, "FilePatch" written at each start, the
// window made on the files' folder (beside the program, or the user's data folder when the
// program's folder cannot take them), and SIGTERM and SIGINT ending the program through the
// window's exit sequence, as its close box does (so the files are written).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <csignal>
#include <memory>
#include <string>

#include "com/objbase.h"
#include "mfcqt/seams.h"
#include "opc/opcda.h"
#include "ui/gateway_files.h"
#include "win32/progdir.h"

namespace gatewayprogram {

inline int g_signalPipe[2] = {-1, -1};

inline void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
}

}  // namespace gatewayprogram

// Runs the program whose window is Dlg (a QDialog made from its options, with OnInitDialog
// and OnCancel); options.folder is filled in here. The program's exit status.
template <class Dlg, class Options>
int RunGatewayProgram(int argc, char **argv, const char *caption, const char *program,
                      Options options) {
  using namespace gatewayprogram;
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
  if (!instance.Acquire(caption)) return 0;  // another copy runs: end silently
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 0;
  opc::RegisterOpcMarshalers();
  WriteFilePatch(program, GetProgramPath());

  int rc = 0;
  {
    options.folder = GatewayFileFolder(GetProgramFolder(), program);
    Dlg dlg(std::move(options));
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
