// The module search engine with a fake port, finder, sink and slot editor: what it probes, in
// which order, what devices it hands over and when it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "halio/halio.h"
#include "tagdb/document/document.h"
#include "ui/core/search_dialog_model.h"
#include "ui/core/search_engine.h"

namespace {

using ui::FoundModule;
using ui::SearchEnd;
using ui::SearchEngine;
using ui::SearchParams;

// One query the engine made: the block as it stood.
struct Query {
  // "name", "info" or "slot", after the read that was made; Of() selects by it.
  std::string op;
  // A copy, so what the engine later writes into its own block does not change the record.
  ModuleQueryBlock block;
};

// A bus of scripted modules. Names answer ReadModuleName for (address, baud code, checksum,
// protocol); slots hold the backplane.
class FakePort : public ui::ISearchPort {
 public:
  // Example: {7, 4, 0, 1} is address 7 at baud code 4 (19200), checksum off, Modbus RTU. A
  // combination that is not listed does not answer.
  std::map<std::tuple<int, int, int, int>, std::string> names;
  std::map<int, std::pair<int, std::string>> local;   // slot -> (IsLocalModuleSlot, name)
  std::map<int, std::string> routedNames;             // slot -> name answered after routing
  // The tests read the counts as digital inputs, digital outputs, analog inputs, analog outputs,
  // then at index 5 the expansion slots. A lookup reads six entries, so a shorter vector must not
  // be stored.
  std::map<std::string, std::vector<WORD>> database;  // model -> 6 counts
  std::vector<uint32_t> slotCodes;
  std::map<int, std::string> slotNames;
  // Rates such as 9600, not baud codes.
  std::set<DWORD> refusedBauds;
  bool busy = false;
  // Runs on the engine's thread in the middle of a name probe, which lets a test stop the search
  // or look at locks at that moment.
  std::function<void()> duringProbe;

  std::vector<Query> queries;
  std::vector<std::string> lookups;  // "model@path"
  std::vector<std::string> events;   // open/close/route
  // Starts at a value no test uses as a slot, so a COM1 probe made before any routing finds no
  // name.
  int routed = -2;

  // The attempt is logged before it is refused, so events also shows opens that failed. Any
  // refusal returns 2, and 0 means the port is open.
  WORD EnsureOpen(int port, DWORD baud) override {
    events.push_back("open " + std::to_string(port) + " " + std::to_string(baud));
    if (busy || refusedBauds.count(baud)) return 2;
    return 0;
  }
  void Close() override { events.push_back("close"); }
  int IsLocalModuleSlot(int slot, char *name) override {
    auto it = local.find(slot);
    if (it == local.end()) return 0;
    std::strcpy(name, it->second.second.c_str());
    return it->second.first;
  }
  void RouteToSlot(int slot) override {
    routed = slot;
    events.push_back("route " + std::to_string(slot));
  }
  // On COM1 the answer depends on the slot routed last, and the address is ignored. On other ports
  // it depends on the address, baud code, checksum and protocol in words 9, 7, 8 and 13. Without a
  // name the status is 5, which the progress text shows as EC:5.
  WORD ReadModuleName(ModuleQueryBlock &b, char *name) override {
    queries.push_back({"name", b});
    // Called after the query is recorded, so a test that stops the search here still counts this
    // probe.
    if (duringProbe) duringProbe();
    std::string n;
    if (b.words[6] == 1) {
      auto it = routedNames.find(routed);
      if (it != routedNames.end()) n = it->second;
    } else {
      auto it = names.find({b.words[9], b.words[7], b.words[8], b.words[13]});
      if (it != names.end()) n = it->second;
    }
    std::snprintf(name, HALIO_NAME_SIZE, "%s", n.c_str());
    return n.empty() ? 5 : 0;
  }
  int LookupModuleIoCounts(WORD *counts, const char *model, const std::string &path) override {
    lookups.push_back(std::string(model) + "@" + path);
    auto it = database.find(model);
    // An unknown model gets six zeros besides the 0 result, so the caller's counts are overwritten
    // either way.
    for (int i = 0; i < 6; ++i) counts[i] = it == database.end() ? 0 : it->second[size_t(i)];
    return it != database.end();
  }
  // Fills the whole reply with 32-bit codes, four bytes apart from HALIO_INFO_CODES_OFFSET. Slots
  // beyond slotCodes are reported as empty, so a test lists just the ones it needs.
  WORD ReadExpansionInfo(ModuleQueryBlock &b, BYTE *info) override {
    queries.push_back({"info", b});
    for (int j = 0; j < HALIO_MAX_EXPANSION_SLOTS; ++j) {
      uint32_t code = j < int(slotCodes.size()) ? slotCodes[size_t(j)] : HALIO_EMPTY_SLOT;
      std::memcpy(info + HALIO_INFO_CODES_OFFSET + 4 * j, &code, 4);
    }
    return 0;
  }
  WORD ReadSlotModuleName(ModuleQueryBlock &b, char *name) override {
    queries.push_back({"slot", b});
    // Word 11 selects the slot. A slot without a scripted name answers with an empty string and
    // still reports success.
    std::snprintf(name, HALIO_NAME_SIZE, "%s", slotNames[b.words[11]].c_str());
    return 0;
  }

