/*
 * Builds the module search window and runs one search at a time. Search copies the controls into
 * the model, picks a port and, for an Ethernet search, a finder, and gives the worker raw pointers
 * to both. Progress, found devices and the worker's end come back as calls queued to the dialog;
 * Qt delivers them in posting order, so devices reported before the end are in the document when
 * the end is handled. WorkerEnded joins the worker, then either finishes the search or wakes the
 * wait that Stop, Exit or the destructor runs. Finish drops the port and finder, resets the
 * buttons and closes the dialog if required.
 */
#include "ui/widgets/search_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "tagdb/document/document.h"
#include "tagdb/polling/device_paths.h"
#include "ui/core/ids.h"
#include "ui/core/search_channel.h"
#include "ui/core/tables.h"

namespace ui {

using namespace search_ids;

// ---- the slot card editor

void GuiSlotCardEditor::EditAnalogInputSettings(int slot, bool reset) {
  // An empty function skips the dispatcher altogether, so the worker goes on without a dialog.
  // Capturing slot and reset by reference relies on InvokeBlocking returning only after the
  // function has run.
  if (m_input) m_dispatcher.InvokeBlocking([&] { m_input(slot, reset); });
}

void GuiSlotCardEditor::EditAnalogOutputSettings(int slot, bool reset) {
  if (m_output) m_dispatcher.InvokeBlocking([&] { m_output(slot, reset); });
}

// ---- the worker's sink: queued calls to the dialog

class SearchModulesDialog::Sink final : public ISearchSink {
 public:
  explicit Sink(SearchModulesDialog *dialog) : m_dialog(dialog) {}
  void ShowProgress(int percent, const std::string &text) override {
    // The text is copied here, because the caller's string may be gone when the queued call runs.
    QString t = QString::fromStdString(text);
    SearchModulesDialog *d = m_dialog;
    QMetaObject::invokeMethod(
        d, [d, percent, t] { d->ShowProgress(percent, t); }, Qt::QueuedConnection);
  }
  // A lambda that captured the unique_ptr itself could not be copied, so a shared holder carries
  // it and the device is moved out of the holder on delivery.
  void AddModule(std::unique_ptr<ODevice> device) override {
    // Held by the queued call: a call that is never delivered frees the device.
    auto held = std::make_shared<std::unique_ptr<ODevice>>(std::move(device));
    SearchModulesDialog *d = m_dialog;
    QMetaObject::invokeMethod(
        d, [d, held] { d->TakeModule(std::move(*held)); }, Qt::QueuedConnection);
  }

