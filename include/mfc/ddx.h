// Dialog data exchange: moving values between a dialog's controls and its model, with
// validation, in the way the class library's DoDataExchange did.
//
// A dialog model overrides DoDataExchange(CDataExchange&) and calls the DDX_ and DDV_
// functions for its fields in order. Loading (save = false) puts the fields into the controls;
// saving (save = true) parses and validates the controls' contents into the fields. The first
// control that fails stops the exchange: no later field is touched, the failing control and the
// message are kept, and UpdateData shows the message and puts the focus on that control.
// Toolkit-free: the controls are reached through DialogControls, which the Qt layer implements
// over its widgets and tests implement over a map.
#pragma once
#include <string>

#include "mfc/seams.h"

namespace mfc {

// The controls of one dialog by control id.
class DialogControls {
 public:
  virtual ~DialogControls() = default;
  virtual std::string GetText(int id) const = 0;
  virtual void SetText(int id, const std::string &text) = 0;
  // Check boxes: 0 unchecked, 1 checked. Lists, combo boxes and radio groups: the index
  // selected, -1 for none.
  virtual int GetInt(int id) const = 0;
  virtual void SetInt(int id, int value) = 0;
  virtual void Focus(int id) = 0;
};

class CDataExchange {
 public:
  CDataExchange(DialogControls &controls, bool save) : m_controls(controls), m_save(save) {}
  bool Saving() const { return m_save; }
  DialogControls &Controls() { return m_controls; }
  // Records the first failure; later calls change nothing.
  void Fail(int control, std::string message);
  bool Failed() const { return m_failed; }
  int FailedControl() const { return m_failedControl; }
  const std::string &Message() const { return m_message; }

 private:
  DialogControls &m_controls;
  bool m_save;
  bool m_failed = false;
  int m_failedControl = 0;
  std::string m_message;
};

// Text as it stands.
void DDX_Text(CDataExchange &dx, int id, std::string &value);
// A decimal integer (blanks around it allowed); anything else, or a value outside int, fails
// with "Please enter an integer.".
void DDX_Text(CDataExchange &dx, int id, int &value);
// A decimal number; anything else fails with "Please enter a number.".
void DDX_Text(CDataExchange &dx, int id, double &value);
// A check box, a list index or a radio group's index.
void DDX_Check(CDataExchange &dx, int id, int &value);
void DDX_Index(CDataExchange &dx, int id, int &value);

// Validations, run after the DDX_ of the same field; they check only while saving.
// "Please enter an integer between %d and %d."
void DDV_MinMaxInt(CDataExchange &dx, int id, int value, int min, int max);
// "Please enter a number between %g and %g."
void DDV_MinMaxDouble(CDataExchange &dx, int id, double value, double min, double max);
// "Please enter no more than %d characters."
void DDV_MaxChars(CDataExchange &dx, int id, const std::string &value, int maxChars);

// A dialog's model: its fields and its exchange.
class CDialogModel {
 public:
  virtual ~CDialogModel() = default;
  virtual void DoDataExchange(CDataExchange &dx) = 0;
};

// Runs the exchange in the given direction. On a failure while saving it shows the message
// (exclamation icon, OK) through prompts when given, focuses the failing control and returns
// false; the model keeps the fields saved before the failing one.
bool UpdateData(CDialogModel &model, DialogControls &controls, bool save,
                PromptService *prompts = nullptr, const std::string &caption = {});

}  // namespace mfc
