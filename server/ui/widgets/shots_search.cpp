// Pictures of the Search Modules dialog: as it opens (search-modules.png), during a search of
// COM 3 over a bus of demonstration modules (search-modules-running.png) and after the search
// was stopped there (search-modules-stopped.png).
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "tagdb/document/document.h"
#include "ui/widgets/search_dialog.h"
#include "ui/widgets/shots.h"

namespace {

// Modules at a few addresses; the probe of address `holdAt` waits until released.
class DemoBus final : public ui::ISearchPort {
 public:
  explicit DemoBus(int holdAt) : m_holdAt(holdAt) {}
  WORD EnsureOpen(int, DWORD) override { return 0; }
  void Close() override {}
  int IsLocalModuleSlot(int, char *name) override {
    name[0] = '\0';
    return 0;
  }
  void RouteToSlot(int) override {}
  WORD ReadModuleName(ModuleQueryBlock &b, char *name) override {
    const int a = b.words[9];
    // Announces the hold through m_held, then waits. wait_for gives up the mutex while waiting, so
    // Held and Release can take it from the window thread. m_released stays set, so later probes
    // of this address pass at once, and the 20 second limit ends the wait if nobody releases it.
    if (a == m_holdAt && b.words[13] == 0) {
      std::unique_lock<std::mutex> g(m_lock);
      m_held = true;
      m_cv.notify_all();
      m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_released; });
    }
    static const std::map<int, const char *> modules = {{3, "4050"}, {7, "4017"}, {12, "4060"}};
    auto it = modules.find(a);
    // An address without a demonstration module, or a query with words[13] set, gets an error code
    // and leaves name untouched.
    if (it == modules.end() || b.words[13] != 0) return 5;
    std::snprintf(name, HALIO_NAME_SIZE, "%s", it->second);
    return 0;
  }
  int LookupModuleIoCounts(WORD *counts, const char *, const std::string &) override {
    for (int i = 0; i < 6; ++i) counts[i] = 0;
    counts[0] = counts[1] = 8;
    return 1;
  }
  WORD ReadExpansionInfo(ModuleQueryBlock &, BYTE *) override { return 12; }
  WORD ReadSlotModuleName(ModuleQueryBlock &, char *) override { return 12; }

  bool Held() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_held;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_lock);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  const int m_holdAt;
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_held = false, m_released = false;
};

}  // namespace

QUOVIN_SHOT("search-modules") {
  CDoc doc;
  doc.OnNewDocument();
  ui::WindowContext ctx;
  ctx.doc = &doc;
  DemoBus *bus = nullptr;
  ui::SearchServices services;
  services.portFor = [&bus](int) {
    // Address 15 lies beyond the demonstration modules at 3, 7 and 12 but inside the range 1 to 32
    // searched below. The dialog owns the port; bus only observes it and must not be used once
    // OnStop has returned, because Finish destroys the port.
    auto port = std::make_unique<DemoBus>(15);
    bus = port.get();
    return port;
  };
  ui::SearchModulesDialog dialog(ctx, services);
  dialog.move(0, 0);
  bool ok = shots::Save(&dialog, out, "search-modules");

  using namespace ui::search_ids;
  // The value is the list index, so 2 selects COM 3.
  dialog.Controls().SetInt(kComPort, 2);
  dialog.Controls().SetText(kStart, "1");
  dialog.Controls().SetText(kEnd, "32");
  dialog.Controls().SetInt(kBaud[3], 1);
  dialog.Controls().SetInt(kChecksumEnabled, 0);
  dialog.OnSearch();
  // Processing events here delivers the worker's queued progress and devices before the picture is
  // taken. The round limit keeps a search that never reaches the held address from hanging the
  // viewer.
  for (int i = 0; i < 2000 && !(bus && bus->Held()); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ok = shots::Save(&dialog, out, "search-modules-running") && ok;

  // OnStop does not return until the worker ends, and the worker is held in a probe, so the
  // release is scheduled beforehand. The timer fires inside OnStop's event loop, after the stop
  // was requested.
  QTimer::singleShot(0, &dialog, [&bus] {
    if (bus) bus->Release();
  });
  dialog.OnStop();
  ok = shots::Save(&dialog, out, "search-modules-stopped") && ok;
  dialog.OnExit();
  return ok;
}
