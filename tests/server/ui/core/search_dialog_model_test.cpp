// The Search Modules dialog's model: starting controls, the baud buttons, the exchange and its
// validation, the buttons of each state, the command's enable rule and Clear Modules.
#include <gtest/gtest.h>

#include <map>

#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/polling/polling.h"
#include "ui/core/search_dialog_model.h"

namespace {

using namespace ui::search_ids;

// Stands in for the dialog window. Text and numbers live in separate maps keyed by control ID, and
// a control that was not set reads as "" or 0, so an untouched check box counts as unchecked.
// focused keeps the last control given the focus and stays 0 until then.
struct MapControls : mfc::DialogControls {
  std::map<int, std::string> text;
  std::map<int, int> ints;
  int focused = 0;
  std::string GetText(int id) const override {
    auto it = text.find(id);
    return it == text.end() ? "" : it->second;
  }
  void SetText(int id, const std::string &t) override { text[id] = t; }
  int GetInt(int id) const override {
    auto it = ints.find(id);
    return it == ints.end() ? 0 : it->second;
  }
  void SetInt(int id, int v) override { ints[id] = v; }
  void Focus(int id) override { focused = id; }
};

// Keeps each prompt and answers OK at once, so a test can check both the wording and that a
// refusal asked just once.
struct Answers : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

// Returns the baud codes, that is the indexes into kBaud, rather than the rates. They come out in
// ascending order, so expected lists must be sorted.
std::vector<int> CheckedBauds(const MapControls &c) {
  std::vector<int> out;
  for (int k = 0; k < ui::kSearchBaudCount; ++k)
    if (c.GetInt(kBaud[k])) out.push_back(k);
  return out;
}

TEST(SearchDialogModel, StartsOnCom1WithTheWholeRangeAt115200AndBothChecksums) {
  MapControls c;
  ui::InitSearchControls(c);
  ui::SearchDialogModel m;
  // With true the data goes from the controls into the model. Params() reads the model, so this
  // exchange has to succeed first.
  ASSERT_TRUE(mfc::UpdateData(m, c, true));
  ui::SearchParams p = m.Params();
  EXPECT_EQ(p.comPort, 1);
  EXPECT_EQ(p.firstAddress, 0);
  EXPECT_EQ(p.lastAddress, 255);
  EXPECT_EQ(p.timeoutMs, 300);
  EXPECT_EQ(p.checksums, (std::array<int, 2>{0, 1}));
  EXPECT_EQ(CheckedBauds(c), std::vector<int>{7});
  EXPECT_EQ(p.bauds[7], 115200);
  // An unchecked baud is -1 in its slot; the slots keep their positions, so the index remains the
  // baud code.
  EXPECT_EQ(p.bauds[3], -1);
  EXPECT_FALSE(p.ethernet);
  EXPECT_FALSE(m.ClearModules());
}

TEST(SearchDialogModel, SelectAllChecksUpTo115200AndClearAllClearsEveryBaud) {
  MapControls c;
  ui::InitSearchControls(c);
  // Code 10 lies above 115200 (code 7). Checking it beforehand shows that Select All leaves the
  // higher rates as they are: 10 stays checked while 8 and 9 stay unchecked.
  c.SetInt(kBaud[10], 1);
  ui::SelectAllBauds(c);
  EXPECT_EQ(CheckedBauds(c), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 10}));
  ui::ClearAllBauds(c);
  EXPECT_TRUE(CheckedBauds(c).empty());
}

TEST(SearchDialogModel, ReadsTheControlsAndSwapsAReversedRange) {
  MapControls c;
  ui::InitSearchControls(c);
  // The COM control holds a zero-based index, so 2 gives COM3.
  c.SetInt(kComPort, 2);
  // Blanks around a number are accepted. Start 40 and end 12 come out as the range 12 to 40.
  c.SetText(kStart, " 40 ");
  c.SetText(kEnd, "12");
  c.SetText(kTimeout, "1500");
  c.SetInt(kBaud[7], 0);
  c.SetInt(kBaud[3], 1);
  // Switching this mode off turns its entry into -1 and leaves the other mode's 0 in place.
  c.SetInt(kChecksumEnabled, 0);
  c.SetInt(kEthernet, 1);
  c.SetInt(kClearModules, 1);
  ui::SearchDialogModel m;
  ASSERT_TRUE(mfc::UpdateData(m, c, true));
  ui::SearchParams p = m.Params();
  EXPECT_EQ(p.comPort, 3);
  EXPECT_EQ(p.firstAddress, 12);
  EXPECT_EQ(p.lastAddress, 40);
  EXPECT_EQ(p.timeoutMs, 1500);
  EXPECT_EQ(p.checksums, (std::array<int, 2>{0, -1}));
  EXPECT_EQ(p.bauds[3], 9600);
  EXPECT_EQ(p.bauds[7], -1);
  EXPECT_TRUE(p.ethernet);
  EXPECT_TRUE(m.ClearModules());
}

