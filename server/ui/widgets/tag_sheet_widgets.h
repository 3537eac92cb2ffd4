// The Qt windows of the tag commands: the "Tag Properties" sheet with its "Settings" and
// "Read && Write" pages, the inner "Tag Process Settings" sheet with its "Scaling" page, the
// group name dialog and "Add Multi Tags Dialog". Each window only builds its controls and
// wires them to its model (ui/core/tag_sheet.h, ui/core/tag_dialogs.h), which decides what
// the controls show; messages go through the PromptService given.
#pragma once
#include <QDialog>
#include <QString>
#include <map>
#include <vector>

#include "mfcqt/propsheet.h"
#include "ui/core/tag_commands.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ui {

// The controls of a page by id: the widget kinds of mfcqt::WidgetControls, and radio groups
// whose value is the index of the button checked (-1 none).
class TagControls final : public mfc::DialogControls {
 public:
  void Add(int id, QWidget *w) { m_widgets.Add(id, w); }
  void AddRadioGroup(int id, std::vector<QRadioButton *> buttons) { m_radios[id] = buttons; }
  std::string GetText(int id) const override { return m_widgets.GetText(id); }
  void SetText(int id, const std::string &text) override { m_widgets.SetText(id, text); }
  int GetInt(int id) const override;
  void SetInt(int id, int value) override;
  void Focus(int id) override { m_widgets.Focus(id); }

 private:
  mfcqt::WidgetControls m_widgets;
  std::map<int, std::vector<QRadioButton *>> m_radios;
};

// "Scaling": the page of "Tag Process Settings".
class ScalingPage final : public mfcqt::PropertyPage {
 public:
  ScalingPage(ScalingModel &model, mfc::PromptService *prompts, QWidget *parent = nullptr);
  bool OnSetActive() override;
  bool OnKillActive() override;
  TagControls &Controls() { return m_controls; }

 private:
  ScalingModel &m_model;
  mfc::PromptService *m_prompts;
  TagControls m_controls;
};

// "Settings": the first page of "Tag Properties".
class TagSettingsPage final : public mfcqt::PropertyPage {
 public:
  TagSettingsPage(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent = nullptr);
  bool OnKillActive() override;  // the settings page's checks; false keeps the sheet open
  void OnOK() override;          // OK and Apply: the sheet's commit
  TagControls &Controls() { return m_controls; }
  QRadioButton *IoModuleRadio() const { return m_io; }
  QRadioButton *ControllerRadio() const { return m_controller; }
  QComboBox *AreaList() const { return m_area; }
  QComboBox *DataTypeList() const { return m_dataType; }
  QPushButton *ScalingSettingsButton() const { return m_settings; }
  // Runs "Tag Process Settings" modally (the "Settings..." button).
  void RunScalingSheet();
  // Told whether the page has changes to apply, after every change and every commit.
  std::function<void(bool)> onModified;

 private:
  void Read();
  void Show();  // the model's state, then its fields, into the controls
  void Changed();
  TagSheet &m_sheet;
  mfc::PromptService *m_prompts;
  TagControls m_controls;
  QRadioButton *m_io, *m_controller;
  QComboBox *m_command, *m_area, *m_dataType, *m_sim;
  QLineEdit *m_channel, *m_location;
  QPushButton *m_settings;
  bool m_showing = false;
};

// "Read && Write": the second page.
class TagReadWritePage final : public mfcqt::PropertyPage {
 public:
  TagReadWritePage(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent = nullptr);
  bool OnSetActive() override;
  TagControls &Controls() { return m_controls; }
  QPushButton *WriteButton() const { return m_write; }
  QPushButton *ReadButton() const { return m_read; }
  QLineEdit *ValueField() const { return m_value; }
  QLineEdit *IntegerField() const { return m_integer; }
  QLabel *AccessLabel() const { return m_access; }

 private:
  TagSheet &m_sheet;
  mfc::PromptService *m_prompts;
  TagControls m_controls;
  QLineEdit *m_value, *m_integer;
  QPushButton *m_read, *m_write;
  QLabel *m_access;
};

// "Tag Properties": both pages; without Apply when the sheet says so.
class TagPropertySheet final : public mfcqt::PropertySheet {
 public:
  TagPropertySheet(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent = nullptr);
  TagSettingsPage *Settings() const { return m_settingsPage; }
  TagReadWritePage *ReadWrite() const { return m_readWritePage; }
  QPushButton *ApplyButton() const;

 private:
  TagSettingsPage *m_settingsPage;
  TagReadWritePage *m_readWritePage;
};

// "Group": the group name dialog.
class GroupNameDialog final : public QDialog {
 public:
  GroupNameDialog(GroupNameModel &model, mfc::PromptService *prompts, QWidget *parent = nullptr);
  QLineEdit *NameField() const { return m_name; }
  void PressOk();

 private:
  GroupNameModel &m_model;
  mfc::PromptService *m_prompts;
  TagControls m_controls;
  QLineEdit *m_name;
};

// "Add Multi Tags Dialog".
class MultiTagsDialog final : public QDialog {
 public:
  MultiTagsDialog(MultiTagsModel &model, mfc::PromptService *prompts, QWidget *parent = nullptr);
  QRadioButton *PrototypeRadio(int index) const { return m_prototypes[size_t(index)]; }
  QRadioButton *DataTypeRadio(int mType) const { return m_types[size_t(mType)]; }
  TagControls &Controls() { return m_controls; }
  void PressOk();
  void PressCancel();

 private:
  void Show();
  MultiTagsModel &m_model;
  mfc::PromptService *m_prompts;
  TagControls m_controls;
  std::vector<QRadioButton *> m_prototypes, m_types;
};

// The Qt runners of the tag commands' dialogs: modal, parented to parent.
TagDialogRunners QtTagDialogRunners(QWidget *parent, mfc::PromptService *prompts);

}  // namespace ui