 private:
  SearchModulesDialog *m_dialog;
};

// ---- the dialog

SearchModulesDialog::SearchModulesDialog(WindowContext &ctx, SearchServices services,
                                         QWidget *parent)
    : QDialog(parent),
      m_ctx(ctx),
      m_services(std::move(services)),
      m_sink(std::make_unique<Sink>(this)) {
  setWindowTitle(kSearchCaption);
  // Build must come first: InitSearchControls fills the controls it registers, and SetSearching
  // dereferences the Search, Exit and Stop entries of m_buttons without a null check.
  Build();
  InitSearchControls(m_controls);
  SetSearching(false);
}

SearchModulesDialog::~SearchModulesDialog() {
  // Only when the dialog is destroyed in the middle of a search: the worker may be waiting for
  // the window thread (a card dialog), so it is waited for here too, not joined blind.
  if (m_worker.Busy()) {
    m_worker.RequestStop();
    WaitForWorker();
  }
}

// Looks the id up with find, so an unknown id gives null and leaves no empty entry in the map.
QPushButton *SearchModulesDialog::Button(int id) const {
  auto it = m_buttons.find(id);
  return it == m_buttons.end() ? nullptr : it->second;
}

void SearchModulesDialog::Build() {
  auto *top = new QVBoxLayout(this);

  auto *comRow = new QHBoxLayout;
  comRow->addWidget(new QLabel("COM Port"));
  auto *com = new QComboBox;
  // The item index is one less than the port number: index 2 shows COM 3.
  for (int i = 1; i <= kSearchComPorts; ++i) com->addItem(QString::number(i));
  com->setMaxVisibleItems(12);
  comRow->addWidget(com);
  comRow->addSpacing(16);
  comRow->addWidget(new QLabel("Timeout (mSec)"));
  auto *timeout = new QLineEdit;
  comRow->addWidget(timeout);
  comRow->addStretch(1);
  top->addLayout(comRow);
  m_controls.Add(kComPort, com);
  m_controls.Add(kTimeout, timeout);

  // Accepts an empty field or up to five digits, so 999 can be typed as an address; the range in
  // the group's caption is not enforced while typing.
  auto *numeric = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), this);
  auto *address = new QGroupBox(" Address ( 1 to 255 ) ");
  auto *addrRow = new QHBoxLayout(address);
  auto *start = new QLineEdit, *end = new QLineEdit;
  for (QLineEdit *e : {start, end, timeout}) {
    e->setValidator(numeric);
    e->setMaximumWidth(72);
  }
  addrRow->addWidget(new QLabel("Start"));
  addrRow->addWidget(start);
  addrRow->addSpacing(16);
  addrRow->addWidget(new QLabel("End"));
  addrRow->addWidget(end);
  addrRow->addStretch(1);
  top->addWidget(address);
  m_controls.Add(kStart, start);
  m_controls.Add(kEnd, end);

  auto *bauds = new QGroupBox(" Baud Rate Searching ");
  auto *baudGrid = new QGridLayout(bauds);
  for (int k = 0; k < kSearchBaudCount; ++k) {
    auto *box = new QCheckBox(QString::number(SearchBaudRate(k)));
    box->setEnabled(k < 8);  // 230400 and above: the lines here do not reach them
    // Four boxes to a row: k = 5 lands in row 1, column 1.
    baudGrid->addWidget(box, k / 4, k % 4);
    m_controls.Add(kBaud[k], box);
  }
  auto *selectAll = new QPushButton("Select All"), *clearAll = new QPushButton("Clear All");
  // The two buttons take the cells that boxes 14 and 15 would get, so the grid has room for 14
  // rates before they overlap.
  baudGrid->addWidget(selectAll, 3, 2);
  baudGrid->addWidget(clearAll, 3, 3);
  m_buttons[kSelectAll] = selectAll;
  m_buttons[kClearAll] = clearAll;
  connect(selectAll, &QPushButton::clicked, this, [this] { OnSelectAll(); });
  connect(clearAll, &QPushButton::clicked, this, [this] { OnClearAll(); });
  top->addWidget(bauds);

  auto *optionRow = new QHBoxLayout;
  auto *checksum = new QGroupBox(" Checksum");
  auto *sumRow = new QHBoxLayout(checksum);
  auto *off = new QCheckBox("Disabled"), *on = new QCheckBox("Enabled");
  sumRow->addWidget(off);
  sumRow->addWidget(on);
  m_controls.Add(kChecksumDisabled, off);
  m_controls.Add(kChecksumEnabled, on);
  optionRow->addWidget(checksum);
  auto *flags = new QVBoxLayout;
  auto *clear = new QCheckBox("Clear Modules"), *nx = new QCheckBox("NX-3444");
  flags->addWidget(clear);
  flags->addWidget(nx);
  optionRow->addLayout(flags);
  optionRow->addStretch(1);
  top->addLayout(optionRow);
  m_controls.Add(kClearModules, clear);
  m_controls.Add(kEthernet, nx);

  auto *statusRow = new QHBoxLayout;
  statusRow->addWidget(new QLabel("Status:"));
  m_status = new QLabel;
  m_status->setMinimumWidth(260);
  m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusRow->addWidget(m_status, 1);
  top->addLayout(statusRow);
  m_controls.Add(kStatus, m_status);

  m_progress = new QProgressBar;
  m_progress->setRange(1, 100);
  m_progress->setValue(1);
  m_progress->setTextVisible(false);
  top->addWidget(m_progress);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto *search = new QPushButton("Search"), *exit = new QPushButton("Exit"),
       *stop = new QPushButton("Stop");
  search->setDefault(true);
  for (QPushButton *b : {search, exit, stop}) buttons->addWidget(b);
  m_buttons[kSearch] = search;
  m_buttons[kExit] = exit;
  m_buttons[kStop] = stop;
  connect(search, &QPushButton::clicked, this, [this] { OnSearch(); });
  connect(exit, &QPushButton::clicked, this, [this] { OnExit(); });
  connect(stop, &QPushButton::clicked, this, [this] { OnStop(); });
  top->addLayout(buttons);
}

void SearchModulesDialog::SetSearching(bool searching) {
  const SearchButtons b = SearchButtonsFor(searching);
  m_buttons[kSearch]->setEnabled(b.search);
  m_buttons[kExit]->setEnabled(b.exit);
  m_buttons[kStop]->setEnabled(b.stop);
}

void SearchModulesDialog::OnSelectAll() { SelectAllBauds(m_controls); }
void SearchModulesDialog::OnClearAll() { ClearAllBauds(m_controls); }

