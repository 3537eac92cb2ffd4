// The start-up file chooser's rows and rules (see ui/core/chooser.h).
#include "ui/core/chooser.h"

#include <cstdio>

#include "ui/core/profile.h"
#include "ui/core/tables.h"

namespace ui {

std::string ChooserDocumentName(std::string_view documentString) {
  size_t nl = documentString.rfind('\n');
  if (nl == std::string_view::npos) return "Document";
  return std::string(documentString.substr(nl + 1));
}

std::string ChooserFormat(std::string_view text, std::string_view name) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bounds test lets a '%' at the very end through as plain text. Inserted names are not
    // scanned again, so a "%s" inside name stays as it is.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += name;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ChooserDisplayName(std::string_view path, std::string_view currentDir) {
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The compared part keeps its trailing separator, as currentDir has one. The match is exact,
  // including letter case and the kind of slash.
  if (sep != std::string_view::npos && !currentDir.empty() && path.substr(0, sep + 1) == currentDir)
    return std::string(name);
  std::string shortened = AbbreviatePath(path, CRecentFileList::kDisplayLength);
  // A shortened path with fewer characters than the file name would have cut into the name, so the
  // name is shown instead.
  if (shortened.size() < name.size()) return std::string(name);
  return shortened;
}

std::vector<std::string> ChooserRows(const CRecentFileList &list, std::string_view currentDir) {
  std::vector<std::string> rows;
  rows.emplace_back(chooser::kBrowseRow);
  for (int i = 0; i < list.Size(); ++i) {
    // Stopping here rather than skipping keeps row n tied to entry n - 1, which ApplyChooserChoice
    // relies on.
    if (list[i].empty()) break;
    char number[16];
    std::snprintf(number, sizeof number, "%02d", i + 1);
    rows.push_back(std::string(number) + ".  " + ChooserDisplayName(list[i], currentDir));
  }
  rows.emplace_back(chooser::kEndRow);
  return rows;
}

void StartupChooserModel::OnSelectionChanged(int row, bool selected) {
  if (selected && row >= 0 && row < m_rows && !IsEndRow(row)) {
    m_okEnabled = true;
    m_openMode = 1;
  } else {
    // The open mode stays at 1 once a usable row has been selected; only the button is disabled.
    m_okEnabled = false;
  }
}

bool StartupChooserModel::OnOk(int selected) {
  m_selectedRow = selected;
  // Refuses only when a row was selected earlier and none is now. With mode 0 the dialog ends, and
  // ApplyChooserChoice then leaves the command line alone.
  return !(m_openMode == 1 && selected < 0);
}

bool StartupChooserModel::OnDoubleClick(int selected) {
  m_selectedRow = selected;
  // The end row is refused here, although OnOk by itself would accept it.
  if (m_openMode != 1 || selected < 0 || IsEndRow(selected)) return false;
  return OnOk(selected);
}

void ApplyChooserChoice(const StartupChooserModel &model, const CRecentFileList &list,
                        const std::function<std::string()> &browse,
                        const std::function<void()> &lastOne, CommandLineInfo &cmd,
                        ChooserOutcome &outcome) {
  if (model.OpenMode() != 1) return;
  int row = model.SelectedRow();
  std::string file;
  bool fromList = false;
  // Row 0 is the browse row, so the row labelled "03." is row 3 and takes list[2]. A cancelled
  // prompt and the end row both leave file empty.
  if (row == 0) {
    if (browse) file = browse();
  } else if (model.IsEndRow(row)) {
    if (lastOne) lastOne();
  } else if (row > 0 && row - 1 < list.Size()) {
    file = list[row - 1];
    fromList = !file.empty();
  }
  if (file.empty()) {
    // Nothing chosen: the new-document command stays, and start-up's fallback follows.
    cmd.shellCommand = CommandLineInfo::kFileNew;
    cmd.fileName.clear();
    return;
  }
  cmd.shellCommand = CommandLineInfo::kFileOpen;
  cmd.fileName = file;
  outcome.fromRecentList = fromList;
}

DocumentChoice ChooseStartupDocument(const CommandLineInfo &cmd, const ChooserOutcome &outcome,
                                     const std::string &recentFile1,
                                     const std::function<bool(const std::string &)> &fileExists) {
  DocumentChoice c = ChooseDocument(cmd, recentFile1, fileExists);
  // The flag is set only if ChooseDocument settled on the very file picked in the chooser, not on
  // some other document.
  if (outcome.fromRecentList && c.open && c.file == cmd.fileName) c.fromRecentList = true;
  return c;
}

}  // namespace ui
