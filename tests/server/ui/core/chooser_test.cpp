// The start-up file chooser's rows, its selection rules and what a confirmed choice makes of
// the command line and of the document start-up opens.
#include "ui/core/chooser.h"

#include <gtest/gtest.h>

#include "ui/core/profile.h"

namespace {

// Adds from n down to 1 because the latest addition goes to the front: line1 ends up at index 0
// and linen at n - 1. With n 0 the list stays empty.
ui::CRecentFileList ListOf(int n, const std::string &dir = "/srv/plant/") {
  ui::CRecentFileList list;
  for (int i = n; i >= 1; --i) list.Add(dir + "line" + std::to_string(i) + ".tdb");
  return list;
}

}  // namespace

TEST(ChooserRows, NumberTheRecentFilesBetweenTheBrowseAndEndRows) {
  // No files, the last count with one digit, the first with two, and sixteen.
  for (int n : {0, 9, 10, 16}) {
    SCOPED_TRACE(n);
    ui::CRecentFileList list = ListOf(n);
    std::vector<std::string> rows = ui::ChooserRows(list, "/home/op/");
    // Two more than the files, for the browse row and the end row. It is an assertion because the
    // checks below index into the rows.
    ASSERT_EQ(rows.size(), size_t(n + 2));
    EXPECT_EQ(rows.front(), "Click here to browse more files ...");
    EXPECT_EQ(rows.back(), "End of files ... ");
    for (int i = 1; i <= n; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%02d", i);
      // Row i shows list entry i - 1, since the browse row takes row 0.
      EXPECT_EQ(rows[size_t(i)],
                std::string(number) + ".  /srv/plant/line" + std::to_string(i) + ".tdb");
    }
  }
  // Ten and more are numbered "10" ... "16".
  std::vector<std::string> rows = ui::ChooserRows(ListOf(16), "/");
  EXPECT_EQ(rows[9].substr(0, 5), "09.  ");
  EXPECT_EQ(rows[10].substr(0, 5), "10.  ");
  EXPECT_EQ(rows[16].substr(0, 5), "16.  ");
}

TEST(ChooserRows, StopAtTheFirstEmptyEntry) {
  ui::CRecentFileList list;
  list.Set(0, "/a/one.tdb");
  // Index 1 stays empty, and the listing ends there even though a later entry is filled.
  list.Set(2, "/a/three.tdb");  // after a hole: not listed
  std::vector<std::string> rows = ui::ChooserRows(list, "/");
  // Browse row, one file, end row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "01.  /a/one.tdb");
}

TEST(ChooserRows, DisplayNamesAreRelativeToTheCurrentFolderAndShortened) {
  // In the current folder: the file name alone, however long.
  EXPECT_EQ(ui::ChooserDisplayName("/home/op/plant.tdb", "/home/op/"), "plant.tdb");
  // This name has 41 characters, more than the limit of 30, yet it isn't cut.
  EXPECT_EQ(
      ui::ChooserDisplayName("/home/op/a-very-long-configuration-name-indeed.tdb", "/home/op/"),
      "a-very-long-configuration-name-indeed.tdb");
  // Below it or elsewhere: the path, shortened to 30 characters but never below the name.
  EXPECT_EQ(ui::ChooserDisplayName("/home/op/sub/plant.tdb", "/home/op/"),
            "/home/op/sub/plant.tdb");
  // The path has 41 characters. Keeping "/plants" would still give 34, so the folders are dropped
  // up to "/north", which leaves 27.
  EXPECT_EQ(ui::ChooserDisplayName("/srv/quovin/plants/north/boiler/house.tdb", "/home/"),
            "/.../north/boiler/house.tdb");
  EXPECT_EQ(ui::ChooserDisplayName("/srv/x/a-very-long-configuration-name-indeed.tdb", "/"),
            "a-very-long-configuration-name-indeed.tdb");
}

