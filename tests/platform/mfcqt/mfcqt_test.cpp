// The Qt layer of the window framework, on the offscreen platform: calls from workers reach
// the window thread, commands drive actions, property sheets ask their pages, message boxes
// answer, tray icons go with their owner.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "mfc/hints.h"
#include "mfcqt/commands.h"
#include "mfcqt/dispatch.h"
#include "mfcqt/propsheet.h"
#include "mfcqt/seams.h"
#include "qt_app.h"

using testqt::App;
using testqt::ProcessUntil;

TEST(GuiDispatcher, AWorkersHintIsDeliveredOnTheWindowThreadAndWaitedFor) {
  // Creates the Qt application, which must exist before any widget or event handling.
  App();
  mfcqt::GuiDispatcher d;
  EXPECT_TRUE(d.OnGuiThread());
  mfc::CViewHints hints(d);
  struct View : mfc::CView {
    // Atomic because the window thread raises it while the worker reads it.
    std::atomic<int> calls{0};
    std::thread::id thread;
    void OnUpdate(mfc::CView *, mfc::HintCode, void *) override {
      thread = std::this_thread::get_id();
      ++calls;
    }
  } view;
  hints.AddView(&view);
  std::atomic<bool> returned{false};
  bool delivered = false;
  int seenAfter = -1;
  std::thread worker([&] {
    delivered = hints.UpdateAllViews(nullptr, 1);
    seenAfter = view.calls.load();
    returned = true;
  });
  // The window thread has to process events while the worker waits. Joining straight away would
  // block both, since the hint can only be delivered from this thread.
  EXPECT_TRUE(ProcessUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(delivered);
  // The count was taken right after the call returned, so 1 shows that the worker had waited for
  // the delivery.
  EXPECT_EQ(seenAfter, 1);
  EXPECT_EQ(view.thread, std::this_thread::get_id());
}

TEST(GuiDispatcher, ShutdownReleasesAWaitingWorkerWithoutRunningItsCall) {
  App();
  mfcqt::GuiDispatcher d;
  std::atomic<bool> ran{false}, returned{false};
  // Starts as true, so the false expected below must come from the call itself.
  bool result = true;
  std::thread worker([&] {
    result = d.InvokeBlocking([&] { ran = true; });
    returned = true;
  });
  // The window thread does not run its loop (it is busy joining); it shuts the dispatcher.
  while (!returned) {
    // Repeated because the worker may not have made its call yet. Whether the shutdown comes
    // before or after that, the worker must be released.
    d.Shutdown();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_FALSE(result);
  // Gives a call still in the queue the chance to run. It must not, because the worker has
  // returned and what the call refers to may be gone.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(d.Post([] {}));
}

TEST(CommandBinder, ActionsFollowTheUpdateHandlersAndInvokeChecksAgain) {
  App();
  mfc::CommandTarget doc;
  bool enabled = false;
  int ran = 0;
  doc.OnCommand(
      1, [&] { ++ran; },
      [&](mfc::CCmdUI &ui) {
        ui.Enable(enabled);
        ui.SetCheck(enabled);
      });
  // No view has the focus, so the document is the only target.
  mfc::CommandRouter router([] { return nullptr; }, {&doc});
  QMenu menu;
  QAction *a = menu.addAction("One");
  QAction *none = menu.addAction("No handler");
  mfcqt::CommandBinder binder(router, nullptr, 3600 * 1000);
  binder.Bind(a, 1);
  binder.Bind(none, 99);
  binder.WatchMenu(&menu);
  // The menu has not been opened and Refresh has not been called, so setting up the binding has
  // already asked the update handlers.
  EXPECT_FALSE(a->isEnabled());
  EXPECT_FALSE(none->isEnabled());
  enabled = true;
  // Emitting the signal stands in for opening the menu, at which point the watched actions are
  // brought up to date.
  emit menu.aboutToShow();
  EXPECT_TRUE(a->isEnabled());
  EXPECT_TRUE(a->isChecked());
  // Disabled again after the menu was drawn: a trigger reaches no handler.
  enabled = false;
  a->trigger();  // QAction ignores triggers of disabled actions only; this one still looks enabled
  EXPECT_EQ(ran, 0);
  // The refused trigger has also corrected the action, which no longer looks enabled.
  EXPECT_FALSE(a->isEnabled());
  enabled = true;
  // Needed before the next trigger, because Qt ignores a trigger on an action that is still
  // disabled.
  binder.Refresh();
  a->trigger();
  EXPECT_EQ(ran, 1);
}

namespace {

// Counts the calls made by the sheet. Setting refuse makes OnKillActive return false, which keeps
// the user on the page.
struct Page : mfcqt::PropertyPage {
  bool refuse = false;
  int setActive = 0, ok = 0, cancel = 0;
  using PropertyPage::PropertyPage;
  bool OnSetActive() override {
    ++setActive;
    return true;
  }
  bool OnKillActive() override { return !refuse; }
  void OnOK() override { ++ok; }
  void OnCancel() override { ++cancel; }
};

}  // namespace

TEST(PropertySheet, PagesAreAskedBeforeLeavingAndOnlyActivatedPagesApply) {
  App();
  mfcqt::PropertySheet sheet("Device");
  auto *a = new Page("General");
  auto *b = new Page("Port");
  auto *c = new Page("Never shown");
  sheet.AddPage(a);
  sheet.AddPage(b);
  sheet.AddPage(c);
  // Adding the first page makes it active, without the sheet having been shown.
  EXPECT_EQ(sheet.ActiveIndex(), 0);
  EXPECT_EQ(a->setActive, 1);
  a->refuse = true;
  // The current page is asked before the new one is told, so after a refusal page b has received
  // no OnSetActive.
  EXPECT_FALSE(sheet.SetActivePage(1));
  EXPECT_EQ(sheet.ActiveIndex(), 0);
  EXPECT_EQ(b->setActive, 0);
  // OK has to ask the current page too. When it refuses, no OnOK is called on it.
  EXPECT_FALSE(sheet.PressOk());
  EXPECT_EQ(a->ok, 0);
  a->refuse = false;
  EXPECT_TRUE(sheet.SetActivePage(1));
  EXPECT_EQ(b->setActive, 1);
  // Apply reaches the pages that have been active at some time, not just the current one: a gets
  // its OnOK although b is showing. Page c was never active and is left out.
  EXPECT_TRUE(sheet.PressApply());
  EXPECT_EQ(a->ok, 1);
  EXPECT_EQ(b->ok, 1);
  EXPECT_EQ(c->ok, 0);
  EXPECT_TRUE(sheet.PressOk());
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_EQ(c->ok, 0);
}

TEST(WidgetControls, ExchangeThroughRealWidgetsFocusesTheFailingOne) {
  App();
  QWidget dlg;
  // Owned by the dialog as its child, so it is not deleted here.
  auto *edit = new QLineEdit(&dlg);
  mfcqt::WidgetControls controls;
  // Ties the widget to id 7, the id the model uses in its exchange.
  controls.Add(7, edit);
  struct M : mfc::CDialogModel {
    int rate = 500;
    void DoDataExchange(mfc::CDataExchange &dx) override {
      mfc::DDX_Text(dx, 7, rate);
      mfc::DDV_MinMaxInt(dx, 7, rate, 10, 1000);
    }
  } m;
  EXPECT_TRUE(mfc::UpdateData(m, controls, false));
  EXPECT_EQ(edit->text(), "500");
  edit->setText("5000");
  dlg.show();
  // No prompt service is passed, so the failure shows only in the result and in the control.
  EXPECT_FALSE(mfc::UpdateData(m, controls, true));
  EXPECT_EQ(m.rate, 5000);  // parsed, then refused by the range check
  // The failing control has its whole text selected, so that typing replaces it.
  EXPECT_EQ(edit->selectedText(), "5000");
}

TEST(QtPromptService, AnswersWithTheButtonPressed) {
  App();
  struct Case {
    mfc::PromptButtons buttons;
    // Escape gives the negative answer of the button set: No for Yes and No, Cancel for OK and
    // Cancel.
    QMessageBox::StandardButton press;  // NoButton: closed with Escape
    mfc::PromptAnswer answer;
  };
  const Case cases[] = {
      {mfc::PromptButtons::kYesNo, QMessageBox::Yes, mfc::PromptAnswer::kYes},
      {mfc::PromptButtons::kYesNo, QMessageBox::No, mfc::PromptAnswer::kNo},
      {mfc::PromptButtons::kYesNo, QMessageBox::NoButton, mfc::PromptAnswer::kNo},
      {mfc::PromptButtons::kOk, QMessageBox::Ok, mfc::PromptAnswer::kOk},
      {mfc::PromptButtons::kOkCancel, QMessageBox::NoButton, mfc::PromptAnswer::kCancel},
  };
  for (const Case &c : cases) {
    mfcqt::QtPromptService prompts;
    QString seenText, seenTitle;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    QTimer poll;
    // Ask does not return until the box is closed, so the button has to be pressed from inside its
    // event loop. The timer keeps looking until the box is the active modal widget. The references
    // it captures stay valid because the locals outlive the timer.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      // Stopped before the box is closed, so the timer cannot act on it a second time.
      poll.stop();
      seenText = box->text();
      seenTitle = box->windowTitle();
      seenIcon = box->icon();
      if (c.press == QMessageBox::NoButton)
        box->reject();
      else
        box->button(c.press)->click();
    });
    poll.start(1);
    mfc::PromptAnswer a =
        prompts.Ask({"Exit anyway?", "Server", c.buttons, mfc::PromptIcon::kStop});
    EXPECT_EQ(a, c.answer);
    EXPECT_EQ(seenText, "Exit anyway?");
    EXPECT_EQ(seenTitle, "Server");
    EXPECT_EQ(seenIcon, QMessageBox::Critical);
  }
}

