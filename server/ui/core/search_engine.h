// The module search: finds I/O modules and hands each one, as a new device, to whoever adds
// it to the document. Three phases run in this order on one worker thread: Ethernet modules
// by UDP discovery (when asked for), then either the serial modules on one RS-485 COM port
// (every address of a range at every chosen baud rate and checksum mode, once with the
// serial-module protocol and once as a Modbus RTU module) or, on COM port 1, the backplane
// slots 1 to 7 of the controller running the server.
//
// Toolkit-free. The engine reaches the hardware through ISearchPort (the I/O channel of the
// chosen COM port) and ISearchFinder (the discovery client), reports through ISearchSink and
// asks ISlotCardEditor to set up an analog card it finds in a backplane slot. It holds no
// lock of the tag database: each probe takes its channel's lock for its own exchange (the
// real port, search_channel.h), and devices are inserted by the sink's owner on the window
// thread (InsertSearchedModule), under the tree lock only.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tagdb/iochannel/iochannel.h"
#include "tagdb/model/group.h"
#include "win32/types.h"

class CDoc;

namespace ui {

constexpr int kSearchBaudCount = 11;         // 1200 ... 921600, index = baud code
constexpr int kSearchBackplaneBaudCode = 7;  // 115200
constexpr int kSearchBackplaneSlots = 7;     // slots 1 to 7
constexpr int kSearchDiscoveryTimeoutMs = 3500;
constexpr const char *kSearchDiscoveryRequest = "MORVAX3955E,00\r";
constexpr const char *kSearchModuleDatabase = "module.ini";
constexpr const char *kSearchEthernetDatabase = "module_NX.ini";

// The baud rate of code k (0 to 10); 0 for another code.
DWORD SearchBaudRate(int k);

// What the dialog collected.
struct SearchParams {
  bool ethernet = false;  // "NX-3444": discover Ethernet modules first
  int comPort = 1;        // 1 to 255; 1 scans the backplane
  int firstAddress = 0;   // 0 to 255, first <= last
  int lastAddress = 255;
  int timeoutMs = 300;  // 0 to 65535 (it travels in a 16-bit word)
  // Entry c is c when that checksum mode is chosen (0 off, 1 on), else -1.
  std::array<int, 2> checksums{0, 1};
  // Entry k is the baud rate of code k when chosen, else -1.
  std::array<int, kSearchBaudCount> bauds{-1, -1, -1, -1, -1, -1, -1, 115200, -1, -1, -1};