TEST(SearchDialogModel, AddressesAndTimeOutOutsideTheirRangeAreRefused) {
  struct Case {
    int control;
    const char *text, *message;
  } cases[] = {
      {kStart, "256", "Please enter an integer between 0 and 255."},
      {kStart, "-1", "Please enter an integer between 0 and 255."},
      {kEnd, "1000", "Please enter an integer between 0 and 255."},
      {kEnd, "1x", "Please enter an integer."},
      {kTimeout, "65536", "Please enter an integer between 0 and 65535."},
  };
  for (const Case &k : cases) {
    // Fresh controls for every case: with one bad field among valid defaults, the single prompt
    // and the focus can come from that field alone.
    MapControls c;
    ui::InitSearchControls(c);
    c.SetText(k.control, k.text);
    ui::SearchDialogModel m;
    Answers prompts;
    EXPECT_FALSE(mfc::UpdateData(m, c, true, &prompts, ui::kSearchCaption)) << k.text;
    ASSERT_EQ(prompts.asked.size(), 1u) << k.text;
    EXPECT_EQ(prompts.asked[0].text, k.message);
    EXPECT_EQ(c.focused, k.control);
  }
}

TEST(SearchDialogModel, ButtonsOfEachState) {
  ui::SearchButtons idle = ui::SearchButtonsFor(false), busy = ui::SearchButtonsFor(true);
  EXPECT_TRUE(idle.search && idle.exit && !idle.stop);
  EXPECT_TRUE(!busy.search && !busy.exit && busy.stop);
}

TEST(SearchCommand, DisabledWhileTheMonitorOrPollingRuns) {
  testenv::ScopedRegistry registry;
  CDoc doc;
  EXPECT_TRUE(ui::SearchCommandEnabled(doc));
  doc.m_monitorOn = 1;
  EXPECT_FALSE(ui::SearchCommandEnabled(doc));
  // Each condition is undone before the next is set, so every refusal has one cause. The counters
  // are process globals and must return to their old values for the tests that follow.
  doc.m_monitorOn = 0;
  InterlockedIncrement(&g_scanRunCount);
  EXPECT_FALSE(ui::SearchCommandEnabled(doc)) << "polling runs";
  InterlockedDecrement(&g_scanRunCount);
  InterlockedIncrement(&g_opcGroupCount);
  EXPECT_FALSE(ui::SearchCommandEnabled(doc)) << "an OPC group reads by itself";
  InterlockedDecrement(&g_opcGroupCount);
  EXPECT_TRUE(ui::SearchCommandEnabled(doc));
}

struct ClearFixture {
  testenv::ScopedRegistry registry;
  CDoc doc;
  std::vector<std::string> messages;
  ClearFixture() {
    doc.OnNewDocument();
    doc.SetMessageSink([this](const std::string &m) { messages.push_back(m); });
    auto *d = new ODevice;
    d->m_name = "Old";
    // The device is linked both ways, parent pointer and group list, under the tree lock, which is
    // held until the constructor ends.
    CLockGuard lock(g_configTreeLock);
    d->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(d);
  }
};

TEST(SearchClearModules, UnsavedWorkIsOfferedForSavingFirst) {
  struct Case {
    // The first row of fields is the input, the second what is expected. In the last case answer
    // is false, yet the result is true, because the callback is not called.
    bool modified, answer;
    bool result, asked, cleared;
  } cases[] = {
      {true, false, false, true, false},  // cancelled: nothing cleared, no search
      {true, true, true, true, true},     // saved (or not): cleared
      {false, false, true, false, true},  // nothing to save: no question
  };
  for (const Case &k : cases) {
    ClearFixture f;
    f.doc.SetModifiedFlag(k.modified);
    bool asked = false;
    bool result = ui::ClearModulesBeforeSearch(f.doc, [&] {
      asked = true;
      return k.answer;
    });
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(f.doc.m_root.m_groups.empty(), k.cleared);
  }
}

TEST(SearchClearModules, WhileClientsAreConnectedNewRefusesAndTheTreeStays) {
  ClearFixture f;
  InterlockedIncrement(&g_moduleLockCount);
  // The result is true although New refused, so the search may go on and the old device stays in
  // the tree.
  EXPECT_TRUE(ui::ClearModulesBeforeSearch(f.doc, {}));
  // Restored before the checks, since the count is global and outlives this test.
  InterlockedDecrement(&g_moduleLockCount);
  EXPECT_EQ(f.doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(f.messages, std::vector<std::string>{CDoc::kClientsConnectedText});
}

}  // namespace
