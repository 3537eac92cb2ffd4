// The Copying Tag dialog (see ui/widgets/copying_tag_dialog.h).
#include "ui/widgets/copying_tag_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ui {

namespace {
// Builds and runs the modal question for a tag whose name clashes with an existing one. The
// constructor lays out both tags' descriptions, a name field filled with the incoming name and the
// four buttons. Each button goes through End, which stores the choice and closes the dialog, and
// Ask turns the stored choice into the answer, with the field's text only for Rename.
QString Q(const std::string &s) { return QString::fromStdString(s); }
}  // namespace

CopyingTagDialog::CopyingTagDialog(const ORS485Tag &incoming, const ORS485Tag &existing,
                                   QWidget *parent)
    : QDialog(parent) {
  setObjectName("CopyingTagDialog");
  setWindowTitle("Copying Tag");
  CopyingTagTexts texts = MakeCopyingTagTexts(incoming, existing);

  auto *layout = new QVBoxLayout(this);
  auto *message = new QLabel(Q(texts.message), this);
  message->setObjectName("Message");
  layout->addWidget(message);
  for (const std::string *t : {&texts.currentText, &texts.newText}) {
    auto *box = new QGroupBox(this);
    auto *bl = new QVBoxLayout(box);
    auto *label = new QLabel(Q(*t), box);
    label->setObjectName(t == &texts.currentText ? "CurrentText" : "NewText");
    bl->addWidget(label);
    layout->addWidget(box);
  }
  m_name = new QLineEdit(Q(incoming.m_name), this);
  m_name->setObjectName("NewName");
  layout->addWidget(m_name);

  auto *row = new QHBoxLayout;
  // The order here must match the indexes in Button(); entry 0 is also the default button and the
  // one validate switches.
  const struct {
    const char *text;
    ClashChoice choice;
  } buttons[] = {{"Rename", ClashChoice::kRename},
                 {"Overwrite", ClashChoice::kOverwrite},
                 {"Skip", ClashChoice::kSkip},
                 {"Cancel", ClashChoice::kCancel}};
  for (int i = 0; i < 4; ++i) {
    auto *b = new QPushButton(buttons[i].text, this);
    b->setObjectName(buttons[i].text);
    // QDialog makes its push buttons auto-default, so Enter would press the focused one; with this
    // off, Enter in the name field goes to Rename.
    b->setAutoDefault(false);
    ClashChoice c = buttons[i].choice;
    connect(b, &QPushButton::clicked, this, [this, c] { End(c); });
    row->addWidget(b);
    m_buttons[i] = b;
  }
  m_buttons[0]->setDefault(true);
  layout->addLayout(row);
  // Rename takes only a name an item ID can reach.
  auto validate = [this] { m_buttons[0]->setEnabled(ValidTagName(NewName())); };
  connect(m_name, &QLineEdit::textChanged, this, validate);
  validate();
}

QPushButton *CopyingTagDialog::Button(ClashChoice c) const {
  switch (c) {
    case ClashChoice::kRename:
      return m_buttons[0];
    case ClashChoice::kOverwrite:
      return m_buttons[1];
    case ClashChoice::kSkip:
      return m_buttons[2];
    case ClashChoice::kCancel:
      return m_buttons[3];
  }
  return nullptr;
}

void CopyingTagDialog::End(ClashChoice c) {
  if (c == ClashChoice::kRename && !ValidTagName(NewName())) return;
  m_choice = c;
  done(int(c));
}

ClashAnswer CopyingTagDialog::Ask() {
  // Escape and the close box do not pass through End, so the choice has to be Cancel beforehand,
  // also when the dialog is run again.
  m_choice = ClashChoice::kCancel;
  exec();
  return ClashAnswer{m_choice, m_choice == ClashChoice::kRename ? NewName() : std::string()};
}

}  // namespace ui
