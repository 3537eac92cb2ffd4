// The Search Modules dialog and its command: the dialog collects the search parameters,
// starts the search on a worker thread (ui/core/search_dialog_model.h) and shows its progress;
// each found device goes into the document on the window thread as the worker reports it.
//
// The worker reaches the window thread only by queued calls (progress, found devices, its
// end), and by the slot card editor, which runs the card dialogs on the window thread and
// waits for them. Stop and Exit ask the worker to end after its current probe and wait for it
// in an event loop of their own, so the window keeps painting and the queued calls keep
// arriving meanwhile; the window thread never blocks on the worker.
#pragma once
#include <QDialog>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "mfc/dispatch.h"
#include "mfcqt/propsheet.h"
#include "ui/core/search_dialog_model.h"
#include "ui/widgets/window_context.h"

class QCheckBox;
class QComboBox;
class QEventLoop;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace ui {

// What the search needs besides the window context. Empty members take the defaults.
struct SearchServices {
  // The I/O channel of a COM number (default: the channel of the device I/O set,
  // tagdb/polling/device_paths.h).
  std::function<std::unique_ptr<ISearchPort>(int com)> portFor;
  // The discovery client (default: a broadcast on the local network).
  std::function<std::unique_ptr<ISearchFinder>()> makeFinder;
  // The slot card dialogs; must outlive the dialog. Null: a card is added without them.
  ISlotCardEditor *slotEditor = nullptr;
  // The document's save prompt for "Clear Modules" (false: the user cancelled). Null: nothing
  // is offered.
  std::function<bool()> saveModified;
};

// Runs the slot card dialogs for the worker on the window thread, through the dispatcher,
// and returns when they have closed. The functions run on the window thread.
class GuiSlotCardEditor final : public ISlotCardEditor {
 public:
  using Edit = std::function<void(int slot, bool reset)>;
  GuiSlotCardEditor(mfc::Dispatcher &dispatcher, Edit analogInput, Edit analogOutput)
      : m_dispatcher(dispatcher),
        m_input(std::move(analogInput)),
        m_output(std::move(analogOutput)) {}
  void EditAnalogInputSettings(int slot, bool reset) override;
  void EditAnalogOutputSettings(int slot, bool reset) override;

 private:
  mfc::Dispatcher &m_dispatcher;
  Edit m_input, m_output;
};

class SearchModulesDialog final : public QDialog {
 public:
  // ctx must outlive the dialog; ctx.doc is required.
  SearchModulesDialog(WindowContext &ctx, SearchServices services, QWidget *parent = nullptr);
  ~SearchModulesDialog() override;

  // The buttons' actions (tests call them as the buttons do).
  void OnSearch();
  void OnStop();
  void OnExit();
  void OnSelectAll();
  void OnClearAll();
  // Exit semantics for Escape and the close box.
  void reject() override;

  bool Searching() const { return m_worker.Busy(); }
  mfcqt::WidgetControls &Controls() { return m_controls; }
  QPushButton *Button(int id) const;
  QLabel *StatusText() const { return m_status; }
  QProgressBar *ProgressBar() const { return m_progress; }

 private:
  class Sink;
  void Build();
  void SetSearching(bool searching);
  // Queued from the worker.
  void ShowProgress(int percent, const QString &text);
  void TakeModule(std::unique_ptr<ODevice> device);
  void WorkerEnded(SearchEnd end);
  // Waits in an event loop until the worker has ended (and was joined).
  void WaitForWorker();
  void Finish(bool closeAnyway);

  // Everything below belongs to the window thread; the worker reaches the dialog only through
  // m_sink's queued calls and m_port, m_finder and the slot editor, which it alone uses while
  // it runs.
  WindowContext &m_ctx;
  SearchServices m_services;
  SearchDialogModel m_model;
  mfcqt::WidgetControls m_controls;
  std::unique_ptr<Sink> m_sink;
  std::unique_ptr<ISearchPort> m_port;
  std::unique_ptr<ISearchFinder> m_finder;
  SearchWorker m_worker;
  bool m_ended = false;  // the worker of the current search has ended
  SearchEnd m_end;
  QEventLoop *m_wait = nullptr;   // the wait of Stop or Exit, while it runs
  bool m_closeAfterWait = false;  // Exit (or the close box) came during a Stop's wait
  std::map<int, QPushButton *> m_buttons;
  QLabel *m_status = nullptr;
  QProgressBar *m_progress = nullptr;
};

// Registers Search Modules (ids::kAddSearchModules) on target, the document's command target:
// enabled while the Monitor is off and polling does not run; runs the dialog modally.
// ctx must outlive target; services are copied.
void RegisterSearchCommands(mfc::CommandTarget &target, WindowContext &ctx,
                            SearchServices services = {});

}  // namespace ui
