// Dialog data exchange: loading fills the controls, saving parses and validates, the first
// failing control stops the exchange, is reported and gets the focus.
#include "mfc/ddx.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// Keeps the controls' contents in maps, so the exchange runs without any window. Focus only notes
// the last id it was given.
struct MapControls : mfc::DialogControls {
  std::map<int, std::string> text;
  std::map<int, int> ints;
  int focused = 0;
  std::string GetText(int id) const override {
    auto it = text.find(id);
    return it == text.end() ? std::string() : it->second;
  }
  void SetText(int id, const std::string &t) override { text[id] = t; }
  int GetInt(int id) const override {
    auto it = ints.find(id);
    // An unset control reads as -1, which cannot be mistaken for a check state of 0 or 1.
    return it == ints.end() ? -1 : it->second;
  }
  void SetInt(int id, int v) override { ints[id] = v; }
  void Focus(int id) override { focused = id; }
};

// Answers at once, so a failed check does not block the test, and keeps each prompt for
// comparison.
struct RecordingPrompts : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

struct Model : mfc::CDialogModel {
  std::string name = "Tag1";
  int rate = 1000;
  double deadband = 0.5;
  int check = 1;
  // The order of these lines decides which control fails first. Each check follows the transfer of
  // its own value, because it tests what has just been stored. The check box comes last and shows
  // whether the exchange went on after a failure.
  void DoDataExchange(mfc::CDataExchange &dx) override {
    mfc::DDX_Text(dx, 1, name);
    mfc::DDV_MaxChars(dx, 1, name, 8);
    mfc::DDX_Text(dx, 2, rate);
    mfc::DDV_MinMaxInt(dx, 2, rate, 10, 60000);
    mfc::DDX_Text(dx, 3, deadband);
    mfc::DDV_MinMaxDouble(dx, 3, deadband, 0, 100);
    mfc::DDX_Check(dx, 4, check);
  }
};

}  // namespace

TEST(DataExchange, LoadingFillsTheControls) {
  Model m;
  MapControls c;
  EXPECT_TRUE(mfc::UpdateData(m, c, false));
  EXPECT_EQ(c.text[1], "Tag1");
  EXPECT_EQ(c.text[2], "1000");
  EXPECT_EQ(c.text[3], "0.5");
  EXPECT_EQ(c.ints[4], 1);
}

TEST(DataExchange, SavingParsesValidatesAndStopsAtTheFirstBadControl) {
  struct Case {
    const char *name, *rate, *deadband;
    int failed;  // 0: all saved
    const char *message;
  };
  // Spaces around a number are accepted, and 1e1 is read as 10. Text after the digits, an empty
  // field and 99999999999, which does not fit a 32-bit int, count as no integer at all. The text
  // nan must be refused while parsing, since comparisons with it are false and a range check could
  // let it pass.
  const Case cases[] = {
      {"Pump", " 250 ", "1e1", 0, ""},
      {"Pump", "-10", "1", 2, "Please enter an integer between 10 and 60000."},
      {"Pump", "12x", "1", 2, "Please enter an integer."},
      {"Pump", "", "1", 2, "Please enter an integer."},
      {"Pump", "99999999999", "1", 2, "Please enter an integer."},
      {"Pump", "100", "abc", 3, "Please enter a number."},
      {"Pump", "100", "nan", 3, "Please enter a number."},
      {"Pump", "100", "101", 3, "Please enter a number between 0 and 100."},
      {"VeryLongName", "100", "1", 1, "Please enter no more than 8 characters."},
  };
  for (const Case &k : cases) {
    Model m;
    MapControls c;
    RecordingPrompts p;
    c.text = {{1, k.name}, {2, k.rate}, {3, k.deadband}};
    // The control holds 0 and the model 1, so the model's value tells whether this field was
    // reached.
    c.ints = {{4, 0}};
    bool ok = mfc::UpdateData(m, c, true, &p, "Tag");
    EXPECT_EQ(ok, k.failed == 0) << k.rate << " " << k.deadband;
    if (k.failed == 0) {
      EXPECT_TRUE(p.asked.empty());
      EXPECT_EQ(m.name, "Pump");
      EXPECT_EQ(m.rate, 250);
      EXPECT_EQ(m.deadband, 10.0);
      EXPECT_EQ(m.check, 0);
      continue;
    }
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0].text, k.message);
    EXPECT_EQ(p.asked[0].caption, "Tag");
    EXPECT_EQ(p.asked[0].icon, mfc::PromptIcon::kExclamation);
    EXPECT_EQ(c.focused, k.failed);
    EXPECT_EQ(m.check, 1) << "a field after the failing one was changed";
    // When control 3 fails, control 2 has already been stored as 100. Nothing is rolled back, so a
    // caller must expect a partly updated model.
    if (k.failed > 2) {
      EXPECT_EQ(m.rate, 100) << "fields before the failing one are saved";
    }
  }
}
