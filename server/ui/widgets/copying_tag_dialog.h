// The Copying Tag dialog: a pasted or dropped tag whose name is already in the target node.
// It shows both tags and ends with Rename (the name field, which must be a valid tag name),
// Overwrite, Skip or Cancel (also Escape and the close box).
#pragma once
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "ui/core/clipboard_codec.h"

namespace ui {

class CopyingTagDialog : public QDialog {
 public:
  CopyingTagDialog(const ORS485Tag &incoming, const ORS485Tag &existing, QWidget *parent);
  // The choice the dialog ended with (kCancel until a button ends it).
  ClashChoice Choice() const { return m_choice; }
  std::string NewName() const { return m_name->text().toStdString(); }
  QLineEdit *NameEdit() const { return m_name; }
  QPushButton *Button(ClashChoice c) const;
  // Runs the dialog modally and returns the answer.
  ClashAnswer Ask();

 private:
  void End(ClashChoice c);
  QLineEdit *m_name = nullptr;
  QPushButton *m_buttons[4] = {};  // Rename, Overwrite, Skip, Cancel
  ClashChoice m_choice = ClashChoice::kCancel;
};

}  // namespace ui
