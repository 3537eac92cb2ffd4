// The Search Modules dialog without its widgets: control ids, the starting state of the
// controls, the baud-rate buttons, the exchange that reads and validates the search
// parameters, which buttons a state enables, when the command is enabled, and the worker that
// runs one search.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "mfc/ddx.h"
#include "ui/core/search_engine.h"

class CDoc;

namespace ui {

namespace search_ids {
constexpr int kSearch = 1;  // the dialog's OK
constexpr int kExit = 2;    // the dialog's Cancel
constexpr int kComPort = 1001;
constexpr int kStop = 1005;
constexpr int kTimeout = 1012;
constexpr int kEnd = 1064;
constexpr int kClearModules = 1132;
constexpr int kSelectAll = 1138;
constexpr int kClearAll = 1139;
constexpr int kStart = 1140;
constexpr int kStatus = 1146;
constexpr int kProgress = 1147;
constexpr int kEthernet = 1285;
constexpr int kChecksumDisabled = 1131;
constexpr int kChecksumEnabled = 1143;
// The baud check boxes, by baud code.
constexpr int kBaud[kSearchBaudCount] = {1130, 1142, 1002, 1133, 1134, 1135,
                                         1136, 1137, 1141, 1144, 1145};
}  // namespace search_ids

constexpr const char *kSearchCaption = "Search Modules";
constexpr int kSearchComPorts = 255;  // the COM list holds "1" to "255"

// The controls as the dialog opens: COM 1, addresses 0 to 255, time-out 300, 115200 and both
// checksum modes checked.
void InitSearchControls(mfc::DialogControls &c);
// "Select All" checks 1200 to 115200; "Clear All" clears all eleven baud boxes.
void SelectAllBauds(mfc::DialogControls &c);
void ClearAllBauds(mfc::DialogControls &c);

// The dialog's fields and their exchange: the COM list's index (COM port = index + 1), the
// addresses (0 to 255; swapped when the last is below the first), the time-out (0 to 65535
// ms), the boxes.
class SearchDialogModel final : public mfc::CDialogModel {
 public:
  void DoDataExchange(mfc::CDataExchange &dx) override;
  // The parameters of the fields (after a successful exchange).
  SearchParams Params() const;
  bool ClearModules() const { return m_clearModules != 0; }

  int m_comIndex = 0;
  int m_first = 0, m_last = 255, m_timeout = 300;
  int m_baud[kSearchBaudCount] = {};
  int m_checksum[2] = {};
  int m_clearModules = 0;
  int m_ethernet = 0;
};

// Which buttons are enabled: idle (Search, Exit) or searching (Stop only).
struct SearchButtons {
  bool search, exit, stop;
};
SearchButtons SearchButtonsFor(bool searching);

// The Search Modules command is enabled while the Monitor is off and polling does not run
// (no OPC group is attached): the search reconfigures and closes the port polling would use.
bool SearchCommandEnabled(const CDoc &doc);

// "Clear Modules": offers to save unsaved work first (saveModified false: the user cancelled,
// and nothing is cleared or searched), then runs New, which refuses with its message while
// OPC clients are connected (the search then adds to the tree as it is). False only when the
// user cancelled.
bool ClearModulesBeforeSearch(CDoc &doc, const std::function<bool()> &saveModified);

// One search on a worker thread of its own. Window thread: Start, RequestStop, Join.
class SearchWorker {
 public:
  SearchWorker() = default;
  ~SearchWorker();  // requests a stop and joins a worker that is still there
  SearchWorker(const SearchWorker &) = delete;
  SearchWorker &operator=(const SearchWorker &) = delete;

  // Runs the engine on a new thread; done(end) is the worker's last call, on the worker.
  // False when a worker is still there or no thread could be started.
  bool Start(const SearchParams &params, SearchEngine::Services services,
             std::function<void(SearchEnd)> done);
  // Lets the probe under way finish and ends the search there.
  void RequestStop() { m_running.store(false); }
  // The search may go on (cleared by RequestStop).
  bool Running() const { return m_running.load(); }
  // True from Start until Join.
  bool Busy() const { return m_thread.joinable(); }
  // Joins the worker; call it once done has been delivered, so it does not wait.
  void Join();
  // Some search of the process is running (the auto-exit of a start by COM waits for it).
  static bool AnyBusy();

 private:
  std::atomic<bool> m_running{false};  // [atomic] read by the worker, cleared by the window
  std::thread m_thread;                // [window]
};

}  // namespace ui
