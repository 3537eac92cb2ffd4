// The Monitor of the configuration window: while no OPC group is attached, a thread of its
// own reads the tags of the current node every cycle (300 ms), so the tag list can show live
// values.
//
// The controller is the one place that starts and stops it. Start and Stop are serialised
// by one mutex and are idempotent: a second Start does nothing, a Stop waits for a stop that
// another thread has under way, so that when it returns nothing of the Monitor runs any more.
// Start re-checks the OPC group count under that mutex, after raising the document's
// monitor-on flag: an OPC group attached at the same moment either sees the flag (and stops
// the Monitor through CDoc::StopMonitor, which the controller installs) or is seen by Start
// (which refuses), never neither.
//
// The current node is taken on the window thread (at Start and on every document hint) and
// handed to the monitor thread referenced, so it cannot be deleted while the thread uses it;
// the thread references the node's tags while it reads them. Stopping joins the threads,
// then stops the remote-station links this run connected and closes every port or I/O
// channel of every device this run read, then gives back every reference. Its effects on the
// window (the values refresh stops, the tag list is rebuilt without values) run on the window
// thread: at once when Stop is called there, posted through the dispatcher otherwise (an OPC
// client's first group stops the Monitor on the client's thread).
//
// Remote-station links are connected on a connector thread of their own: a station that does
// not answer never holds up the window or the readings.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mfc/dispatch.h"
#include "tagdb/document/document.h"

namespace ui {

class MonitorController final : public IDocView {
 public:
  // What the window does when the Monitor starts and stops (window thread): the tag list's
  // values refresh.
  struct WindowHooks {
    std::function<void()> started;
    std::function<void()> stopped;
  };

  // doc and dispatcher outlive the controller, which attaches itself to doc as a view and
  // as its Monitor stopper. periodMs is the reading cycle.
  MonitorController(CDoc &doc, mfc::Dispatcher &dispatcher, DWORD periodMs = 300);
  // Stops the Monitor and detaches from the document.
  ~MonitorController() override;
  MonitorController(const MonitorController &) = delete;
  MonitorController &operator=(const MonitorController &) = delete;

  void SetWindowHooks(WindowHooks hooks);

  // Window thread. True when the Monitor runs now (it started, or it ran already); false
  // when OPC groups are attached or no thread could be made (nothing then runs, and the
  // monitor-on flag is down again).
  bool Start();
  // Any thread. Returns when nothing of the Monitor runs any more.
  void Stop();
  // The Monitor command: Stop when running, else Start.
  void Toggle();
  bool Running() const;

  // Readings made since the controller was made, and the node the last one read (null when
  // none). For status displays and tests.
  unsigned Cycles() const;
  OTagGroup *MonitoredNode() const;
  // Waits until Cycles() reaches n or the Monitor stops; false when neither happened within
  // guardMs.
  bool WaitForCycles(unsigned n, unsigned guardMs) const;

  // IDocView: takes the current node again (window thread).
  void OnUpdate(CDoc *doc, int hint, OTagGroup *node, ORS485Tag *tag) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};

}  // namespace ui
