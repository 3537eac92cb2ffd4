// The device property sheet's pages as Qt widgets over their toolkit-free models
// (ui/core/device_pages.h): each page builds the controls of its dialog, registers them by
// control id for the data exchange, passes clicks and list choices to its model and shows
// the model's control states after each.
#pragma once
#include <QString>
#include <map>

#include "mfcqt/propsheet.h"
#include "ui/core/device_pages.h"

class QGridLayout;
class QGroupBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QCheckBox;
class QBoxLayout;

namespace ui {

class DevicePage : public mfcqt::PropertyPage {
 public:
  // The page does not own model; the model must outlive it.
  DevicePage(devsheet::DevicePageModel &model, QWidget *parent = nullptr);
  devsheet::DevicePageModel &Model() { return m_model; }
  // Runs the model's initialisation on the controls and shows the states.
  void Init();
  // Sets every control's enabled and checked state from the model's table.
  void Sync();
  QWidget *Control(int id) const;
  mfcqt::WidgetControls &Controls() { return m_controls; }
  // The sheet's model validates when the page is left (DeviceSheetModel::SelectPage).
  bool OnKillActive() override { return true; }

 protected:
  // Builders: each registers the control under id.
  QLineEdit *Edit(int id, bool digitsOnly = false);
  QComboBox *List(int id, devsheet::Rows rows, bool editable);
  QComboBox *ComPortList(int id);
  QRadioButton *Radio(int id, const QString &text);
  QCheckBox *Check(int id, const QString &text);
  // label and control in a row of grid
  static void Row(QGridLayout *grid, int row, const QString &label, QWidget *control,
                  const QString &hint = {});
  virtual void OnRadio(int id) = 0;
  virtual void OnListChosen(int) {}

 private:
  devsheet::DevicePageModel &m_model;
  mfcqt::WidgetControls m_controls;
  std::map<int, QWidget *> m_widgets;
};

class VelkPage final : public DevicePage {
 public:
  VelkPage(devsheet::VelkPageModel &model, QWidget *parent = nullptr);

 protected:
  void OnRadio(int id) override { m_velk.ClickRadio(id); }
  void OnListChosen(int id) override { m_velk.OnSelectModel(id); }

 private:
  devsheet::VelkPageModel &m_velk;
};

class KolbusPage final : public DevicePage {
 public:
  KolbusPage(devsheet::KolbusPageModel &model, QWidget *parent = nullptr);

 protected:
  void OnRadio(int) override {}
};

class ModbusPage final : public DevicePage {
 public:
  ModbusPage(devsheet::ModbusPageModel &model, QWidget *parent = nullptr);

 protected:
  void OnRadio(int id) override { m_modbus.ClickRadio(id); }

 private:
  devsheet::ModbusPageModel &m_modbus;
};

// The page widget that fits the model's class.
DevicePage *MakeDevicePage(devsheet::DevicePageModel &model, QWidget *parent = nullptr);

}  // namespace ui