  bool BaudChosen(int k) const { return k >= 0 && k < kSearchBaudCount && bauds[k] != -1; }
};

// The I/O channel of the chosen COM port, as the search uses it. Called on the worker thread.
class ISearchPort {
 public:
  virtual ~ISearchPort() = default;
  // Opens the port at baud, or changes the open port's baud. 0, or the serial-port library's
  // status.
  virtual WORD EnsureOpen(int port, DWORD baud) = 0;
  virtual void Close() = 0;
  // 1 when a parallel module or an analog card sits in backplane slot `slot`; its name is
  // left in name (HALIO_NAME_SIZE bytes). Else 0.
  virtual int IsLocalModuleSlot(int slot, char *name) = 0;
  // Points COM1 at the serial-bus card of backplane slot `slot`.
  virtual void RouteToSlot(int slot) = 0;
  // 0 when a module answered with its name (HALIO_NAME_SIZE bytes); else a 16-bit code. The
  // block's words 6 to 13 say whom to ask and how (halio.h); words 7 (baud code) and 8
  // (checksum) are what the probe runs at.
  virtual WORD ReadModuleName(ModuleQueryBlock &block, char *name) = 0;
  // Words 0 to 5 of counts from the module database file `database` (a full path).
  virtual int LookupModuleIoCounts(WORD *counts, const char *model,
                                   const std::string &database) = 0;
  // 0 and the slot codes from byte HALIO_INFO_CODES_OFFSET on (HALIO_INFO_SIZE bytes).
  virtual WORD ReadExpansionInfo(ModuleQueryBlock &block, BYTE *info) = 0;
  // 0 and the name of the sub-module in expansion slot word 11.
  virtual WORD ReadSlotModuleName(ModuleQueryBlock &block, char *name) = 0;
};

// One module that answered the discovery request.
struct FoundModule {
  std::string name, alias, ip, mask, gateway, mac;
  int dhcp = 0;
};

// The UDP discovery client. Called on the worker thread.
class ISearchFinder {
 public:
  virtual ~ISearchFinder() = default;
  // Sends request, collects answers until timeoutMs has passed since it was sent, and returns
  // the modules in the order they first answered.
  virtual std::vector<FoundModule> Discover(const char *request, int timeoutMs) = 0;
};

// Where the worker reports. Called on the worker thread; an implementation queues what it is
// given for the window thread and returns at once.
class ISearchSink {
 public:
  virtual ~ISearchSink() = default;
  virtual void ShowProgress(int percent, const std::string &text) = 0;
  // A found module, as a new device with its kind, names, counts and settings; not yet in the
  // document.
  virtual void AddModule(std::unique_ptr<ODevice> device) = 0;
};

// The slot card dialogs, for an analog card found in a backplane slot. Called on the worker
// thread, with no lock held; the implementation runs the dialog on the window thread and
// returns when it has closed.
class ISlotCardEditor {
 public:
  virtual ~ISlotCardEditor() = default;
  virtual void EditAnalogInputSettings(int slot, bool reset) = 0;
  virtual void EditAnalogOutputSettings(int slot, bool reset) = 0;
};

// How a search ended.
struct SearchEnd {
  bool closeDialog = false;  // the scan ran to its end, or the COM port was busy
  std::string message;       // to show after the dialog closed ("" for none)
};

// Text of an outside name (a module's, read from a line or a datagram): printable ASCII only
// (0x20 to 0x7E), blanks at both ends removed.
std::string SanitiseModuleName(std::string_view raw);

// The module name of a sub-module whose expansion slot code is 0: the name without its first
// two characters, with a 5 in front ("XY456" gives "5456").
std::string SlotCodeZeroModuleName(std::string_view name);

class SearchEngine {
 public:
  struct Services {
    ISearchPort *port = nullptr;        // the channel of params.comPort (required)
    ISearchFinder *finder = nullptr;    // required when params.ethernet
    ISearchSink *sink = nullptr;        // required
    ISlotCardEditor *editor = nullptr;  // null: analog cards are added without their dialog
    std::string databaseFolder;         // the program folder, with a trailing separator
  };

  // running: set while the search may go on; the window clears it to stop the search after
  // the probe under way. The engine only reads it.
  SearchEngine(const SearchParams &params, Services services, const std::atomic<bool> &running);

  // The whole search, on the calling (worker) thread.
  SearchEnd Run();

  // The percent of a serial probe: trunc(((a - first) + k / 11) x 100 / (last - first + 2)),
  // never above 100.
  static int SerialPercent(int a, int k, int first, int last);
  // The percent of backplane slot s: trunc((s + 1 / 11) x 12.5).
  static int BackplanePercent(int s);

 private:
  bool Running() const { return m_running.load(); }
  void EthernetPhase();
  SearchEnd SerialPhase();
  SearchEnd BackplanePhase();
  void ProbeSerial(ModuleQueryBlock &block, int a, int k, int c);
  void AddExpansionSlots(ModuleQueryBlock &block, int a, int k, int c, int percent,
                         const std::string &moduleName, int slots);
  void ProbeModbus(ModuleQueryBlock &block, int a, int k);
  // Looks the model up in a database file of the program folder into the device's counts.
  void LookUpCounts(ODeviceParams &p, const std::string &model, const char *database);
  void SetSerialLine(ODeviceParams &p, int k);
  std::string Path(const char *database) const;

  SearchParams m_params;
  Services m_services;
  const std::atomic<bool> &m_running;
};

// Puts a found device into the document on the window thread: a serial Modbus device is linked
// to the document's port of its COM number (its baud rate applied), then the document places,
// names and fills it (AddSearchedDevice, under g_configTreeLock only).
void InsertSearchedModule(CDoc &doc, std::unique_ptr<ODevice> device);

}  // namespace ui
