// The polling engine: while OPC groups are attached, poll threads keep the tags of the
// configured devices fresh. One thread per COM port that has serial devices, one per
// fieldbus slot and one per Modbus TCP device.
#pragma once
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tagdb/model/group.h"
#include "tagdb/settings/settings.h"
#include "win32/types.h"

class CDoc;

// Polling users (groups attached while polling is on); polling is built when it becomes 1
// and torn down when it returns to 0.
extern volatile LONG g_scanRunCount;
// OPC groups attached to polling; the Monitor command is disabled while it is not 0.
extern volatile LONG g_opcGroupCount;

// One poll thread: its devices (not owned) and the tick of its last device visit. The
// thread runs until its own stop flag is set.
struct ScanThreadRecord {
  std::thread m_thread;              // [start/stop]
  std::vector<ODevice *> m_devices;  // [RO] filled before the thread starts
  DWORD m_lastVisitTick = 0;         // [thread]

  void RequestStop();
  bool Stopping();
  // Waits up to ms milliseconds or until the stop is requested; true when it was.
  bool WaitForStop(DWORD ms);

 private:
  std::mutex m_mutex;  // a leaf: nothing is taken under it
  std::condition_variable m_wake;
  bool m_stop = false;  // [m_mutex]
};

// Appends tags to scan in the order that inserting them one by one with
// CDoc::InsertIntoScanList gives, under one hold of g_tagValueLock.
void BuildScanList(const OTagList &tags, OTagList &scan);
// The poll thread's procedure. Returns 1.
int PollThreadProc(ScanThreadRecord *record);
// Reads the node's own tags (a scan list rebuilt from a snapshot of the node taken under
// g_configTreeLock), pauses 5 ms, then reads its sub-groups depth first. False when the
// record was told to stop on the way.
bool PollDevice(OTagGroup *node, ScanThreadRecord *record);

class CScanEngine {
 public:
  static constexpr int kPortRecords = 256;  // indexed by COM number, 1 to 255 used
  static constexpr int kSlotRecords = 10;   // indexed by fieldbus slot
  static constexpr int kFieldbusSlots = 8;  // slots 0 to 7 hold fieldbus master cards

  // doc null: the document of g_pDocument at each start.
  explicit CScanEngine(CDoc *doc = nullptr) : m_pDoc(doc) {}
  // Tears down what still runs.
  ~CScanEngine();
  CScanEngine(const CScanEngine &) = delete;
  CScanEngine &operator=(const CScanEngine &) = delete;

  // Counts a polling user; the first builds the records and, with ClientUpdate 0 in the
  // stored settings, starts the poll threads.
  void StartScan();
  // Uncounts a polling user; the last stops and joins every thread and closes the sockets
  // and COM ports polling used. Never call it with g_tagValueLock held.
  void StopScan();

  // Read by tests and the window; written only under the start/stop lock. [start/stop]
  std::array<std::unique_ptr<ScanThreadRecord>, kPortRecords> m_portScanRecords;
  std::array<int, kPortRecords> m_portFlags{};
  std::array<std::unique_ptr<ScanThreadRecord>, kSlotRecords> m_slotScanRecords;
  std::array<int, kSlotRecords> m_slotFlags{};
  std::vector<std::unique_ptr<ScanThreadRecord>> m_tcpScanRecords;
  CAppSettings m_settings;
  // The pauses of the teardown after the links stop and after the COM ports close.
  DWORD m_settleMs = 600;

 private:
  void Build(CDoc *doc);
  void BuildRecords(CDoc *doc, std::vector<ODevice *> &linksToConnect,
                    std::vector<ORS485Tag *> &unpolled);
  void Teardown();
  void StartThreads();

  CDoc *m_pDoc;                             // [RO]
  CDoc *m_pBuiltDoc = nullptr;              // [start/stop]
  std::vector<ODevice *> m_heldDevices;     // [start/stop] referenced from build to teardown
  std::vector<ODevice *> m_connectedLinks;  // [start/stop] links this start connected
  RankedMutex m_startStopLock{LockRank::kScanStartStop, "CScanEngine::m_startStopLock"};
};

// The engine of the process, which the document's group calls use.
CScanEngine &TheScanEngine();
