// The start-up file chooser dialog and its entry point. The dialog lists the rows of
// ui/core/chooser.h in dark red, with OK enabled only while a row other than the last is
// selected; a double click on such a row confirms it, Escape cancels, and an unanswered
// dialog closes by itself after its time-out as if cancelled. RunStartupChooser is what
// start-up calls after a start by COM with DialogOpenFlag 2, before the main window exists.
// Window thread only.
#pragma once
#include <QDialog>
#include <QItemSelection>
#include <QTimer>
#include <functional>
#include <span>
#include <string>

#include "mfc/seams.h"
#include "ui/core/chooser.h"

class QPushButton;
class QTreeWidget;

namespace ui {

class CRecentFileList;

class StartupChooserDialog : public QDialog {
 public:
  // list must outlive the dialog. currentDir ends with a separator. timeoutMs 0: no time-out.
  StartupChooserDialog(const CRecentFileList &list, const std::string &currentDir, int timeoutMs,
                       QWidget *parent = nullptr);
  QTreeWidget *List() const { return m_list; }
  QPushButton *OkButton() const { return m_ok; }
  const StartupChooserModel &Model() const { return m_model; }
  bool TimedOut() const { return m_timedOut; }
  int SelectedRow() const;

  // OK or Enter: ends with OK unless the model keeps the dialog open.
  void accept() override;

 protected:
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void OnSelectionChanged(const QItemSelection &selected, const QItemSelection &deselected);
  void OnDoubleClicked();

  StartupChooserModel m_model;
  QTreeWidget *m_list;
  QPushButton *m_ok;
  QTimer m_timeout;
  bool m_timedOut = false;
};

// Runs a dialog modally and returns its result; the default is QDialog::exec.
using DialogRunner = std::function<int(QDialog &)>;

struct ChooserOptions {
  // Whether a user can see the dialog. Without one (no application, or an offscreen or
  // minimal platform) the chooser is not shown and start-up takes its fallback.
  std::function<bool()> displayAvailable;
  int timeoutMs = chooser::kDefaultTimeoutMs;
  // The file-open prompt of the browse row; "" when cancelled. Default: a file dialog with
  // the filter "Tag Configuration Files (*.tdb)".
  std::function<std::string(QWidget *)> browse;
  mfc::PromptService *prompts = nullptr;  // "Last One"; null: a message box
  DialogRunner run;                       // default: exec
  std::string currentDir;                 // default: the process's, with a trailing '/'
};

// True when the application's platform shows windows to a user.
bool ChooserDisplayAvailable();

// Parses args (the command line without the program name) into cmd; when it asks for nothing
// but a new document, and a display is there, shows the chooser and applies a confirmed choice
// to cmd (ApplyChooserChoice). The outcome goes to ChooseStartupDocument.
ChooserOutcome RunStartupChooser(std::span<const std::string> args, CommandLineInfo &cmd,
                                 const CRecentFileList &list, const ChooserOptions &options = {});

}  // namespace ui
