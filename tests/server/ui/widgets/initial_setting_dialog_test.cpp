// The Initial Setting dialog on the offscreen platform, over a private registry store and a
// real document: the radios it opens with, Cancel and OK, the communication mechanism in the
// running document, a save the store refuses, and its command.
#include "ui/widgets/initial_setting_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "platform/mfcqt/qt_app.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "ui/core/ids.h"
#include "ui/widgets/window_context.h"

namespace {

namespace is = ui::initial_setting;

// Runs the Initial Setting dialog with lambdas standing in for its modal loop, then checks what
// reached the registry file and the running document. Each test builds a Fixture first: it creates
// the application, a registry of its own and a CDoc, and hands document and prompts to the dialog
// through the WindowContext. Click picks radios with real mouse events, and Stored and ReadFile
// look at the store once the dialog has returned. The module lock count is global to the process,
// so the Fixture sets it back to zero when it goes.
struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

// v starts as the missing value, so a name that ReadDword leaves unwritten shows up as 0xDEAD,
// which matches none of the values 0, 1 and 2 expected below.
DWORD Stored(const char *name, DWORD missing = 0xDEAD) {
  DWORD v = missing;
  reg::ReadDword(HKEY_LOCAL_MACHINE, CAppSettings::kSubkey, name, &v);
  return v;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The click lands 6 pixels from the left edge at mid-height, on the indicator: a radio button
// ignores clicks in the blank space beyond its text. A failed ASSERT leaves this helper only, and
// the calling test goes on.
void Click(ui::InitialSettingDialog &d, int id) {
  QRadioButton *r = d.Radio(id);
  ASSERT_NE(r, nullptr) << id;
  QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(6, r->height() / 2));
}

// Every radio id and whether it is checked.
std::map<int, bool> Checks(const ui::InitialSettingDialog &d) {
  std::map<int, bool> m;
  for (const is::RadioPair &p : is::kPairs) {
    m[p.upper] = d.Radio(p.upper)->isChecked();
    m[p.lower] = d.Radio(p.lower)->isChecked();
  }
  return m;
}

// Members are destroyed in reverse order, so the registry outlasts the document. ctx holds bare
// pointers into this object, which therefore has to outlive the dialogs built on it.
struct Fixture {
  testenv::ScopedRegistry registry;
  ScriptedPrompts prompts;
  std::unique_ptr<CDoc> doc;
  ui::WindowContext ctx;
  Fixture() {
    testqt::App();
    // The document is held by pointer so that it can be built here, after App() has run, and not
    // during member initialisation.
    doc = std::make_unique<CDoc>();
    ctx.doc = doc.get();
    ctx.prompts = &prompts;
  }
  // Undoes the lock count of 2 that the OK test sets; left standing, it would change what later
  // tests see reach the document.
  ~Fixture() { g_moduleLockCount = 0; }
};

}  // namespace

TEST(InitialSettingDialog, OpensWithTheDefaultsOfAFirstStart) {
  Fixture f;
  ui::InitialSettingDialog d(ui::InitialSettingDialog::Hooks{});
  EXPECT_EQ(d.windowTitle(), "Initial Setting Dialog");
  std::map<int, bool> c = Checks(d);
  EXPECT_TRUE(c[is::kLastOne]);
  EXPECT_TRUE(c[is::kMinimize]);
  EXPECT_TRUE(c[is::kMultiThread]);
  EXPECT_TRUE(c[is::kAdministrator]);
  // Exactly four checked radios, together with the four checks above, means that all the others
  // are off.
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](auto &e) { return e.second; }), 4);
  EXPECT_EQ(d.Radio(is::kHide)->text(), "Hide (Hide in Background)");
  // isVisibleTo asks whether the widget would show if the dialog did, so it works on a dialog that
  // is never shown here.
  EXPECT_FALSE(d.LogPathEdit()->isVisibleTo(&d));
  EXPECT_FALSE(d.LogPathCheck()->isVisibleTo(&d));
}

TEST(InitialSettingDialog, SingleThreadThenCancelChangesNeitherTheStoreNorTheDocument) {
  Fixture f;
  ASSERT_EQ(f.doc->m_clientUpdate, 0u);
  // The whole file is kept as bytes, so the comparison after Cancel catches a change to any value,
  // not just to the ones a test knows by name.
  const std::string before = ReadFile(f.registry.hklm());
  int result = ui::RunInitialSettingDialog(f.ctx, [&](QDialog &dlg) {
    auto &d = static_cast<ui::InitialSettingDialog &>(dlg);
    d.show();
    Click(d, is::kSingleThread);
    EXPECT_TRUE(d.Radio(is::kSingleThread)->isChecked());
    EXPECT_FALSE(d.Radio(is::kMultiThread)->isChecked());
    EXPECT_EQ(f.doc->m_clientUpdate, 0u);  // not before OK
    QTest::mouseClick(d.CancelButton(), Qt::LeftButton);
    return d.result();
  });
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_EQ(ReadFile(f.registry.hklm()), before);
  EXPECT_EQ(f.doc->m_clientUpdate, 0u);
}

