// The Initial Setting dialog over the model of ui/core/initial_setting.h: four group boxes of
// two radio buttons each, OK and Cancel. OK saves every setting to the registry store; when
// the store refuses, the dialog says so and stays open. The communication mechanism reaches
// the running document on OK only while no OPC client object lives. The command
// "Configurate Initial Status" runs the dialog modally while the Monitor is off
// (RegisterInitialSettingCommands). Window thread only.
#pragma once
#include <QDialog>
#include <functional>
#include <map>

#include "mfc/command.h"
#include "mfc/seams.h"
#include "ui/core/initial_setting.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ui {

struct WindowContext;

class InitialSettingDialog : public QDialog {
 public:
  struct Hooks {
    std::function<bool()> opcObjectsAlive;         // null: none
    std::function<void(DWORD)> applyClientUpdate;  // the running document's copy; may be null
    mfc::PromptService *prompts = nullptr;         // null: message boxes on this dialog
  };
  explicit InitialSettingDialog(Hooks hooks, QWidget *parent = nullptr);
  ~InitialSettingDialog() override;

  QRadioButton *Radio(int id) const;
  QCheckBox *LogPathCheck() const { return m_logCheck; }
  QLineEdit *LogPathEdit() const { return m_logEdit; }
  QPushButton *OkButton() const { return m_ok; }
  QPushButton *CancelButton() const { return m_cancel; }
  const InitialSettingModel &Model() const { return m_model; }

  // OK: saves; on failure shows the message and stays open.
  void accept() override;

 private:
  void Refresh();
  void Clicked(int id);
  mfc::PromptService &Prompts();

  Hooks m_hooks;
  InitialSettingModel m_model;
  std::map<int, QRadioButton *> m_radios;
  QCheckBox *m_logCheck;
  QLineEdit *m_logEdit;
  QPushButton *m_ok;
  QPushButton *m_cancel;
  std::unique_ptr<mfc::PromptService> m_ownPrompts;
};

// Runs a dialog modally and returns its result; the default is QDialog::exec.
using DialogRunner = std::function<int(QDialog &)>;

// Runs the dialog over ctx.window with ctx.prompts; a confirmed communication mechanism goes
// into ctx.doc when no COM object of a client lives (g_moduleLockCount is 0).
int RunInitialSettingDialog(WindowContext &ctx, const DialogRunner &run = {});

// Registers "Configurate Initial Status" (ID_OPTIONS_INITIAL_STATUS) on target, enabled while
// the document's Monitor is off. ctx must outlive target's use of the command.
void RegisterInitialSettingCommands(mfc::CommandTarget &target, WindowContext &ctx,
                                    DialogRunner run = {});

}  // namespace ui