  std::vector<Query> Of(const std::string &op) const {
    std::vector<Query> out;
    for (auto &q : queries)
      if (q.op == op) out.push_back(q);
    return out;
  }
};

// Returns its modules at once without waiting for the time-out; request text and time-out are kept
// for checking.
class FakeFinder : public ui::ISearchFinder {
 public:
  std::vector<FoundModule> modules;
  std::vector<std::pair<std::string, int>> requests;
  std::vector<FoundModule> Discover(const char *request, int timeoutMs) override {
    requests.push_back({request, timeoutMs});
    return modules;
  }
};

class FakeSink : public ui::ISearchSink {
 public:
  std::vector<std::pair<int, std::string>> progress;
  std::vector<std::unique_ptr<ODevice>> devices;
  // Shared with FakeEditor, so settings dialogs and added devices form one sequence and their
  // relative order can be tested.
  std::vector<std::string> order;  // "dev <name>" / "edit ..."
  void ShowProgress(int percent, const std::string &text) override {
    progress.push_back({percent, text});
  }
  void AddModule(std::unique_ptr<ODevice> d) override {
    // The name has to be taken before the move, which leaves d null.
    order.push_back("dev " + d->m_name);
    devices.push_back(std::move(d));
  }
};

// Writes into the sink's order list instead of opening a dialog. It holds the sink by reference,
// so the sink must outlive it.
class FakeEditor : public ui::ISlotCardEditor {
 public:
  explicit FakeEditor(FakeSink &sink) : m_sink(sink) {}
  void EditAnalogInputSettings(int slot, bool reset) override {
    m_sink.order.push_back("edit AI " + std::to_string(slot) + (reset ? " reset" : ""));
  }
  void EditAnalogOutputSettings(int slot, bool reset) override {
    m_sink.order.push_back("edit AO " + std::to_string(slot) + (reset ? " reset" : ""));
  }

 private:
  FakeSink &m_sink;
};

// Ends with a slash because the database file name is appended directly, giving
// /opt/quovin/module.ini.
const char *kFolder = "/opt/quovin/";

// One search with all its fakes. sink stands before editor because members are built in
// declaration order and the editor binds to it. Run works on the calling thread, so results can be
// read as soon as it returns, and duringProbe can clear running without any synchronisation.
struct Search {
  FakePort port;
  FakeFinder finder;
  FakeSink sink;
  FakeEditor editor{sink};
  std::atomic<bool> running{true};

