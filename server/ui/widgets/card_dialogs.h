// The analog card setting dialogs as Qt dialogs over their models (ui/core/card_settings.h):
// "Setting Q-5493HW" (the input range of each of 8 channels) and "Setting Q-5462W" (the output
// type and initial value of each of 4 channels). OK saves the controls into the model; a
// value out of range shows its message and keeps the dialog.
#pragma once
#include <QDialog>

#include "mfc/seams.h"
#include "mfcqt/propsheet.h"
#include "ui/core/card_settings.h"

namespace ui {

class CardDialog : public QDialog {
 public:
  CardDialog(mfc::CDialogModel &model, mfc::PromptService *prompts, const char *caption,
             QWidget *parent);
  mfcqt::WidgetControls &Controls() { return m_controls; }
  // OK's action: true when the controls were saved and the dialog closed.
  bool Confirm();

 protected:
  void Finish();  // adds the buttons and loads the model into the controls
  mfc::CDialogModel &m_model;
  mfc::PromptService *m_prompts;
  mfcqt::WidgetControls m_controls;
  const char *m_caption;
};

class AnalogInputDialog final : public CardDialog {
 public:
  AnalogInputDialog(devsheet::AnalogInputSettingModel &model, mfc::PromptService *prompts,
                    QWidget *parent = nullptr);
};

class AnalogOutputDialog final : public CardDialog {
 public:
  AnalogOutputDialog(devsheet::AnalogOutputSettingModel &model, mfc::PromptService *prompts,
                     QWidget *parent = nullptr);
};

// Runners for EditAnalogInputSettings and EditAnalogOutputSettings that show the dialogs
// modally.
devsheet::AnalogInputRunner QtAnalogInputRunner(mfc::PromptService *prompts, QWidget *parent);
devsheet::AnalogOutputRunner QtAnalogOutputRunner(mfc::PromptService *prompts, QWidget *parent);

}  // namespace ui