TEST(ChooserTexts, TheDocumentNameReplacesPercentS) {
  std::string name = ui::ChooserDocumentName(ui::chooser::kDocumentString);
  EXPECT_EQ(name, "QUOVIN Document");
  // A string without a line break has no part to take the name from, so the plain word is used.
  EXPECT_EQ(ui::ChooserDocumentName("no line break"), "Document");
  EXPECT_EQ(ui::ChooserFormat(ui::chooser::kCaption, name), "Open a QUOVIN Document");
  EXPECT_EQ(ui::ChooserFormat(ui::chooser::kOpenRadio, name), "&Open an existing QUOVIN Document");
  // Every %s is replaced by the same name, and a lone percent sign stays as it is, unlike with
  // printf.
  EXPECT_EQ(ui::ChooserFormat("%s and %s, 100%", "x"), "x and x, 100%");
}

TEST(ChooserModel, OkIsEnabledOnlyWhileARowOtherThanTheLastIsSelected) {
  // The argument counts all rows, so the end row is the last index, 4 here.
  ui::StartupChooserModel m(5);  // browse, three files, end
  EXPECT_FALSE(m.OkEnabled());
  EXPECT_EQ(m.OpenMode(), 0);
  m.OnSelectionChanged(2, true);
  EXPECT_TRUE(m.OkEnabled());
  EXPECT_EQ(m.OpenMode(), 1);
  // The same call with false reports that the row lost its selection, which disables OK again.
  m.OnSelectionChanged(2, false);
  EXPECT_FALSE(m.OkEnabled());
  m.OnSelectionChanged(4, true);  // the end row
  EXPECT_FALSE(m.OkEnabled());
  m.OnSelectionChanged(0, true);
  EXPECT_TRUE(m.OkEnabled());
}

TEST(ChooserModel, DoubleClickConfirmsARowButNeverTheEndRow) {
  ui::StartupChooserModel m(4);
  // The double click alone doesn't set the open mode; a selection change has to come first.
  EXPECT_FALSE(m.OnDoubleClick(1));  // nothing was selected before: open mode still 0
  m.OnSelectionChanged(3, true);
  EXPECT_FALSE(m.OnDoubleClick(3));
  m.OnSelectionChanged(1, true);
  EXPECT_TRUE(m.OnDoubleClick(1));
  EXPECT_EQ(m.SelectedRow(), 1);
  // -1 means that no row was hit, and it is refused even though a row had been confirmed before.
  EXPECT_FALSE(m.OnDoubleClick(-1));
}

TEST(ChooserModel, OkWithOpenModeAndNoSelectionKeepsTheDialogOpen) {
  ui::StartupChooserModel m(3);
  // True lets the dialog end. With open mode 0 no row is needed, so -1 is accepted.
  EXPECT_TRUE(m.OnOk(-1));  // open mode 0: ends, nothing chosen
  m.OnSelectionChanged(1, true);
  EXPECT_FALSE(m.OnOk(-1));
  EXPECT_TRUE(m.OnOk(1));
  EXPECT_EQ(m.SelectedRow(), 1);
}

TEST(ChooserChoice, EachRowFillsTheCommandLineAsItShould) {
  ui::CRecentFileList list = ListOf(3);
  // Row and browsed are the inputs, the latter being what the file prompt returns; the other
  // fields are the expected results.
  struct Case {
    int row;
    std::string browsed;
    ui::CommandLineInfo::ShellCommand command;
    std::string file;
    bool fromList;
    int lastOnes;
  };
  const Case cases[] = {
      {0, "/picked/other.tdb", ui::CommandLineInfo::kFileOpen, "/picked/other.tdb", false, 0},
      {0, "", ui::CommandLineInfo::kFileNew, "", false, 0},  // the prompt was cancelled
      {1, "", ui::CommandLineInfo::kFileOpen, "/srv/plant/line1.tdb", true, 0},
      {3, "", ui::CommandLineInfo::kFileOpen, "/srv/plant/line3.tdb", true, 0},
      {4, "", ui::CommandLineInfo::kFileNew, "", false, 1},  // the end row
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    ui::StartupChooserModel m(5);
    // Row 1 stands in for the end row here, and OnOk below then gets the real row 4. The choice
    // follows the row given to OnOk.
    m.OnSelectionChanged(c.row == 4 ? 1 : c.row, true);  // open mode 1
    ASSERT_TRUE(m.OnOk(c.row));
    ui::CommandLineInfo cmd;
    ui::ChooserOutcome out;
    int browses = 0, lastOnes = 0;
    // The first callback asks for a file and may run only for row 0; the second may run only for
    // the end row. The counters check both.
    ui::ApplyChooserChoice(
        m, list,
        [&] {
          ++browses;
          return c.browsed;
        },
        [&] { ++lastOnes; }, cmd, out);
    EXPECT_EQ(cmd.shellCommand, c.command);
    EXPECT_EQ(cmd.fileName, c.file);
    EXPECT_EQ(out.fromRecentList, c.fromList);
    EXPECT_EQ(browses, c.row == 0 ? 1 : 0);
    EXPECT_EQ(lastOnes, c.lastOnes);
  }
}