  SearchEnd Run(const SearchParams &p) {
    SearchEngine::Services s;
    s.port = &port;
    s.finder = &finder;
    s.sink = &sink;
    s.editor = &editor;
    s.databaseFolder = kFolder;
    SearchEngine engine(p, s, running);
    return engine.Run();
  }
};

// Takes baud codes and stores the rates: {3} gives bauds[3] = 9600 and -1 elsewhere. The checksums
// keep their default of both modes, so tests that want one mode set p.checksums themselves.
SearchParams Serial(int com, int first, int last, std::vector<int> bauds) {
  SearchParams p;
  p.comPort = com;
  p.firstAddress = first;
  p.lastAddress = last;
  p.bauds.fill(-1);
  for (int k : bauds) p.bauds[size_t(k)] = int(ui::SearchBaudRate(k));
  return p;
}

// ---------------------------------------------------------------------------------------------

TEST(SearchBackplane, DefaultsScanSlotsOneToSevenAt115200AndSetUpAnAnalogCard) {
  Search s;
  s.port.local[2] = {1, "5493H"};
  s.port.routedNames[5] = "5050";
  s.port.database["5493H"] = {0, 0, 8, 0, 0, 0};
  s.port.database["5050"] = {16, 16, 0, 0, 0, 0};
  // Default parameters mean COM1, and COM1 means the backplane.
  SearchEnd end = s.Run(SearchParams{});

  EXPECT_TRUE(end.closeDialog);
  EXPECT_EQ(end.message, "");
  // Slot 2 holds the card: no probe there; the other six are routed and asked at 115200.
  std::vector<int> probed;
  for (auto &q : s.port.Of("name")) {
    EXPECT_EQ(q.block.words[7], 7);
    EXPECT_EQ(q.block.words[9], 0);
    EXPECT_EQ(q.block.words[13], 0);
  }
  for (auto &e : s.port.events)
    if (e.rfind("route ", 0) == 0) probed.push_back(std::stoi(e.substr(6)));
  EXPECT_EQ(probed, (std::vector<int>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s.port.events.front(), "open 1 115200");
  EXPECT_EQ(std::count(s.port.events.begin(), s.port.events.end(), "close"), 0)
      << "the channel stays open after a complete backplane scan";

  // The dialog first, then the card's device.
  EXPECT_EQ(s.sink.order, (std::vector<std::string>{"edit AI 2 reset", "dev 5493H", "dev 5050"}));
  ASSERT_EQ(s.sink.devices.size(), 2u);
  const ODeviceParams &card = *s.sink.devices[0]->m_pParams;
  EXPECT_EQ(card.m_kind, DeviceKindIoModule);
  EXPECT_EQ(card.m_localSlot, 1);
  EXPECT_EQ(card.m_onBoard, 1);
  EXPECT_EQ(card.m_slot, 2);
  EXPECT_EQ(card.m_comPort, 1);
  EXPECT_EQ(card.m_baudCode, 7);
  EXPECT_EQ(card.m_moduleAddress, 0);
  EXPECT_EQ(card.m_analogInputs, 8);
  EXPECT_EQ(card.m_digitalInputs, 0);
  EXPECT_EQ(s.sink.devices[1]->m_pParams->m_slot, 5);
  EXPECT_EQ(s.sink.devices[1]->m_pParams->m_digitalOutputs, 16);
  // Both looked up in the program folder's database.
  EXPECT_EQ(s.port.lookups, (std::vector<std::string>{"5493H@/opt/quovin/module.ini",
                                                      "5050@/opt/quovin/module.ini"}));
  // Progress: one line per probed slot, in the backplane's format.
  ASSERT_EQ(s.sink.progress.size(), 6u);
  // Slot 1 is one eighth of the way, 12.5 rounded to 13. Slot 2 reports nothing, so entry 3 is
  // slot 5, with 62.5 rounded to 63.
  EXPECT_EQ(s.sink.progress[0].second, "13% S:1 B:115200  EC:5");
  EXPECT_EQ(s.sink.progress[3].second, "63% S:5 B:115200  ID:5050");
}

TEST(SearchBackplane, OutputCardDialogFieldbusMasterSkippedAndNoProbesWithout115200) {
  Search s;
  s.port.local[1] = {1, "5462"};
  // The 5936 must produce neither a dialog nor a device, although its slot reports a local module.
  s.port.local[3] = {1, "5936"};
  // This slot would answer if it were asked, so the missing device shows that it was not.
  s.port.routedNames[4] = "5050";
  SearchParams p;
  p.bauds.fill(-1);
  // A baud other than 115200 does not help on COM1. Local modules are still found, because
  // recognising them needs no open port.
  p.bauds[3] = 9600;
  s.Run(p);
  EXPECT_EQ(s.sink.order, (std::vector<std::string>{"edit AO 1 reset", "dev 5462"}));
  EXPECT_TRUE(s.port.Of("name").empty()) << "without 115200 no slot is probed";
  EXPECT_TRUE(s.port.events.empty()) << "nor is COM1 opened";
}

TEST(SearchSerial, Com3Address1At9600BothChecksumsFindsTheModuleOnceAndProbesModbusOnce) {
  Search s;
  // Named for checksum off alone, so the checksum probe gets no answer and the module is added
  // once.
  s.port.names[{1, 3, 0, 0}] = "4050";
  s.port.database["4050"] = {8, 8, 0, 0, 0, 0};
  SearchEnd end = s.Run(Serial(3, 1, 1, {3}));

  EXPECT_TRUE(end.closeDialog);
  ASSERT_EQ(s.sink.devices.size(), 1u);
  const ODevice &d = *s.sink.devices[0];
  EXPECT_EQ(d.m_name, "4050");
  EXPECT_EQ(d.m_pParams->m_kind, DeviceKindIoModule);
  EXPECT_EQ(d.m_pParams->m_baudCode, 3);
  EXPECT_EQ(d.m_pParams->m_checksum, 0);
  EXPECT_EQ(d.m_pParams->m_moduleAddress, 1);
  EXPECT_EQ(d.m_pParams->m_comPort, 3);
  EXPECT_EQ(d.m_pParams->m_moduleTimeout, 300u);
  EXPECT_EQ(d.m_pParams->m_digitalInputs, 8);
  EXPECT_EQ(d.m_pParams->m_expansionSlots, 0);

  std::vector<std::pair<int, int>> probes;  // (protocol, checksum)
  for (auto &q : s.port.Of("name")) {
    EXPECT_EQ(q.block.words[6], 3);
    EXPECT_EQ(q.block.words[7], 3);
    EXPECT_EQ(q.block.words[9], 1);
    probes.push_back({q.block.words[13], q.block.words[8]});
  }
  // For one address and baud the order is: serial-module probe with checksum off, Modbus probe,
  // serial-module probe with checksum on. Modbus has no checksum variant here, hence three probes
  // rather than four.
  EXPECT_EQ(probes, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}}));
  // The port is opened at 115200 before any baud is searched, although 115200 was not selected;
  // then it is opened at the searched rate.
  EXPECT_EQ(s.port.events, (std::vector<std::string>{"open 3 115200", "open 3 9600", "close"}));
  ASSERT_EQ(s.sink.progress.size(), 2u) << "no progress for the Modbus probe";
  EXPECT_EQ(s.sink.progress[0].second, "13% A:1 B:9600 S:0 ID:4050");
  EXPECT_EQ(s.sink.progress[1].second, "13% A:1 B:9600 S:1 EC:5");
}

