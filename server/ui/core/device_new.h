// The document's New Device and New Group commands, toolkit-free: the New Device outcome
// (where the new device goes, what it is named, which I/O counts it gets) and the sorted
// insertion of a new group. The dialogs are reached through the hooks the caller gives.
//
// New Device edits a device that is in no tree while its sheet is open; g_configTreeLock is
// taken only for a moment to look at the tree and to insert the device, so OPC lookups and
// polling go on while the user fills the sheet.
//
// Window thread.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/core/device_sheet.h"
#include "win32/types.h"

class CDoc;
class ODevice;
class OTagGroup;

namespace ui::devsheet {

struct NewDeviceHooks {
  // Shows the sheet (its pages made, not yet initialised) modally; true when OK closed it.
  std::function<bool(DeviceSheetModel &)> runSheet;
  // Runs the analog card settings from zero for a card put in a backplane slot: model 5462
  // or 5493, slot 0 to 7.
  std::function<void(int model, int slot)> resetCardSettings;
  // Starts connecting a remote station's link; must not block the window thread.
  std::function<void(ODevice *)> connectLink;
};

enum class NewDeviceOutcome {
  kCancelled,      // the sheet was cancelled
  kNotConfigured,  // OK left the device not configured
  kNoCurrentNode,  // a module for a controller's slot, but no controller is current
  kInserted,
};

struct NewDeviceResult {
  NewDeviceOutcome outcome = NewDeviceOutcome::kCancelled;
  ODevice *device = nullptr;  // the inserted device (owned by the tree)
  OTagGroup *parent = nullptr;
};

// Builds "Select Device" with the three pages on a new device "Device<n>", runs it and acts on
// the kind the active page left. An inserted device becomes the current node, its parent's
// last sub-group; the views get kHintNodeAdded and the document is marked modified.
NewDeviceResult RunNewDevice(CDoc &doc, const NewDeviceHooks &hooks);

// Looks the model up in the module database file and stores the first five counts (digital
// inputs and outputs, analog inputs and outputs, counters) into the device's parameters;
// a model the database has no entry for gets -1 (not known) for every count.
void StoreIoCounts(ODevice &device, const std::string &model, const std::string &iniPath);

// A name for a device among parent's sub-groups: the device's own name, or, while a sibling
// (other than the device) has it without regard to case, "<module>_<counter>" with the
// document's counter, incremented each time. Under g_configTreeLock.
std::string UniqueDeviceName(CDoc &doc, ODevice &device, OTagGroup &parent);

// New Group: inserts group into parent's sub-groups before the first whose name compares
// greater without regard to case, under g_configTreeLock.
void InsertGroupSorted(OTagGroup &parent, OTagGroup *group);

// Connects remote stations' links on threads of their own, each holding a reference to its
// device while it runs, so the device is not deleted under it (deletions test the counts).
// The destructor stops the links still connecting and joins every thread. Made, started
// and destroyed on the window thread, which is the only one that deletes devices.
class LinkConnector {
 public:
  LinkConnector() = default;
  ~LinkConnector();
  LinkConnector(const LinkConnector &) = delete;
  LinkConnector &operator=(const LinkConnector &) = delete;
  // Opens the link's socket and connects (Stop on failure), off the calling thread.
  void Start(ODevice *device);
  // Waits for every connect started so far.
  void JoinAll();

 private:
  struct Connect {
    std::thread thread;
    ODevice *device;    // referenced until done
    bool done = false;  // [m_lock] the thread has given its reference back
  };
  std::mutex m_lock;                                 // a leaf: nothing is called under it
  std::vector<std::unique_ptr<Connect>> m_connects;  // [m_lock]
};

}  // namespace ui::devsheet
