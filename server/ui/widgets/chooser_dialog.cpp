// The start-up file chooser dialog (see ui/widgets/chooser_dialog.h).
#include "ui/widgets/chooser_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <cmath>
#include <filesystem>

#include "mfcqt/seams.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"

namespace ui {

namespace {

// Scales dialog units to pixels: a quarter of the average letter width across, an eighth of the
// font height down. With a width of 6 and a height of 16, the factors are 1.5 and 2, so (7, 6,
// 213, 62) becomes (11, 12, 320, 124), halves rounding away from zero.
QRect Dlu(const QFontMetrics &fm, int x, int y, int w, int h) {
  const double bx =
      fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0 / 4.0;
  const double by = fm.height() / 8.0;
  return QRect(int(std::lround(x * bx)), int(std::lround(y * by)), int(std::lround(w * bx)),
               int(std::lround(h * by)));
}

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

// Returns "" when the user cancels, as ChooserOptions::browse does.
std::string BrowseForFile(QWidget *parent) {
  QString filter = Q(kDocumentFilter) + ";;All Files (*)";
  return QFileDialog::getOpenFileName(parent, "Open", QString(), filter).toStdString();
}

}  // namespace

// Builds the list and wires it to the model, which is told only the number of rows. The rows shown
// come from the same call with the same arguments, so a row's index means the same in both.
StartupChooserDialog::StartupChooserDialog(const CRecentFileList &list,
                                           const std::string &currentDir, int timeoutMs,
                                           QWidget *parent)
    : QDialog(parent), m_model(int(ChooserRows(list, currentDir).size())) {
  const std::string name = ChooserDocumentName(chooser::kDocumentString);
  setWindowTitle(Q(ChooserFormat(chooser::kCaption, name)));
  // No system menu: no close box either; Escape still cancels.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  const QFontMetrics fm(font());
  setFixedSize(Dlu(fm, 0, 0, 227, 92).size());

  m_list = new QTreeWidget(this);
  m_list->setObjectName("rows");
  m_list->setGeometry(Dlu(fm, 7, 6, 213, 62));
  m_list->setColumnCount(2);
  m_list->setHeaderHidden(true);
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setFrameShape(QFrame::StyledPanel);
  m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The selection stays shown while the list has no focus.
  QPalette pal = m_list->palette();
  pal.setColor(QPalette::Inactive, QPalette::Highlight,
               pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
               pal.color(QPalette::Active, QPalette::HighlightedText));
  m_list->setPalette(pal);
  const QColor text = QColor::fromRgb(QRgb(0xFF000000u | chooser::kListTextColor));
  for (const std::string &row : ChooserRows(list, currentDir)) {
    // Giving the list as parent appends the item at the top level, so its index there is the row
    // number that SelectedRow returns.
    auto *item = new QTreeWidgetItem(m_list, QStringList{Q(row), QString()});
    item->setForeground(0, text);
  }
  // Both columns as wide as the list's client area (the second one stays empty).
  const int width = m_list->width() - 2 * m_list->frameWidth();
  // Otherwise the header would stretch the last column and override the width set for it below.
  m_list->header()->setStretchLastSection(false);
  m_list->setColumnWidth(0, width);
  m_list->setColumnWidth(1, width);

  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("ok");
  mfcqt::MakeFlatButton(m_ok);
  m_ok->setGeometry(Dlu(fm, 170, 71, 50, 14));
  m_ok->setEnabled(false);
  // Enter is handled in keyPressEvent, not by an automatic default button.
  m_ok->setAutoDefault(false);
  connect(m_ok, &QPushButton::clicked, this, &StartupChooserDialog::accept);

  connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &StartupChooserDialog::OnSelectionChanged);
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, &StartupChooserDialog::OnDoubleClicked);

  m_timeout.setSingleShot(true);
  // Rejecting gives the same result as Escape; the flag, set before the dialog ends, is what tells
  // the two apart.
  connect(&m_timeout, &QTimer::timeout, this, [this] {
    m_timedOut = true;
    reject();
  });
  // The time runs from construction, not from the moment the dialog is shown.
  if (timeoutMs > 0) m_timeout.start(timeoutMs);
}