TEST(SearchSerial, ModbusRtuModuleBecomesAKindZeroDevice) {
  Search s;
  // The last key element is 1, so this name answers the Modbus probe and not the serial-module
  // probe made just before it.
  s.port.names[{7, 4, 0, 1}] = "M3477";
  s.port.database["M3477"] = {0, 16, 0, 0, 0, 0};
  s.Run(Serial(2, 7, 7, {4}));
  ASSERT_EQ(s.sink.devices.size(), 1u);
  const ODeviceParams &p = *s.sink.devices[0]->m_pParams;
  EXPECT_EQ(p.m_kind, DeviceKindModbus);
  EXPECT_EQ(p.m_protocol, ProtocolModbusRtu);
  EXPECT_EQ(p.m_slaveId, 7);
  EXPECT_EQ(p.m_modbusTimeout, 300u);
  EXPECT_EQ(p.m_comPort, 2);
  EXPECT_EQ(p.m_baudCode, 4);
  EXPECT_EQ(p.m_digitalOutputs, 16);
}

TEST(SearchSerial, ProgressNeverExceedsOneHundred) {
  Search s;
  SearchParams p = Serial(4, 200, 255, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  s.Run(p);
  // 56 addresses, 11 bauds and 2 checksum modes make 1232 lines; Modbus probes add none.
  ASSERT_EQ(s.sink.progress.size(), 56u * 11 * 2);
  int last = 0;
  for (auto &[percent, text] : s.sink.progress) {
    EXPECT_LE(percent, 100);
    // Equal values are allowed, since both checksum modes of one address and baud show the same
    // percentage.
    EXPECT_GE(percent, last) << text;
    last = percent;
  }
  EXPECT_EQ(s.sink.progress.back().second, "98% A:255 B:921600 S:1 EC:5");
  // Table: the formula's corners.
  EXPECT_EQ(SearchEngine::SerialPercent(200, 0, 200, 255), 0);
  // With n addresses the values fit 100 * ((address - first) * 11 + baud code) / (11 * (n + 1)),
  // rounded down. Here n is 56, so 100 * (55 * 11 + 10) / 627 is 98. A single address at code 10
  // gives 1000 / 22, or 45. The extra address in the divisor keeps the result below 100.
  EXPECT_EQ(SearchEngine::SerialPercent(255, 10, 200, 255), 98);
  EXPECT_EQ(SearchEngine::SerialPercent(0, 10, 0, 0), 45);
  EXPECT_EQ(SearchEngine::SerialPercent(255, 10, 0, 255), 99);
  // Seven eighths are 87.5, rounded up here, unlike the serial percentage.
  EXPECT_EQ(SearchEngine::BackplanePercent(7), 88);
}

TEST(SearchSerial, AddressesOutsideTheByteAreClampedAndSwapped) {
  Search s;
  // 300 becomes 255 and -5 becomes 0, and the reversed pair is then swapped to 0 to 255.
  s.Run(Serial(4, 300, -5, {3}));
  auto q = s.port.Of("name");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front().block.words[9], 0);
  EXPECT_EQ(q.back().block.words[9], 255);
  // Three probes per address: checksum off, Modbus and checksum on, 768 in all.
  EXPECT_EQ(q.size(), 256u * 3);
}

