// The Search Modules dialog (offscreen): its controls and buttons, a search that reports
// through queued calls and adds devices on the window thread, Stop and Exit that wait in an
// event loop, the occupied-port message, card dialogs on the window thread, the command.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "mfcqt/dispatch.h"
#include "platform/mfcqt/qt_app.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/polling/polling.h"
#include "ui/core/ids.h"
#include "ui/widgets/search_dialog.h"

namespace {

using namespace ui::search_ids;

// A gate a probe waits at until the test opens it (hang guard: 30 s, then it counts a
// time-out).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, reached = false, timedOut = false;
  // reached is set under the lock before the wait, so a test that sees it knows the worker is at
  // the gate. The predicate lets a Wait that comes after Open pass at once.
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    reached = true;
    cv.notify_all();
    if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return open; })) timedOut = true;
  }
  // The gate stays open for good; later waits don't block.
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  // Meant for polling from ProcessUntil, so the window thread keeps handling events while the
  // worker is on its way.
  bool Reached() {
    std::lock_guard<std::mutex> g(m);
    return reached;
  }
};

// The state behind all fake ports of a test, shared by the worker and the window thread. The
// worker's calls take m; the tests fill in or read the fields without it before a search starts or
// after it has ended.
struct Bus {
  std::mutex m;
  std::map<int, std::string> names;  // address -> name (serial probes); slot -> name (COM1)
  std::map<int, std::string> local;  // backplane slot -> local module
  bool busy = false;
  Gate *gate = nullptr;  // the first probe waits here
  int probes = 0;
  bool probedOnGuiThread = false;
  std::vector<std::string> log;
};

class FakePort : public ui::ISearchPort {
 public:
  explicit FakePort(Bus &bus) : m_bus(bus) {}
  // A busy bus answers 2, which leads to the occupied-port message; 0 means the port is open.
  WORD EnsureOpen(int, DWORD) override { return m_bus.busy ? 2 : 0; }
  void Close() override {}
  int IsLocalModuleSlot(int slot, char *name) override {
    std::lock_guard<std::mutex> g(m_bus.m);
    auto it = m_bus.local.find(slot);
    if (it == m_bus.local.end()) return 0;
    std::snprintf(name, HALIO_NAME_SIZE, "%s", it->second.c_str());
    // Just slots that hold a module are logged, so the log stays short enough to compare as a
    // whole.
    m_bus.log.push_back("local " + std::to_string(slot));
    return 1;
  }
  // Keeps the slot for the next ReadModuleName, which uses it as the key for queries on the
  // backplane.
  void RouteToSlot(int slot) override { m_slot = slot; }
  WORD ReadModuleName(ModuleQueryBlock &b, char *name) override {
    Gate *gate;
    {
      std::lock_guard<std::mutex> g(m_bus.m);
      // The counter goes up with every probe, but only the first one gets the gate; later probes
      // run straight through.
      gate = m_bus.probes++ == 0 ? m_bus.gate : nullptr;
      if (QThread::currentThread() == qApp->thread()) m_bus.probedOnGuiThread = true;
    }
    // The wait happens with the bus lock released. Held here, it would block everyone else who
    // needs the bus for as long as the gate is shut.
    if (gate) gate->Wait();
    std::lock_guard<std::mutex> g(m_bus.m);
    // With words[6] at 1 the module is looked up by the slot last routed to, otherwise by the
    // address in words[9].
    const int key = b.words[6] == 1 ? m_slot : b.words[9];
    auto it = m_bus.names.find(key);
    // An unknown key gives 5, the code the status text shows as EC:5. A known module gives it too
    // unless words[13] is 0, so it answers to one kind of query and not to all.
    if (it == m_bus.names.end() || b.words[13] != 0) return 5;
    std::snprintf(name, HALIO_NAME_SIZE, "%s", it->second.c_str());
    return 0;
  }
  int LookupModuleIoCounts(WORD *counts, const char *, const std::string &) override {
    for (int i = 0; i < 6; ++i) counts[i] = 0;
    counts[2] = 2;  // two analog inputs
    return 1;
  }
  // This and the next call write nothing and return 12, where 0 would be success, so no expansion
  // modules turn up.
  WORD ReadExpansionInfo(ModuleQueryBlock &, BYTE *) override { return 12; }
  WORD ReadSlotModuleName(ModuleQueryBlock &, char *) override { return 12; }