void SearchModulesDialog::OnSearch() {
  // A second search would replace the port and finder that the running worker still uses.
  if (m_worker.Busy()) return;
  // Moves the control values into the model; if that fails, nothing has been changed or started
  // yet. The document is cleared only after this step, so a bad entry does not cost the user the
  // modules.
  if (!mfc::UpdateData(m_model, m_controls, true, m_ctx.prompts, kSearchCaption)) return;
  if (m_model.ClearModules() && !ClearModulesBeforeSearch(*m_ctx.doc, m_services.saveModified))
    return;
  const SearchParams params = m_model.Params();
  m_port = m_services.portFor
               ? m_services.portFor(params.comPort)
               : std::make_unique<ChannelSearchPort>(*DeviceIoChannels().Get(params.comPort));
  // Drops a finder left from an earlier search, so that s.finder is null when this one is not over
  // Ethernet.
  m_finder.reset();
  if (params.ethernet) {
    if (m_services.makeFinder) {
      m_finder = m_services.makeFinder();
    } else {
      // The finder's messages come from the worker or its listener: shown on this thread.
      m_finder = std::make_unique<FinderSearch>(FinderSearch::Options{}, [this](const char *text) {
        // Copies the text before queuing, since the pointer need not stay valid after the callback
        // returns.
        QString t = QString::fromUtf8(text);
        QMetaObject::invokeMethod(
            this,
            [this, t] {
              if (m_ctx.prompts)
                m_ctx.prompts->Ask({t.toStdString(), std::string(kAppTitle),
                                    mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
            },
            Qt::QueuedConnection);
      });
    }
  }
  SearchEngine::Services s;
  // The engine gets bare pointers; the dialog keeps ownership and must not reset these objects
  // until the worker has been joined.
  s.port = m_port.get();
  s.finder = m_finder.get();
  s.sink = m_sink.get();
  s.editor = m_services.slotEditor;
  s.databaseFolder = m_ctx.doc->m_programFolder;
  m_ended = false;
  // Clears the previous result, so its message or close request cannot carry over into this
  // search.
  m_end = {};
  SetSearching(true);
  // The end callback only queues WorkerEnded, because the worker thread cannot join itself. The
  // lambda has the dialog as its context object, so Qt discards the call if the dialog is
  // destroyed first.
  const bool started = m_worker.Start(params, s, [this](SearchEnd end) {
    QMetaObject::invokeMethod(
        this, [this, end] { WorkerEnded(end); }, Qt::QueuedConnection);
  });
  // No end will be reported for a worker that did not start, so the buttons are put back here.
  if (!started) SetSearching(false);
}

void SearchModulesDialog::ShowProgress(int percent, const QString &text) {
  m_status->setText(text);
  // QProgressBar ignores values outside its range, so they are clamped to 1 to 100: 0 shows as 1
  // and 130 as 100.
  m_progress->setValue(std::clamp(percent, m_progress->minimum(), m_progress->maximum()));
}

void SearchModulesDialog::TakeModule(std::unique_ptr<ODevice> device) {
  InsertSearchedModule(*m_ctx.doc, std::move(device));
}

void SearchModulesDialog::WorkerEnded(SearchEnd end) {
  m_worker.Join();  // its last call was the one that queued this: it has returned or will now
  m_ended = true;
  m_end = std::move(end);
  // With a wait in progress, the waiting method calls Finish itself once its loop returns; calling
  // it here as well would finish the search twice.
  if (m_wait) {
    m_wait->quit();  // Stop or Exit goes on
    return;
  }
  Finish(false);
}

void SearchModulesDialog::WaitForWorker() {
  // Only one wait may run at a time, since m_wait can point to a single loop and WorkerEnded quits
  // just that one.
  if (!m_worker.Busy() || m_wait) return;
  QEventLoop loop;
  // Publishes the local loop for WorkerEnded to quit. The pointer has to be cleared before
  // returning, because the loop dies with this call.
  m_wait = &loop;
  while (m_worker.Busy()) loop.exec();
  m_wait = nullptr;
}

void SearchModulesDialog::OnStop() {
  if (!m_worker.Busy() || m_wait) return;
  m_worker.RequestStop();
  m_buttons[kStop]->setEnabled(false);
  // Reset before the wait, because an Exit or close box handled inside the wait's event loop may
  // set it; Finish reads it afterwards.
  m_closeAfterWait = false;
  WaitForWorker();
  Finish(m_closeAfterWait);
}

void SearchModulesDialog::OnExit() {
  if (m_wait) {  // a Stop waits already: the dialog closes once the worker has ended
    m_closeAfterWait = true;
    return;
  }
  // With no search running the wait returns at once and the dialog simply closes.
  m_worker.RequestStop();
  WaitForWorker();
  Finish(true);
}

void SearchModulesDialog::reject() { OnExit(); }

void SearchModulesDialog::Finish(bool closeAnyway) {
  // Both callers' paths reach this point after the worker was joined or when none is running, so
  // nothing uses the port or finder any more.
  m_port.reset();
  m_finder.reset();
  SetSearching(false);
  if (!closeAnyway && !m_end.closeDialog) return;
  // Copied out because m_end is cleared next. The prompt comes after done(), so the dialog is
  // already hidden when the message appears.
  const std::string message = m_end.message;
  m_end = {};
  QDialog::done(closeAnyway ? QDialog::Rejected : QDialog::Accepted);
  if (!message.empty() && m_ctx.prompts)
    m_ctx.prompts->Ask(
        {message, std::string(kAppTitle), mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
}

// ---- the command

void RegisterSearchCommands(mfc::CommandTarget &target, WindowContext &ctx,
                            SearchServices services) {
  // Each use of the command builds a new dialog, so its controls start from InitSearchControls
  // again. The enable check tests ctx.doc first, as SearchCommandEnabled needs a document to look
  // at.
  target.OnCommand(
      ids::kAddSearchModules,
      [&ctx, services] {
        SearchModulesDialog dialog(ctx, services, ctx.window);
        dialog.exec();
      },
      [&ctx](mfc::CCmdUI &ui) { ui.Enable(ctx.doc && SearchCommandEnabled(*ctx.doc)); });
}

}  // namespace ui