TEST(TrayIcon, IsRemovedWithItsOwnerAndReportsDoubleClicks) {
  App();
  int clicks = 0;
  {
    mfcqt::TrayIcon icon;
    icon.OnDoubleClick([&] { ++clicks; });
    // The tip of 70 characters is cut to 63 and not refused.
    icon.Add(QIcon(), QString(70, 'x'));
    EXPECT_TRUE(icon.Shown());
    EXPECT_EQ(icon.Tip().size(), 63);
    EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 1);
    // Adding again updates the icon already shown, so the count stays at 1.
    icon.Add(QIcon(), "again");
    EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 1);
    icon.DoubleClick();
    EXPECT_EQ(clicks, 1);
  }
  // The count covers all icons, so it can be asked after this one is destroyed; 0 shows that the
  // destructor removed it.
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 0);
}

TEST(ShellService, RefusesWhatIsNotAWebAddressOrAnExistingFile) {
  App();
  mfcqt::QtShellService shell;
  // Other schemes are refused even when the address is well formed, because a file or script
  // address could open local files or run code.
  EXPECT_FALSE(shell.OpenUrl("file:///etc/passwd"));
  EXPECT_FALSE(shell.OpenUrl("javascript:alert(1)"));
  EXPECT_FALSE(shell.OpenUrl("not a url"));
  EXPECT_FALSE(shell.OpenFile("/nonexistent/manual.pdf"));
  EXPECT_FALSE(shell.OpenFile("/tmp"));  // a directory is not a document
}

TEST(Application, KeepsRunningWhenTheLastWindowCloses) {
  mfcqt::ConfigureApplication(App());
  // Qt's default is true, so false shows that the call above changed it.
  EXPECT_FALSE(App().quitOnLastWindowClosed());
}
