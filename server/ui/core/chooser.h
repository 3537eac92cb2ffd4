// The start-up file chooser: after a start by COM with DialogOpenFlag 2 the program asks which
// configuration to load before the document exists. A list shows a first row that opens the
// file-open prompt, one numbered row per recent file ("01.  plant.tdb" ... "16.  ...") and a
// last row that ends the list; OK is enabled only while a row other than the last is
// selected. This file holds the rows, the selection rules and what a confirmed choice makes of
// the command line; the dialog itself is ui/widgets/chooser_dialog.h.
//
// Start-up never waits on the chooser for good: without a display it is not shown, and the
// dialog gives up after a time-out as if cancelled. A recent file chosen here that cannot be
// opened (it was moved or deleted since) gives way to a new configuration instead of ending
// start-up (ChooseStartupDocument). Window thread only.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/cmdline.h"
#include "ui/core/startup.h"

namespace ui {

class CRecentFileList;

namespace chooser {
inline constexpr std::string_view kCaption = "Open a %s";
inline constexpr std::string_view kCreateRadio = "&Create a new %s";
inline constexpr std::string_view kOpenRadio = "&Open an existing %s";
inline constexpr std::string_view kBrowseRow = "Click here to browse more files ...";
inline constexpr std::string_view kEndRow = "End of files ... ";
inline constexpr std::string_view kLastOneText = "Last One";
// The document template string: its text after the last line break names the document type.
inline constexpr std::string_view kDocumentString =
    "MORVAX\n\nTag Configuration\nTag Configuration Files (*.tdb)\n.tdb\nQUOVINSvr.Document\n"
    "QUOVIN Document";
inline constexpr int kDialogId = 158;
inline constexpr int kListId = 1019;
inline constexpr int kOkId = 1;
inline constexpr int kCreateRadioId = 1027;
inline constexpr int kOpenRadioId = 1025;
inline constexpr unsigned kListTextColor = 0x7F0000;  // RGB(127, 0, 0) as 0xRRGGBB
// How long the dialog waits for an answer before it closes as if cancelled.
inline constexpr int kDefaultTimeoutMs = 60000;
}  // namespace chooser

// The document type's name: the text after the last line break of the document string, or
// "Document" when it has none.
std::string ChooserDocumentName(std::string_view documentString);
// text with every "%s" replaced by name.
std::string ChooserFormat(std::string_view text, std::string_view name);

// The name a recent file shows in the list: the file name alone when the file lies in
// currentDir (which ends with a separator), else the path shortened to 30 characters; never
// less than the whole file name.
std::string ChooserDisplayName(std::string_view path, std::string_view currentDir);

// The rows, top to bottom: the browse row, one row per listed file up to the first empty
// entry ("01.  name", two digits, a period and two blanks), the end row.
std::vector<std::string> ChooserRows(const CRecentFileList &list, std::string_view currentDir);

// The dialog's state and rules, given the number of rows (at least 2: browse and end rows).
class StartupChooserModel {
 public:
  explicit StartupChooserModel(int rows) : m_rows(rows) {}

  int Rows() const { return m_rows; }
  bool IsEndRow(int row) const { return row == m_rows - 1; }
  bool OkEnabled() const { return m_okEnabled; }
  int OpenMode() const { return m_openMode; }  // 0 nothing chosen, 1 open the selected row
  int SelectedRow() const { return m_selectedRow; }

  // The list's selection changed: row gained (selected) or lost its selection.
  void OnSelectionChanged(int row, bool selected);
  // OK or Enter with selected the list's selection (-1 none). True: the dialog ends with OK.
  bool OnOk(int selected);
  // A double click with selected the list's selection. True: confirmed as by OK.
  bool OnDoubleClick(int selected);

 private:
  int m_rows;
  bool m_okEnabled = false;  // disabled at start
  int m_openMode = 0;
  int m_selectedRow = -1;
};

// What the chooser did.
struct ChooserOutcome {
  bool shown = false;           // the dialog was shown
  bool fromRecentList = false;  // the file in the command line is a recent-file row's
};

// Applies a dialog that ended with OK to cmd: the browse row takes the file from browse ("" when
// cancelled); the end row shows "Last One" through lastOne; row n takes recent entry n - 1.
// Without a chosen file cmd keeps the new-document command and no file; with one it opens it.
void ApplyChooserChoice(const StartupChooserModel &model, const CRecentFileList &list,
                        const std::function<std::string()> &browse,
                        const std::function<void()> &lastOne, CommandLineInfo &cmd,
                        ChooserOutcome &outcome);

// The document start-up opens after the chooser: as ChooseDocument, but a file picked from the
// recent-file rows counts as coming from the recent list, so failing to open it gives way to a
// new configuration (OnDocumentOpenFailed) rather than ending start-up.
DocumentChoice ChooseStartupDocument(const CommandLineInfo &cmd, const ChooserOutcome &outcome,
                                     const std::string &recentFile1,
                                     const std::function<bool(const std::string &)> &fileExists);

}  // namespace ui