TEST(SearchSerial, TwoExpansionSlotsSecondEmptyGiveTheModuleAndSlotZero) {
  Search s;
  s.port.names[{1, 7, 0, 0}] = "8040";
  // The 2 at index 5 is the number of expansion slots, which makes the engine read the slot codes
  // and names.
  s.port.database["8040"] = {8, 8, 0, 0, 0, 2};
  s.port.database["8057"] = {4, 0, 0, 0, 0, 0};
  s.port.slotCodes = {3, HALIO_EMPTY_SLOT};
  s.port.slotNames[0] = "8057";
  // Slot 1 has a name but an empty code. No device may come from it, so the code decides and not
  // the name.
  s.port.slotNames[1] = "8042";
  SearchParams p = Serial(3, 1, 1, {7});
  // -1 drops the checksum mode and leaves one pass over the module.
  p.checksums = {0, -1};
  s.Run(p);
  ASSERT_EQ(s.sink.devices.size(), 2u);
  EXPECT_EQ(s.sink.devices[0]->m_name, "8040");
  EXPECT_EQ(s.sink.devices[0]->m_pParams->m_expansionSlots, 1);
  const ODeviceParams &sub = *s.sink.devices[1]->m_pParams;
  EXPECT_EQ(s.sink.devices[1]->m_name, "8057");
  EXPECT_EQ(sub.m_moduleName, "8057");
  EXPECT_EQ(sub.m_slot, 0);
  EXPECT_EQ(sub.m_onBoard, 1);
  EXPECT_EQ(sub.m_namingFlag, 1);
  EXPECT_EQ(sub.m_moduleAddress, 1);
  EXPECT_EQ(sub.m_comPort, 3);
  EXPECT_EQ(sub.m_baudCode, 7);
  EXPECT_EQ(sub.m_digitalInputs, 4);
  auto info = s.port.Of("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].block.words[5], 2);
  // Both slots are asked their name, the empty one too.
  EXPECT_EQ(s.port.Of("slot").size(), 2u);
}

TEST(SearchSerial, SlotCodeZeroRenamesTheSubModuleAndLooksUpItsEntry) {
  struct Case {
    const char *read, *module, *lookup;
  } cases[] = {{"XY456", "5456", "_5456"}, {"87462", "5462", "5462"}, {"8", "5", "5"}};
  for (const Case &c : cases) {
    Search s;
    s.port.names[{1, 7, 0, 0}] = "8040";
    s.port.database["8040"] = {0, 0, 0, 0, 0, 1};
    s.port.slotCodes = {0};
    s.port.slotNames[0] = c.read;
    SearchParams p = Serial(3, 1, 1, {7});
    p.checksums = {0, -1};
    s.Run(p);
    ASSERT_EQ(s.sink.devices.size(), 2u) << c.read;
    const ODevice &sub = *s.sink.devices[1];
    // The device keeps the name as read; the changed one goes into m_moduleName.
    EXPECT_EQ(sub.m_name, c.read);
    EXPECT_EQ(sub.m_pParams->m_moduleName, c.module);
    EXPECT_EQ(sub.m_pParams->m_namingFlag, 0);
    // The last lookup, because the carrying module is looked up before its sub-module.
    EXPECT_EQ(s.port.lookups.back(), std::string(c.lookup) + "@/opt/quovin/module.ini");
  }
}

TEST(SearchSerial, AnExpansionCountBeyondTheReplyIsBounded) {
  Search s;
  s.port.names[{1, 7, 0, 0}] = "8040";
  // A count of 60000 would run far past the codes in the reply, so it has to be cut to
  // HALIO_MAX_EXPANSION_SLOTS before the slots are walked.
  s.port.database["8040"] = {0, 0, 0, 0, 0, 60000};
  s.port.slotCodes.assign(HALIO_MAX_EXPANSION_SLOTS, 1);
  SearchParams p = Serial(3, 1, 1, {7});
  p.checksums = {0, -1};
  s.Run(p);
  EXPECT_EQ(s.port.Of("slot").size(), size_t(HALIO_MAX_EXPANSION_SLOTS));
  // One device per slot plus the module itself. The slots have codes but no scripted names, so an
  // empty sub-module name does not suppress its device.
  EXPECT_EQ(s.sink.devices.size(), size_t(HALIO_MAX_EXPANSION_SLOTS) + 1);
  EXPECT_EQ(s.port.Of("info")[0].block.words[5], HALIO_MAX_EXPANSION_SLOTS);
}

TEST(SearchSerial, NamesFromModulesAreSanitised) {
  Search s;
  // The literal is split because a hex escape takes all hex digits that follow: "\x0140" would be
  // one escape instead of a control character and the text 40. Control characters and outer blanks
  // go, which leaves 4050.
  s.port.names[{1, 7, 0, 0}] =
      " \x01"
      "40\x7f"
      "50\t ";
  s.port.names[{2, 7, 0, 0}] = "\x02\x03";  // nothing printable: no module
  SearchParams p = Serial(3, 1, 2, {7});
  p.checksums = {0, -1};
  s.Run(p);
  ASSERT_EQ(s.sink.devices.size(), 1u);
  EXPECT_EQ(s.sink.devices[0]->m_name, "4050");
  EXPECT_EQ(s.sink.devices[0]->m_pParams->m_moduleName, "4050");
  EXPECT_EQ(s.port.lookups[0], "4050@/opt/quovin/module.ini");
  // The fake reported success for address 2, but nothing was left of the name after cleaning. The
  // engine shows that as EC:12 rather than as a module. The percentage is 100 * (11 + 7) / 33,
  // rounded down to 54.
  EXPECT_EQ(s.sink.progress.back().second, "54% A:2 B:115200 S:0 EC:12");
  EXPECT_EQ(ui::SanitiseModuleName("  NX-3444\r\n"), "NX-3444");
}

TEST(SearchSerial, AnOccupiedPortClosesTheDialogWithItsMessage) {
  Search s;
  s.port.busy = true;
  SearchEnd end = s.Run(Serial(9, 1, 3, {3}));
  EXPECT_TRUE(end.closeDialog);
  // The message names the port that was searched; nothing may be probed or added once the first
  // open fails.
  EXPECT_EQ(end.message, "COM 9 is occupied by other program");
  EXPECT_TRUE(s.port.queries.empty());
  EXPECT_TRUE(s.sink.devices.empty());

  Search b;  // the backplane the same way
  b.port.busy = true;
  end = b.Run(SearchParams{});
  EXPECT_EQ(end.message, "COM 1 is occupied by other program");
  EXPECT_TRUE(b.port.queries.empty());
}

TEST(SearchSerial, ABaudThePortRefusesIsSkipped) {
  Search s;
  // Refuses one rate while 115200 still opens, so the port does not count as occupied and the
  // search moves on to the next baud.
  s.port.refusedBauds = {9600};
  s.Run(Serial(3, 1, 1, {3, 4}));
  for (auto &q : s.port.Of("name")) EXPECT_EQ(q.block.words[7], 4);
  // One address at 19200: checksum off, Modbus and checksum on.
  EXPECT_EQ(s.port.Of("name").size(), 3u);
}

TEST(SearchStop, StopEndsTheSearchAfterTheProbeUnderWay) {
  Search s;
  int probes = 0;
  s.port.duringProbe = [&] {
    // Clearing the flag inside the first probe lets that probe finish, and the engine must notice
    // before it starts another.
    if (++probes == 1) s.running.store(false);
  };
  SearchEnd end = s.Run(Serial(3, 1, 50, {3, 4}));
  EXPECT_EQ(s.port.queries.size(), 1u) << "not even the Modbus probe of that mode follows";
  EXPECT_FALSE(end.closeDialog) << "a stopped search leaves the dialog open";
  EXPECT_EQ(s.port.events.back(), "close");

  Search b;  // backplane: stopped during slot 3
  b.port.duringProbe = [&] {
    if (b.port.routed == 3) b.running.store(false);
  };
  end = b.Run(SearchParams{});
  // Slots 1, 2 and 3 are asked, as none holds a local module; slots 4 to 7 are not reached.
  EXPECT_EQ(b.port.Of("name").size(), 3u);
  EXPECT_FALSE(end.closeDialog);
  // A stopped scan closes the channel, whereas a complete one leaves it open.
  EXPECT_EQ(b.port.events.back(), "close");
}

TEST(SearchEthernet, DiscoveredModulesComeFirstLastAnswerFirstThenTheBackplane) {
  Search s;
  // Listed in order of answer, so the second entry must come out as the first device. Its name
  // carries unprintable bytes that have to be removed before the database lookup.
  s.finder.modules = {{"NX-3444", "A", "10.0.0.5", "255.0.0.0", "10.0.0.1", "00:11", 0},
                      {"NX\x01-3444\xff", "B", "10.0.0.6", "", "", "00:22", 1}};
  s.port.database["NX-3444"] = {4, 4, 4, 2, 0, 0};
  s.port.routedNames[1] = "5050";
  // The port stays at its default of COM1, so the backplane scan follows the discovery.
  SearchParams p;
  p.ethernet = true;
  s.Run(p);
  ASSERT_EQ(s.finder.requests.size(), 1u);
  EXPECT_EQ(s.finder.requests[0].first, "MORVAX3955E,00\r");
  EXPECT_EQ(s.finder.requests[0].second, 3500);
  ASSERT_EQ(s.sink.devices.size(), 3u);
  EXPECT_EQ(s.sink.order, (std::vector<std::string>{"dev NX-3444", "dev NX-3444", "dev 5050"}));
  const ODeviceParams &first = *s.sink.devices[0]->m_pParams;
  EXPECT_EQ(first.m_ipAddress, "10.0.0.6");
  EXPECT_EQ(first.m_kind, DeviceKindModbus);
  EXPECT_EQ(first.m_protocol, ProtocolModbusTcp);
  EXPECT_EQ(first.m_analogOutputs, 2);
  EXPECT_EQ(first.m_slot, 0);
  EXPECT_EQ(s.sink.devices[1]->m_pParams->m_ipAddress, "10.0.0.5");
  // NX models are looked up in a database file of their own, module_NX.ini.
  EXPECT_EQ(s.port.lookups[0], "NX-3444@/opt/quovin/module_NX.ini");
  EXPECT_EQ(s.sink.devices[2]->m_pParams->m_slot, 1);
}

// The tag values stay free while the search probes: poll threads, the Monitor and OPC reads
// are not held up by it.
TEST(SearchLocks, NoTagDatabaseLockIsHeldDuringAProbe) {
  Search s;
  s.port.names[{1, 3, 0, 0}] = "4050";
  int free = 0, probes = 0;
  s.port.duringProbe = [&] {
    ++probes;
    bool values = false, tree = false;
    // The locks are tried from a second thread, because a re-entrant lock would let the thread
    // that already holds it in again and hide the fault.
    std::thread other([&] {
      values = g_tagValueLock.TryEnter();
      if (values) g_tagValueLock.Leave();
      tree = g_configTreeLock.TryEnter();
      if (tree) g_configTreeLock.Leave();
    });
    other.join();
    if (values && tree) ++free;
  };
  s.Run(Serial(3, 1, 2, {3}));
  // Two addresses with three probes each.
  EXPECT_EQ(probes, 6);
  EXPECT_EQ(free, probes);
}

TEST(SearchWorkerThread, RunsOnItsOwnThreadAndReportsItsEnd) {
  FakePort port;
  FakeSink sink;
  port.names[{1, 3, 0, 0}] = "4050";
  // Declared after port and sink, so it is destroyed before the objects its thread works on.
  ui::SearchWorker worker;
  ui::SearchEngine::Services services;
  // No finder, editor or database folder is set; a serial search without Ethernet does not need
  // the first two, and the device is added without a database folder.
  services.port = &port;
  services.sink = &sink;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  SearchEnd got;
  std::thread::id worker_id;
  // The end callback runs on the worker's thread, so it fills the shared results under the mutex
  // before it notifies.
  ASSERT_TRUE(worker.Start(Serial(3, 1, 1, {3}), services, [&](SearchEnd e) {
    std::lock_guard<std::mutex> g(m);
    got = e;
    done = true;
    worker_id = std::this_thread::get_id();
    cv.notify_all();
  }));
  EXPECT_TRUE(worker.Busy());
  {
    std::unique_lock<std::mutex> g(m);
    // The predicate also covers a search that ended before the wait began, when the notification
    // has already gone by.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return done; }));
  }
  // Joining first makes it sound to read worker_id, got and the sink's devices below without the
  // mutex.
  worker.Join();
  EXPECT_FALSE(worker.Busy());
  EXPECT_NE(worker_id, std::this_thread::get_id());
  EXPECT_TRUE(got.closeDialog);
  EXPECT_EQ(sink.devices.size(), 1u);
}

}  // namespace