// The top-level index of the selected row, or -1 with no selection; accept and OnDoubleClicked
// pass either on to the model.
int StartupChooserDialog::SelectedRow() const {
  QList<QTreeWidgetItem *> sel = m_list->selectedItems();
  return sel.isEmpty() ? -1 : m_list->indexOfTopLevelItem(sel.front());
}

// A selected row yields one index per column, so the test for column 0 reports each row to the
// model once. OK is updated last, when the model knows of both changes.
void StartupChooserDialog::OnSelectionChanged(const QItemSelection &selected,
                                              const QItemSelection &deselected) {
  // The rows that lost their selection first, then the one that gained it, as the list tells.
  for (const QModelIndex &i : deselected.indexes())
    if (i.column() == 0) m_model.OnSelectionChanged(i.row(), false);
  for (const QModelIndex &i : selected.indexes())
    if (i.column() == 0) m_model.OnSelectionChanged(i.row(), true);
  m_ok->setEnabled(m_model.OkEnabled());
}

// Calls the base accept, since the override would ask the model again through OnOk. When the model
// declines, the dialog stays open and its timer keeps running.
void StartupChooserDialog::OnDoubleClicked() {
  if (m_model.OnDoubleClick(SelectedRow())) {
    m_timeout.stop();
    QDialog::accept();
  }
}

// Overrides the base so that the button and Enter both ask the model first. A refusal returns
// before the timer is stopped, so it doesn't extend the time-out.
void StartupChooserDialog::accept() {
  if (!m_model.OnOk(SelectedRow())) return;
  m_timeout.stop();
  QDialog::accept();
}

// Enter reaches accept even while the OK button is disabled, which leaves the decision to the
// model.
void StartupChooserDialog::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);  // Escape cancels
}

// The cast gives null both without an application and with one that isn't a QApplication, which
// widgets need.
bool ChooserDisplayAvailable() {
  if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

// cmd is parsed in every case; the early returns leave the outcome at its defaults. Only an
// accepted dialog goes on to ApplyChooserChoice.
ChooserOutcome RunStartupChooser(std::span<const std::string> args, CommandLineInfo &cmd,
                                 const CRecentFileList &list, const ChooserOptions &options) {
  ChooserOutcome outcome;
  cmd = ParseCommandLine(args);
  if (cmd.shellCommand != CommandLineInfo::kFileNew) return outcome;
  const bool display =
      options.displayAvailable ? options.displayAvailable() : ChooserDisplayAvailable();
  if (!display) return outcome;
  std::string dir = options.currentDir;
  if (dir.empty()) {
    // On failure current_path gives an empty path, and dir becomes "/". Otherwise "/home/a"
    // becomes "/home/a/" and "/" stays as it is. A directory given in the options is used
    // unchanged, so it must already end with a separator.
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
    if (dir.empty() || dir.back() != '/') dir += '/';
  }
  // Lives until the function returns: after it closes, its model is still read and it still serves
  // as parent for the prompts below.
  StartupChooserDialog dlg(list, dir, options.timeoutMs);
  outcome.shown = true;
  int result = options.run ? options.run(dlg) : dlg.exec();
  // A cancel and a time-out both end here, with shown set and cmd as parsed.
  if (result != QDialog::Accepted) return outcome;
  auto browse = [&]() -> std::string {
    return options.browse ? options.browse(&dlg) : BrowseForFile(&dlg);
  };
  // Without a prompt service from the options, a local one is made for this single message, with
  // the chooser as its parent.
  auto lastOne = [&] {
    mfc::Prompt p{std::string(chooser::kLastOneText), std::string(kAppTitle)};
    if (options.prompts) {
      options.prompts->Ask(p);
    } else {
      mfcqt::QtPromptService qt(&dlg);
      qt.Ask(p);
    }
  };
  ApplyChooserChoice(dlg.Model(), list, browse, lastOne, cmd, outcome);
  return outcome;
}

}  // namespace ui