 private:
  // Held by reference: the Bus has to outlive each port that portFor makes.
  Bus &m_bus;
  int m_slot = -1;
};

struct Prompts : mfc::PromptService {
  std::vector<std::string> texts;
  std::vector<bool> dialogOpen;  // was a search dialog visible when it was asked
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    texts.push_back(p.text);
    bool open = false;
    // Looks at the windows at the moment of the question, which is how a test can tell whether the
    // dialog closed before or after the message.
    for (QWidget *w : QApplication::topLevelWidgets())
      if (dynamic_cast<ui::SearchModulesDialog *>(w) && w->isVisible()) open = true;
    dialogOpen.push_back(open);
    return mfc::PromptAnswer::kOk;
  }
};

// Records the thread of every hint.
struct ThreadView : IDocView {
  // Filled in step with hints, one entry for each update.
  std::vector<bool> onGuiThread;
  std::vector<int> hints;
  void OnUpdate(CDoc *, int hint, OTagGroup *, ORS485Tag *) override {
    hints.push_back(hint);
    onGuiThread.push_back(QThread::currentThread() == qApp->thread());
  }
};

// The services and the context point into this object, so it is declared first in each test and
// outlives the dialog.
struct Fixture {
  testenv::ScopedRegistry registry;
  CDoc doc;
  Prompts prompts;
  ui::WindowContext ctx;
  Bus bus;
  ui::SearchServices services;
  Fixture() {
    doc.OnNewDocument();
    ctx.doc = &doc;
    ctx.prompts = &prompts;
    // The port number is ignored: every port a search asks for talks to the same Bus.
    services.portFor = [this](int) { return std::make_unique<FakePort>(bus); };
  }
  void Serial(ui::SearchModulesDialog &d, int com, int first, int last) {
    // The combo box counts from zero, so COM 3 is index 2.
    d.Controls().SetInt(kComPort, com - 1);
    d.Controls().SetText(kStart, std::to_string(first));
    d.Controls().SetText(kEnd, std::to_string(last));
    // Both checksum modes are on by default; turning this one off leaves a single mode to scan.
    d.Controls().SetInt(kChecksumEnabled, 0);
  }
};

bool Enabled(ui::SearchModulesDialog &d, int id) { return d.Button(id)->isEnabled(); }

TEST(SearchDialog, OpensIdleWithTheDefaults) {
  Fixture f;
  ui::SearchModulesDialog d(f.ctx, f.services);
  EXPECT_EQ(d.windowTitle(), "Search Modules");
  EXPECT_TRUE(Enabled(d, kSearch));
  EXPECT_TRUE(Enabled(d, kExit));
  EXPECT_FALSE(Enabled(d, kStop));
  EXPECT_EQ(d.Controls().GetText(kComPort), "1");
  EXPECT_EQ(d.Controls().GetText(kStart), "0");
  EXPECT_EQ(d.Controls().GetText(kEnd), "255");
  EXPECT_EQ(d.Controls().GetText(kTimeout), "300");
  EXPECT_EQ(d.Controls().GetInt(kBaud[7]), 1);
  EXPECT_EQ(d.Controls().GetInt(kChecksumDisabled), 1);
  EXPECT_EQ(d.Controls().GetInt(kChecksumEnabled), 1);
  d.OnSelectAll();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(d.Controls().GetInt(kBaud[k]), 1) << k;
  d.OnClearAll();
  // Eleven entries are checked here against eight above, so the last three have to be off as well.
  for (int k = 0; k < 11; ++k) EXPECT_EQ(d.Controls().GetInt(kBaud[k]), 0) << k;
}