TEST(ChooserChoice, CancelOrOpenModeZeroChangesNothing) {
  ui::StartupChooserModel m(3);
  ASSERT_TRUE(m.OnOk(-1));
  ui::CommandLineInfo cmd;
  ui::ChooserOutcome out;
  // The prompt would return a file name, so the empty name checked below shows that its answer
  // never reached the command line.
  ui::ApplyChooserChoice(
      m, ListOf(1), [] { return std::string("/x.tdb"); }, {}, cmd, out);
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileNew);
  EXPECT_TRUE(cmd.fileName.empty());
}

TEST(ChooserChoice, AStaleRecentFileGivesWayToANewConfigurationInsteadOfEndingStartup) {
  ui::CRecentFileList list = ListOf(2);
  ui::StartupChooserModel m(4);
  // Row 2 is list entry 1, line2.
  m.OnSelectionChanged(2, true);
  ASSERT_TRUE(m.OnOk(2));
  ui::CommandLineInfo cmd;
  ui::ChooserOutcome out;
  ui::ApplyChooserChoice(m, list, {}, {}, cmd, out);
  auto exists = [](const std::string &) { return false; };  // every listed file is gone
  // The most recent file, line1, is passed as well, but the row chosen in the dialog wins. The
  // file is offered for opening although exists says no, so its absence is dealt with only once
  // opening fails.
  ui::DocumentChoice doc = ui::ChooseStartupDocument(cmd, out, list[0], exists);
  ASSERT_TRUE(doc.open);
  EXPECT_EQ(doc.file, "/srv/plant/line2.tdb");
  EXPECT_EQ(ui::OnDocumentOpenFailed(doc), ui::OpenFailureStep::kNewDocument);
  // A file the user browsed for, or named on the command line, still ends start-up.
  ui::CommandLineInfo named;
  named.shellCommand = ui::CommandLineInfo::kFileOpen;
  named.fileName = "/picked.tdb";
  // Both cases ask for a file to be opened; what differs is the chooser outcome. The default one
  // doesn't mark the file as taken from the recent list, so a failure ends start-up.
  ui::DocumentChoice picked = ui::ChooseStartupDocument(named, ui::ChooserOutcome{}, "", exists);
  EXPECT_EQ(ui::OnDocumentOpenFailed(picked), ui::OpenFailureStep::kEndStartup);
}

TEST(ChooserChoice, BrowseCancelledWithNoRecentFileLeadsToANewConfiguration) {
  ui::CRecentFileList empty;
  ui::StartupChooserModel m(2);
  m.OnSelectionChanged(0, true);
  ASSERT_TRUE(m.OnOk(0));
  ui::CommandLineInfo cmd;
  ui::ChooserOutcome out;
  ui::ApplyChooserChoice(
      m, empty, [] { return std::string(); }, {}, cmd, out);
  // Here exists would accept any path, so it is the empty recent name that keeps a document from
  // being opened.
  ui::DocumentChoice doc =
      ui::ChooseStartupDocument(cmd, out, "", [](const std::string &) { return true; });
  EXPECT_FALSE(doc.open);
}
