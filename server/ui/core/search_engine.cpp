/*
 * Finds modules by probing and hands each to the sink as a new device. Run starts with the
 * optional Ethernet phase, then COM port 1 leads to the backplane scan and any other port to the
 * serial scan. Both scans reuse one query block, whose words tell the port whom to ask and how,
 * and look up each module's I/O counts by name in a database file. They test the running flag
 * between probes, so a stop takes effect once the current probe returns. Inserting into the
 * document is a separate step, done by InsertSearchedModule.
 */
#include "ui/core/search_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "halio/halio.h"
#include "tagdb/document/document.h"
#include "tagdb/treebuild/tree_build.h"

namespace ui {

namespace {

constexpr DWORD kBaudRates[kSearchBaudCount] = {1200,  2400,   4800,   9600,   19200, 38400,
                                                57600, 115200, 230400, 460800, 921600};

// Text beyond 255 characters is cut off; the result is terminated in either case.
std::string Format(const char *fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string OccupiedText(int com) { return Format("COM %d is occupied by other program", com); }

// Clears the counts and sets whom the next probes ask.
void StartBlock(ModuleQueryBlock &b, int com, int address, int timeoutMs) {
  // Words 7, 8, 11 and 13 are not touched here: the callers set them for the probes that need
  // them.
  for (int i = 0; i <= 5; ++i) b.words[i] = 0;
  b.words[6] = WORD(com);
  b.words[9] = WORD(address);
  b.words[10] = WORD(timeoutMs);
}

// The counts of the block (words 0 to 5), as a device keeps them.
void TakeCounts(ODeviceParams &p, const WORD *counts) {
  // Caps a count at 32767, so that 40000 does not turn negative in a SHORT. Word 5, the number of
  // expansion slots, is not stored; ProbeSerial reads it itself.
  auto count = [](WORD w) { return SHORT(std::min<int>(w, 0x7FFF)); };
  p.m_digitalInputs = count(counts[0]);
  p.m_digitalOutputs = count(counts[1]);
  p.m_analogInputs = count(counts[2]);
  p.m_analogOutputs = count(counts[3]);
  p.m_counters = count(counts[4]);
}

std::unique_ptr<ODevice> NewDevice(DeviceKind kind, const std::string &name) {
  auto d = std::make_unique<ODevice>();
  d->m_name = name;
  d->m_pParams->m_kind = kind;
  d->m_pParams->m_moduleName = name;
  d->m_pParams->m_moduleCode = 0;
  d->m_simulate = 0;
  return d;
}

// strnlen keeps the read inside the buffer even when a name fills it without a terminator.
std::string NameOf(const char *buf, size_t size) {
  return SanitiseModuleName(std::string_view(buf, strnlen(buf, size)));
}

// A probe's code: a name that is empty once sanitised counts as a bad reply.
WORD Answered(WORD code, const char *raw) {
  if (code == 0 && NameOf(raw, HALIO_NAME_SIZE).empty()) return HALIO_BAD_REPLY;
  return code;
}

}  // namespace

DWORD SearchBaudRate(int k) { return k >= 0 && k < kSearchBaudCount ? kBaudRates[k] : 0; }

std::string SanitiseModuleName(std::string_view raw) {
  std::string out;
  // Unprintable characters go first and blanks second, so a blank in front of a control character
  // is trimmed too: "5017 \r" becomes "5017 " and then "5017".
  for (char c : raw)
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

std::string SlotCodeZeroModuleName(std::string_view name) {
  // The min keeps substr from throwing on a name shorter than two characters; such a name gives
  // "5".
  return "5" + std::string(name.substr(std::min<size_t>(2, name.size())));
}

SearchEngine::SearchEngine(const SearchParams &params, Services services,
                           const std::atomic<bool> &running)
    : m_params(params), m_services(std::move(services)), m_running(running) {
  // Works on the engine's own copy, so the limits hold whoever built the parameters. Later code
  // depends on them: addresses are cast to BYTE, the time-out to WORD, and SerialPercent divides
  // by a range that must not be negative.
  m_params.firstAddress = std::clamp(m_params.firstAddress, 0, 255);
  m_params.lastAddress = std::clamp(m_params.lastAddress, 0, 255);
  if (m_params.lastAddress < m_params.firstAddress)
    std::swap(m_params.firstAddress, m_params.lastAddress);
  m_params.timeoutMs = std::clamp(m_params.timeoutMs, 0, 0xFFFF);
}

// For addresses 0 to 255, address 128 at code 7 gives 128.636 x 100 / 257 = 50.05, shown as 50.
// The last probe (255, code 10) gives 99, because the + 2 keeps the divisor above the largest
// dividend.
int SearchEngine::SerialPercent(int a, int k, int first, int last) {
  const double p = ((a - first) + k / 11.0) * 100.0 / (last - first + 2);
  return std::clamp(int(p), 0, 100);
}

// Slot 1 gives 13 and slot 7 gives 88.
int SearchEngine::BackplanePercent(int s) {
  return std::clamp(int((s + 1.0 / 11.0) * 12.5), 0, 100);
}

std::string SearchEngine::Path(const char *database) const {
  return m_services.databaseFolder + database;
}

void SearchEngine::LookUpCounts(ODeviceParams &p, const std::string &model, const char *database) {
  // Starts at zero, so a lookup that fills in nothing leaves a device with no I/O points.
  WORD counts[6] = {};
  m_services.port->LookupModuleIoCounts(counts, model.c_str(), Path(database));
  TakeCounts(p, counts);
}

void SearchEngine::SetSerialLine(ODeviceParams &p, int k) {
  p.m_comPort = m_params.comPort;
  p.m_baudCode = k;
  p.m_parity = 0;
  p.m_dataBits = 3;
  p.m_stopBits = 0;
}

SearchEnd SearchEngine::Run() {
  SearchEnd end;
  // This phase does not test the running flag; a stop requested during it is noticed by the phase
  // that follows.
  if (m_params.ethernet && m_services.finder) EthernetPhase();
  if (m_params.comPort != 1)
    end = SerialPhase();
  else
    end = BackplanePhase();
  return end;
}

// ---- Ethernet modules

void SearchEngine::EthernetPhase() {
  std::vector<FoundModule> found =
      m_services.finder->Discover(kSearchDiscoveryRequest, kSearchDiscoveryTimeoutMs);
  // The last to answer is added first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const std::string name = SanitiseModuleName(it->name);
    auto d = NewDevice(DeviceKindModbus, name);
    ODeviceParams &p = *d->m_pParams;
    p.m_protocol = ProtocolModbusTcp;
    p.m_ipAddress = it->ip;
    LookUpCounts(p, name, kSearchEthernetDatabase);
    p.m_slot = 0;
    p.m_softPlc = 0;
    m_services.sink->AddModule(std::move(d));
  }
}

// ---- Serial modules on one COM port

SearchEnd SearchEngine::SerialPhase() {
  ISearchPort &port = *m_services.port;
  const int com = m_params.comPort;
  // Tries the port once before the scan, so a port that cannot be opened ends the search with a
  // message instead of failing at every probe.
  if (port.EnsureOpen(com, 115200) != 0) {
    port.Close();
    return {true, OccupiedText(com)};
  }
  ModuleQueryBlock block;
  // Address is the outer loop, then baud rate, then checksum mode. With the default parameters
  // that is 256 addresses x 1 rate x (2 serial probes + 1 Modbus probe) = 768 name queries.
  for (int a = m_params.firstAddress; a <= m_params.lastAddress && Running(); ++a) {
    StartBlock(block, com, a, m_params.timeoutMs);
    for (int k = 0; k < kSearchBaudCount && Running(); ++k) {
      if (!m_params.BaudChosen(k)) continue;
      // A rate the port cannot be set to is skipped; the other rates are still tried.
      if (port.EnsureOpen(com, DWORD(m_params.bauds[k])) != 0) continue;
      block.words[7] = WORD(k);
      for (int c = 0; c < 2 && Running(); ++c) {
        block.words[8] = WORD(c);
        if (m_params.checksums[c] == -1) continue;
        ProbeSerial(block, a, k, c);
        // Modbus is tried only in the pass with checksum off, so once per address and rate at
        // most. The flag is read again because a stop may have come during the serial probe.
        if (c == 0 && Running()) ProbeModbus(block, a, k);
      }
    }
  }
  SearchEnd end;
  // A stopped scan leaves the dialog open; the port is closed either way.
  end.closeDialog = Running();
  port.Close();
  return end;
}

void SearchEngine::ProbeSerial(ModuleQueryBlock &block, int a, int k, int c) {
  const int percent = SerialPercent(a, k, m_params.firstAddress, m_params.lastAddress);
  // Word 13 picks the protocol: 0 for the serial-module protocol, 1 for Modbus.
  block.words[13] = 0;
  char raw[HALIO_NAME_SIZE] = {};
  const WORD code = Answered(m_services.port->ReadModuleName(block, raw), raw);
  const std::string name = NameOf(raw, sizeof raw);
  const int baud = int(SearchBaudRate(k));
  const bool answered = code == 0;
  if (answered)
    m_services.sink->ShowProgress(
        percent, Format("%d%% A:%d B:%d S:%d ID:%s", percent, a, baud, c, name.c_str()));
  else
    m_services.sink->ShowProgress(
        percent, Format("%d%% A:%d B:%d S:%d EC:%d", percent, a, baud, c, int(code)));
  std::this_thread::yield();
  if (!answered) return;

  // Looked up here rather than through LookUpCounts because word 5 is needed below, and TakeCounts
  // does not keep it.
  WORD counts[6] = {};
  m_services.port->LookupModuleIoCounts(counts, name.c_str(), Path(kSearchModuleDatabase));
  auto d = NewDevice(DeviceKindIoModule, name);
  ODeviceParams &p = *d->m_pParams;
  TakeCounts(p, counts);
  p.m_moduleAddress = BYTE(a);
  p.m_moduleTimeout = DWORD(m_params.timeoutMs);
  SetSerialLine(p, k);
  p.m_checksum = c;
  p.m_slot = 0;
  // A yes-or-no flag, not the number of slots.
  p.m_expansionSlots = counts[5] != 0 ? 1 : 0;
  // The module goes to the sink before its sub-modules. The device now belongs to the sink, so
  // neither d nor p may be used after this line.
  m_services.sink->AddModule(std::move(d));

  if (counts[5] > 0) AddExpansionSlots(block, a, k, c, percent, name, counts[5]);
}

void SearchEngine::AddExpansionSlots(ModuleQueryBlock &block, int a, int k, int c, int percent,
                                     const std::string &moduleName, int slots) {
  // The information reply has room for HALIO_MAX_EXPANSION_SLOTS codes, whatever count the
  // database gives.
  const int n = std::min(slots, HALIO_MAX_EXPANSION_SLOTS);
  BYTE info[HALIO_INFO_SIZE] = {};
  // Carries the capped count, not the database's, into the query.
  block.words[5] = WORD(n);
  const WORD code = m_services.port->ReadExpansionInfo(block, info);
  const int baud = int(SearchBaudRate(k));
  if (code == 0)
    m_services.sink->ShowProgress(
        percent, Format("%d%% A:%d B:%d S:%d ID:%s", percent, a, baud, c, moduleName.c_str()));
  else
    m_services.sink->ShowProgress(
        percent, Format("%d%% A:%d B:%d S:%d EC:%d", percent, a, baud, c, int(code)));
  // Without the slot codes no sub-module can be told from an empty slot, so only the main module,
  // already added, remains.
  if (code != 0) return;
  for (int j = 0; j < n; ++j) {
    block.words[11] = WORD(j);
    char raw[HALIO_NAME_SIZE] = {};
    m_services.port->ReadSlotModuleName(block, raw);
    uint32_t slotCode;
    // Codes are 4 bytes each, so slot 2 is read 8 bytes past the offset. Copied with memcpy
    // because a byte buffer need not be aligned for a uint32_t. This code, not the name reply,
    // decides whether the slot is used.
    std::memcpy(&slotCode, info + HALIO_INFO_CODES_OFFSET + 4 * j, sizeof slotCode);
    if (slotCode == HALIO_EMPTY_SLOT) continue;
    const std::string name = NameOf(raw, sizeof raw);
    auto d = NewDevice(DeviceKindIoModule, name);
    ODeviceParams &p = *d->m_pParams;
    std::string lookup = name;
    // A reported "XY456" stays the device's name, while its module name becomes "5456" and the
    // database is searched for "_5456". Other rewritten names are looked up as they are.
    if (slotCode == 0) {
      p.m_moduleName = SlotCodeZeroModuleName(name);
      p.m_namingFlag = 0;
      lookup = p.m_moduleName == "5456" ? "_5456" : p.m_moduleName;
    }
    LookUpCounts(p, lookup, kSearchModuleDatabase);
    p.m_moduleAddress = BYTE(a);
    p.m_moduleTimeout = DWORD(m_params.timeoutMs);
    p.m_checksum = c;
    SetSerialLine(p, k);
    // Expansion slots count from 0, unlike backplane slots, which count from 1.
    p.m_slot = j;
    p.m_onBoard = 1;
    m_services.sink->AddModule(std::move(d));
  }
}

void SearchEngine::ProbeModbus(ModuleQueryBlock &block, int a, int k) {
  block.words[13] = 1;
  char raw[HALIO_NAME_SIZE] = {};
  const WORD code = Answered(m_services.port->ReadModuleName(block, raw), raw);
  // Put back before the early return, so the block leaves in serial-module mode whatever the
  // answer. A Modbus probe reports no progress of its own.
  block.words[13] = 0;
  if (code != 0) return;
  const std::string name = NameOf(raw, sizeof raw);
  WORD counts[6] = {};
  m_services.port->LookupModuleIoCounts(counts, name.c_str(), Path(kSearchModuleDatabase));
  auto d = NewDevice(DeviceKindModbus, name);
  ODeviceParams &p = *d->m_pParams;
  p.m_protocol = ProtocolModbusRtu;
  p.m_slaveId = BYTE(a);
  p.m_modbusTimeout = DWORD(m_params.timeoutMs);
  SetSerialLine(p, k);
  TakeCounts(p, counts);
  p.m_checksum = 0;
  p.m_slot = 0;
  p.m_softPlc = 0;
  m_services.sink->AddModule(std::move(d));
}

// ---- The backplane of the controller running the server

SearchEnd SearchEngine::BackplanePhase() {
  ISearchPort &port = *m_services.port;
  const int com = m_params.comPort;
  // Without 115200 chosen the port is not opened here, and only cards that IsLocalModuleSlot
  // recognises are added.
  const bool fast = m_params.BaudChosen(kSearchBackplaneBaudCode);
  if (fast && port.EnsureOpen(1, 115200) != 0) {
    port.Close();
    return {true, OccupiedText(com)};
  }
  ModuleQueryBlock block;
  for (int s = 1; s <= kSearchBackplaneSlots; ++s) {
    if (!Running()) {
      port.Close();
      // The default SearchEnd keeps the dialog open and carries no message.
      return {};
    }
    char raw[HALIO_NAME_SIZE] = {};
    StartBlock(block, com, 0, m_params.timeoutMs);
    const int r = port.IsLocalModuleSlot(s, raw);
    std::string name = NameOf(raw, sizeof raw);
    // The worker waits here until the slot card dialog has closed, and only then adds the card.
    if (m_services.editor) {
      if (name == "5462") m_services.editor->EditAnalogOutputSettings(s, true);
      if (name == "5493H") m_services.editor->EditAnalogInputSettings(s, true);
    }
    if (name == "5936") continue;  // the fieldbus master card: its devices are configured
    // The slot holds no card that can be recognised locally, so a module there is asked for its
    // name over COM1.
    if (r == 0) {
      if (!fast) continue;
      block.words[7] = kSearchBackplaneBaudCode;
      block.words[8] = 0;
      block.words[13] = 0;
      // Must come before ReadModuleName, which applies the stored slot as part of its query.
      port.RouteToSlot(s);
      // Removes whatever the local check left, so that Answered judges only the serial reply.
      std::memset(raw, 0, sizeof raw);
      const WORD code = Answered(port.ReadModuleName(block, raw), raw);
      name = NameOf(raw, sizeof raw);
      const int percent = BackplanePercent(s);
      const bool answered = code == 0;
      if (answered)
        m_services.sink->ShowProgress(
            percent, Format("%d%% S:%d B:%d  ID:%s", percent, s, 115200, name.c_str()));
      else
        m_services.sink->ShowProgress(
            percent, Format("%d%% S:%d B:%d  EC:%d", percent, s, 115200, int(code)));
      std::this_thread::yield();
      if (!answered) continue;
    }
    WORD counts[6] = {};
    port.LookupModuleIoCounts(counts, name.c_str(), Path(kSearchModuleDatabase));
    auto d = NewDevice(DeviceKindIoModule, name);
    ODeviceParams &p = *d->m_pParams;
    TakeCounts(p, counts);
    // Cards recognised locally and modules that answered over COM1 get the same settings: address
    // 0, COM 1, 115200. The slot number tells them apart.
    p.m_moduleAddress = 0;
    p.m_moduleTimeout = DWORD(m_params.timeoutMs);
    p.m_slot = s;
    p.m_comPort = 1;
    p.m_baudCode = kSearchBackplaneBaudCode;
    p.m_parity = 0;
    p.m_dataBits = 3;
    p.m_stopBits = 0;
    p.m_checksum = 0;
    p.m_localSlot = 1;
    p.m_onBoard = 1;
    m_services.sink->AddModule(std::move(d));
  }
  // Ran to its end: the dialog closes and the channel stays open. Stopped during the last
  // slot: the channel closes as for a stop before it.
  SearchEnd end;
  end.closeDialog = Running();
  if (!end.closeDialog) port.Close();
  return end;
}

void InsertSearchedModule(CDoc &doc, std::unique_ptr<ODevice> device) {
  ODeviceParams &p = *device->m_pParams;
  // Only a serial Modbus device is linked here. The COM number is checked before it is used as an
  // index: COM 3 takes m_ports[2], and a number beyond the list leaves the device without a link
  // from this step.
  if (p.m_kind == DeviceKindModbus && p.m_protocol != ProtocolModbusTcp &&
      ValidComNumber(p.m_comPort) && size_t(p.m_comPort) <= doc.m_ports.size()) {
    p.m_pPort = doc.m_ports[size_t(p.m_comPort - 1)];
    p.ApplyBaudRate();
  }
  // release gives up ownership to the document, so p must not be used after this call.
  AddSearchedDevice(doc, device.release());
}

}  // namespace ui