TEST(SearchDialog, ARunReportsThroughQueuedCallsAddsDevicesOnTheWindowThreadAndCloses) {
  Fixture f;
  ThreadView view;
  f.doc.AddView(&view);
  f.bus.names[2] = "4017";
  Gate gate;
  f.bus.gate = &gate;
  ui::SearchModulesDialog d(f.ctx, f.services);
  // Addresses 1 to 3 on COM 3, with a module at address 2 only: the scan meets a silent address
  // before it and one after it.
  f.Serial(d, 3, 1, 3);
  d.show();
  d.OnSearch();
  ASSERT_TRUE(d.Searching());
  // While the worker runs, Stop is the one button of the three that can be used.
  EXPECT_FALSE(Enabled(d, kSearch));
  EXPECT_FALSE(Enabled(d, kExit));
  EXPECT_TRUE(Enabled(d, kStop));
  ASSERT_TRUE(testqt::ProcessUntil([&] { return gate.Reached(); }));
  EXPECT_EQ(d.StatusText()->text(), "") << "nothing reported before the first probe ended";
  gate.Open();
  // ProcessUntil runs the event loop, and the worker's queued reports, the new device and the
  // close all arrive through it.
  ASSERT_TRUE(testqt::ProcessUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), QDialog::Accepted) << "the scan ran to its end";
  EXPECT_FALSE(d.Searching());
  EXPECT_FALSE(f.bus.probedOnGuiThread);
  // The last report belongs to address 3, where nothing answers, and not to the module found at 2.
  // The bar keeps that value; the end of the run doesn't move it to 100.
  EXPECT_EQ(d.StatusText()->text(), "65% A:3 B:115200 S:0 EC:5");
  EXPECT_EQ(d.ProgressBar()->value(), 65);
  ASSERT_EQ(f.doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(f.doc.m_root.m_groups.front()->m_name, "4017_1");
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(view.onGuiThread.empty());
  for (bool gui : view.onGuiThread) EXPECT_TRUE(gui);
  EXPECT_TRUE(f.prompts.texts.empty());
  // view is destroyed before the document in f, so it has to be taken off the document's list
  // first.
  f.doc.RemoveView(&view);
}

