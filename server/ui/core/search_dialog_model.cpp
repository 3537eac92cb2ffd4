/*
 * Turns the dialog's control values into search parameters and runs one search on a thread.
 * DoDataExchange fills the model's fields, Params converts them, and SearchWorker::Start hands
 * them to a SearchEngine. The worker and its owner share one atomic flag, which the engine polls
 * to know whether to go on. A worker has to be joined before it can start again, and a
 * process-wide count tracks workers between those two points.
 */
#include "ui/core/search_dialog_model.h"

#include <string>

#include "tagdb/document/document.h"
#include "tagdb/polling/polling.h"

namespace ui {

using namespace search_ids;

void InitSearchControls(mfc::DialogControls &c) {
  for (int k = 0; k < kSearchBaudCount; ++k) c.SetInt(kBaud[k], k == kSearchBackplaneBaudCode);
  c.SetInt(kComPort, 0);
  c.SetInt(kChecksumDisabled, 1);
  c.SetInt(kChecksumEnabled, 1);
  c.SetText(kStart, "0");
  c.SetText(kEnd, "255");
  c.SetText(kTimeout, "300");
  c.SetInt(kClearModules, 0);
  c.SetInt(kEthernet, 0);
  c.SetText(kStatus, "");
}

void SelectAllBauds(mfc::DialogControls &c) {
  // Stops at code 7: the boxes of codes 8 to 10 (230400 and up) keep their state.
  for (int k = 0; k <= kSearchBackplaneBaudCode; ++k) c.SetInt(kBaud[k], 1);
}

void ClearAllBauds(mfc::DialogControls &c) {
  for (int k = 0; k < kSearchBaudCount; ++k) c.SetInt(kBaud[k], 0);
}

// Each range check follows its own transfer, because it tests the value just read.
void SearchDialogModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Check(dx, kEthernet, m_ethernet);
  mfc::DDX_Index(dx, kComPort, m_comIndex);
  mfc::DDV_MinMaxInt(dx, kComPort, m_comIndex, 0, kSearchComPorts - 1);
  mfc::DDX_Text(dx, kStart, m_first);
  mfc::DDV_MinMaxInt(dx, kStart, m_first, 0, 255);
  mfc::DDX_Text(dx, kEnd, m_last);
  mfc::DDV_MinMaxInt(dx, kEnd, m_last, 0, 255);
  mfc::DDX_Text(dx, kTimeout, m_timeout);
  mfc::DDV_MinMaxInt(dx, kTimeout, m_timeout, 0, 0xFFFF);
  for (int k = 0; k < kSearchBaudCount; ++k) mfc::DDX_Check(dx, kBaud[k], m_baud[k]);
  mfc::DDX_Check(dx, kChecksumDisabled, m_checksum[0]);
  mfc::DDX_Check(dx, kChecksumEnabled, m_checksum[1]);
  mfc::DDX_Check(dx, kClearModules, m_clearModules);
}

SearchParams SearchDialogModel::Params() const {
  SearchParams p;
  p.ethernet = m_ethernet != 0;
  // Index 0 gives COM 1, which makes the engine scan the backplane instead of a serial line.
  p.comPort = m_comIndex + 1;
  p.firstAddress = m_first;
  p.lastAddress = m_last;
  if (p.lastAddress < p.firstAddress) std::swap(p.firstAddress, p.lastAddress);
  p.timeoutMs = m_timeout;
  // A chosen entry holds its own index, so -1 is the only value that means "not chosen".
  p.checksums = {m_checksum[0] ? 0 : -1, m_checksum[1] ? 1 : -1};
  for (int k = 0; k < kSearchBaudCount; ++k) p.bauds[k] = m_baud[k] ? int(SearchBaudRate(k)) : -1;
  return p;
}

SearchButtons SearchButtonsFor(bool searching) {
  if (searching) return {false, false, true};
  return {true, true, false};
}

bool SearchCommandEnabled(const CDoc &doc) {
  return doc.m_monitorOn.load() == 0 && __atomic_load_n(&g_scanRunCount, __ATOMIC_ACQUIRE) <= 0 &&
         __atomic_load_n(&g_opcGroupCount, __ATOMIC_ACQUIRE) <= 0;
}

bool ClearModulesBeforeSearch(CDoc &doc, const std::function<bool()> &saveModified) {
  // Without a saveModified function nothing is asked and the document is cleared at once.
  if (doc.IsModified() && saveModified && !saveModified()) return false;
  doc.OnNewDocument();
  return true;
}

// ---- the worker

namespace {
std::atomic<int> g_busyWorkers{0};  // [atomic] workers started and not yet joined
}  // namespace

bool SearchWorker::AnyBusy() { return g_busyWorkers.load() > 0; }

SearchWorker::~SearchWorker() {
  RequestStop();
  Join();
}

bool SearchWorker::Start(const SearchParams &params, SearchEngine::Services services,
                         std::function<void(SearchEnd)> done) {
  // A finished but unjoined thread is still joinable, so Start refuses until Join has run.
  if (m_thread.joinable()) return false;
  // Set before the thread exists; set later, the engine could read false at its first check and
  // end at once.
  m_running.store(true);
  try {
    // The thread uses this object's flag, so the object must outlive it; the destructor joins for
    // that reason. done runs on this thread and must not call Join, since a thread cannot join
    // itself.
    m_thread = std::thread([this, params, services = std::move(services), done = std::move(done)] {
      SearchEngine engine(params, services, m_running);
      SearchEnd end = engine.Run();
      if (done) done(std::move(end));
    });
  } catch (const std::system_error &) {
    m_running.store(false);
    return false;
  }
  g_busyWorkers.fetch_add(1);
  return true;
}

void SearchWorker::Join() {
  if (!m_thread.joinable()) return;
  m_thread.join();
  g_busyWorkers.fetch_sub(1);
}

}  // namespace ui