TEST(InitialSettingDialog, OkSavesAndTheMechanismReachesTheDocumentOnlyWithoutOpcObjects) {
  // With 0 objects the new mechanism goes to both the store and the document; with 2 the store
  // still gets ClientUpdate 1 while m_clientUpdate stays 0.
  for (LONG objects : {0, 2}) {
    SCOPED_TRACE(objects);
    Fixture f;
    g_moduleLockCount = objects;
    int result = ui::RunInitialSettingDialog(f.ctx, [&](QDialog &dlg) {
      auto &d = static_cast<ui::InitialSettingDialog &>(dlg);
      d.show();
      // The four radios clicked are the ones that are off on opening, so each stored value below
      // comes from a click and not from a default.
      Click(d, is::kUserSelect);
      Click(d, is::kHide);
      Click(d, is::kSingleThread);
      Click(d, is::kCurrentUser);
      QTest::mouseClick(d.OkButton(), Qt::LeftButton);
      return d.result();
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(Stored("DialogOpenFlag"), 2u);
    EXPECT_EQ(Stored("SystemTrayFlag"), 2u);
    EXPECT_EQ(Stored("ClientUpdate"), 1u);
    EXPECT_EQ(Stored("File Source"), 0u);
    EXPECT_EQ(f.doc->m_clientUpdate, objects == 0 ? 1u : 0u);
    EXPECT_TRUE(f.prompts.asked.empty());
  }
}

TEST(InitialSettingDialog, ASaveTheStoreRefusesKeepsTheDialogOpenWithAMessage) {
  Fixture f;
  bool openAfterFailure = false;
  int resultAfterFailure = -1;
  size_t promptsAfterFailure = 0;
  int result = ui::RunInitialSettingDialog(f.ctx, [&](QDialog &dlg) {
    auto &d = static_cast<ui::InitialSettingDialog &>(dlg);
    d.show();
    Click(d, is::kUserSelect);
    { std::ofstream(f.registry.hklm()) << "garbage\n"; }
    // The registry file now holds text the store can't read, so this OK fails. The state is copied
    // to locals at once, because the second OK changes it.
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    openAfterFailure = d.isVisible();
    resultAfterFailure = d.result();
    promptsAfterFailure = f.prompts.asked.size();
    // Mended store: the second OK saves and closes.
    std::filesystem::remove(f.registry.hklm());
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    return d.result();
  });
  EXPECT_TRUE(openAfterFailure);
  // A QDialog that has not been closed reports 0, the same value as Rejected, so the check is that
  // it was not accepted.
  EXPECT_NE(resultAfterFailure, QDialog::Accepted);
  ASSERT_EQ(promptsAfterFailure, 1u);
  EXPECT_EQ(f.prompts.asked[0].caption, "Initial Setting Dialog");
  EXPECT_EQ(f.prompts.asked[0].icon, mfc::PromptIcon::kExclamation);
  EXPECT_NE(f.prompts.asked[0].text.find("could not be saved"), std::string::npos);
  EXPECT_EQ(result, QDialog::Accepted);
  EXPECT_EQ(Stored("DialogOpenFlag"), 2u);
}

TEST(InitialSettingDialog, TheCommandRunsTheDialogWhileTheMonitorIsOff) {
  Fixture f;
  mfc::CommandTarget target;
  int runs = 0;
  QWidget window;
  f.ctx.window = &window;
  ui::RegisterInitialSettingCommands(target, f.ctx, [&](QDialog &d) {
    ++runs;
    EXPECT_EQ(d.parentWidget(), &window);
    return int(QDialog::Rejected);
  });
  // target is the sole handler in the list, so the states and results below come from the command
  // registered above.
  mfc::CommandRouter router([] { return nullptr; }, {&target});
  EXPECT_TRUE(router.QueryState(ui::ids::kOptionsInitialStatus).enabled);
  EXPECT_TRUE(router.Invoke(ui::ids::kOptionsInitialStatus));
  EXPECT_EQ(runs, 1);
  f.doc->m_monitorOn = 1;
  EXPECT_FALSE(router.QueryState(ui::ids::kOptionsInitialStatus).enabled);
  // Invoke refuses a disabled command by itself: the runner is not called, and runs stays at 1.
  EXPECT_FALSE(router.Invoke(ui::ids::kOptionsInitialStatus));
  EXPECT_EQ(runs, 1);
  f.doc->m_monitorOn = 0;
}