TEST(SearchDialog, StopWaitsWithTheWindowLiveAndLeavesTheDialogOpen) {
  Fixture f;
  Gate gate;
  f.bus.gate = &gate;
  ui::SearchModulesDialog d(f.ctx, f.services);
  // The range is long, so a single probe in the count can come only from the stop and not from the
  // scan running out of addresses.
  f.Serial(d, 3, 1, 200);
  d.show();
  d.OnSearch();
  ASSERT_TRUE(testqt::ProcessUntil([&] { return gate.Reached(); }));
  // Opened by the window thread while Stop waits: a Stop that blocked the thread on a join
  // would never get here (the probe's gate would time out).
  QTimer::singleShot(0, &d, [&] { gate.Open(); });
  d.OnStop();
  EXPECT_FALSE(gate.timedOut);
  EXPECT_FALSE(d.Searching());
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(Enabled(d, kSearch));
  EXPECT_TRUE(Enabled(d, kExit));
  EXPECT_FALSE(Enabled(d, kStop));
  EXPECT_EQ(f.bus.probes, 1) << "the search ends after the probe under way";
  EXPECT_EQ(d.StatusText()->text(), "0% A:1 B:115200 S:0 EC:5") << "its report arrived";

  // And it can search again.
  f.bus.names[1] = "4050";
  f.Serial(d, 3, 1, 1);
  // This run isn't held up: the gate is open, and it was meant for the very first probe on the bus
  // anyway.
  d.OnSearch();
  ASSERT_TRUE(testqt::ProcessUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(f.doc.m_root.m_groups.size(), 1u);
}

TEST(SearchDialog, ExitClosesOnlyAfterTheWorkerHasEnded) {
  Fixture f;
  Gate gate;
  f.bus.gate = &gate;
  ui::SearchModulesDialog d(f.ctx, f.services);
  f.Serial(d, 3, 1, 200);
  d.show();
  d.OnSearch();
  ASSERT_TRUE(testqt::ProcessUntil([&] { return gate.Reached(); }));
  bool visibleWhileWaiting = false;
  QTimer::singleShot(0, &d, [&] {
    // Runs inside the wait of reject, so it sees the dialog while the worker is still held at the
    // gate.
    visibleWhileWaiting = d.isVisible();
    gate.Open();
  });
  // reject returns only when the worker has ended, so the checks below need no further event
  // handling.
  d.reject();  // Escape or the close box: as Exit
  EXPECT_TRUE(visibleWhileWaiting);
  EXPECT_FALSE(d.Searching());
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(f.bus.probes, 1);
}

// The discovery wait is not cut short: Exit waits for it, and the modules it found are still
// added before the dialog closes.
TEST(SearchDialog, ExitDuringTheDiscoveryWaitClosesOnlyAfterTheWorkerHasEnded) {
  struct GatedFinder : ui::ISearchFinder {
    Gate *gate;
    std::vector<ui::FoundModule> Discover(const char *, int) override {
      // Holds the worker inside the discovery itself, before any module has been returned.
      gate->Wait();
      return {{"NX-3444", "", "10.1.1.9", "", "", "00:aa", 0}};
    }
  };
  Fixture f;
  Gate gate;
  // The finder is made on request, so the gate is handed to it here and has to outlive the search.
  f.services.makeFinder = [&gate] {
    auto finder = std::make_unique<GatedFinder>();
    finder->gate = &gate;
    return finder;
  };
  ui::SearchModulesDialog d(f.ctx, f.services);
  // The port stays at its default, COM 1, so the backplane would be scanned after the discovery if
  // Exit didn't come first.
  d.Controls().SetInt(kEthernet, 1);
  d.show();
  d.OnSearch();
  ASSERT_TRUE(testqt::ProcessUntil([&] { return gate.Reached(); }));
  bool visibleWhileWaiting = false;
  QTimer::singleShot(0, &d, [&] {
    visibleWhileWaiting = d.isVisible();
    gate.Open();
  });
  d.OnExit();
  EXPECT_TRUE(visibleWhileWaiting);
  EXPECT_FALSE(d.isVisible());
  EXPECT_FALSE(d.Searching());
  EXPECT_EQ(f.bus.probes, 0) << "stopped before the backplane's first slot";
  // The module the discovery returned after Exit was pressed is in the document by the time OnExit
  // returns.
  ASSERT_EQ(f.doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(static_cast<ODevice *>(f.doc.m_root.m_groups.front())->m_pParams->m_ipAddress,
            "10.1.1.9");
}

TEST(SearchDialog, AnOccupiedPortClosesTheDialogThenNamesThePort) {
  Fixture f;
  // Set before the search starts, because EnsureOpen reads it without the lock.
  f.bus.busy = true;
  ui::SearchModulesDialog d(f.ctx, f.services);
  f.Serial(d, 3, 1, 5);
  d.show();
  d.OnSearch();
  ASSERT_TRUE(testqt::ProcessUntil([&] { return !d.isVisible(); }));
  // An ASSERT, since dialogOpen[0] exists only if a question was asked. The message counts ports
  // from 1, so index 2 of the combo box reads COM 3.
  ASSERT_EQ(f.prompts.texts, std::vector<std::string>{"COM 3 is occupied by other program"});
  EXPECT_FALSE(f.prompts.dialogOpen[0]) << "the dialog closes before the message";
  EXPECT_EQ(f.bus.probes, 0);
}

TEST(SearchDialog, BadAddressesAreRefusedBeforeAnythingStarts) {
  Fixture f;
  ui::SearchModulesDialog d(f.ctx, f.services);
  f.Serial(d, 3, 1, 5);
  d.Controls().SetText(kEnd, "300");
  d.OnSearch();
  // The check happens inside OnSearch, before a worker exists, so the result can be read at once
  // without running events.
  EXPECT_FALSE(d.Searching());
  EXPECT_EQ(f.prompts.texts,
            std::vector<std::string>{"Please enter an integer between 0 and 255."});
  EXPECT_TRUE(Enabled(d, kSearch));
}

TEST(SearchDialog, ClearModulesCancelledAtTheSavePromptSearchesNothing) {
  Fixture f;
  auto *old = new ODevice;
  old->m_name = "Old";
  {
    // The configuration tree is changed under its lock, and the parent link and the parent's list
    // are set together.
    CLockGuard lock(g_configTreeLock);
    old->m_parent = &f.doc.m_root;
    f.doc.m_root.m_groups.push_back(old);
  }
  // The document has to count as modified, or there would be nothing to ask about before clearing
  // it.
  f.doc.SetModifiedFlag();
  int asked = 0;
  f.services.saveModified = [&] {
    ++asked;
    // false is the answer of a user who cancels: the search doesn't start and the old device
    // stays.
    return false;
  };
  ui::SearchModulesDialog d(f.ctx, f.services);
  f.Serial(d, 3, 1, 5);
  d.Controls().SetInt(kClearModules, 1);
  d.OnSearch();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(d.Searching());
  EXPECT_EQ(f.doc.m_root.m_groups.size(), 1u);
}

// The analog input card's dialog runs on the window thread while the worker waits for it.
TEST(SearchDialog, CardDialogsRunOnTheWindowThread) {
  Fixture f;
  mfcqt::GuiDispatcher dispatcher;
  f.bus.local[2] = "5493H";
  std::vector<std::string> edits;
  bool onGui = false;
  // The worker calls this editor, and the dispatcher carries the call over to the window thread,
  // where the callback notes its thread.
  ui::GuiSlotCardEditor editor(
      dispatcher,
      [&](int slot, bool reset) {
        onGui = QThread::currentThread() == qApp->thread();
        // The log is also written by the fake port on the worker's side, so the callback takes the
        // same lock.
        std::lock_guard<std::mutex> g(f.bus.m);
        f.bus.log.push_back("edit AI " + std::to_string(slot) + (reset ? " reset" : ""));
      },
      {});
  f.services.slotEditor = &editor;
  ui::SearchModulesDialog d(f.ctx, f.services);
  d.show();
  d.OnSearch();  // COM 1: the backplane
  // Has to keep handling events: the worker waits for the callback, and that can run only when
  // this thread gets to it.
  ASSERT_TRUE(testqt::ProcessUntil([&] { return !d.isVisible(); }));
  EXPECT_TRUE(onGui);
  // The order shows that the card is found first and edited afterwards, once, with reset set.
  EXPECT_EQ(f.bus.log, (std::vector<std::string>{"local 2", "edit AI 2 reset"}));
  ASSERT_EQ(f.doc.m_root.m_groups.size(), 1u);
  auto *card = static_cast<ODevice *>(f.doc.m_root.m_groups.front());
  EXPECT_EQ(card->m_pParams->m_localSlot, 1);
  EXPECT_EQ(card->m_pParams->m_slot, 2);
}

TEST(SearchCommand, EnabledOnlyWithoutMonitorAndPollingAndRunsTheDialogModally) {
  Fixture f;
  mfc::CommandTarget target;
  ui::RegisterSearchCommands(target, f.ctx, f.services);
  // Builds a fresh CCmdUI for each question, so no state from an earlier one is left over.
  auto enabled = [&] {
    mfc::CCmdUI ui(ui::ids::kAddSearchModules);
    EXPECT_TRUE(target.Update(ui));
    return ui.State().enabled;
  };
  EXPECT_TRUE(enabled());
  f.doc.m_monitorOn = 1;
  EXPECT_FALSE(enabled());
  f.doc.m_monitorOn = 0;
  InterlockedIncrement(&g_scanRunCount);
  EXPECT_FALSE(enabled());
  // The count is global to the process; left raised, it would keep the command disabled below and
  // in later tests.
  InterlockedDecrement(&g_scanRunCount);

  QString shown;
  // The timer fires in the modal loop that Run starts, and there it closes the dialog; without it
  // Run would not come back. The title is copied to a local because it is compared after the
  // dialog has closed.
  QTimer::singleShot(0, [&] {
    if (QWidget *w = QApplication::activeModalWidget()) {
      shown = w->windowTitle();
      if (auto *dlg = dynamic_cast<ui::SearchModulesDialog *>(w)) dlg->OnExit();
    }
  });
  EXPECT_TRUE(target.Run(ui::ids::kAddSearchModules));
  EXPECT_EQ(shown, "Search Modules");
}

}  // namespace
