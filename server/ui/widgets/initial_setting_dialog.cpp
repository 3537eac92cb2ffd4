// The Initial Setting dialog (see ui/widgets/initial_setting_dialog.h).
#include "ui/widgets/initial_setting_dialog.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cmath>

#include "mfcqt/seams.h"
#include "tagdb/document/document.h"
#include "ui/core/ids.h"
#include "ui/widgets/window_context.h"

namespace ui {

using namespace initial_setting;

namespace {

// Lays out a fixed-size dialog in dialog units and keeps its widgets in step with a model. The
// constructor loads the model and shows it; a click goes to the model, after which the buttons are
// set again from it; accept hands over the path text and lets the model decide whether to close.
// The hooks connect this to the outside: whether client objects live, where a confirmed value goes
// and who shows messages. The functions at the end fill the hooks from the window context and
// offer the dialog as a command.
QRect Dlu(const QFontMetrics &fm, int x, int y, int w, int h) {
  // A horizontal unit is a quarter of the average letter width, a vertical one an eighth of the
  // font height. If the 52 letters take 364 pixels, bx is 364 / 52 / 4 = 1.75, and x = 10 gives
  // 17.5, rounded to 18.
  const double bx =
      fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0 / 4.0;
  const double by = fm.height() / 8.0;
  return QRect(int(std::lround(x * bx)), int(std::lround(y * by)), int(std::lround(w * bx)),
               int(std::lround(h * by)));
}

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

// The group boxes in dialog units: x, y, width, height.
struct BoxPlace {
  int x, y, w, h;
};
// Entry i places the box of kPairs[i], so both tables must keep the same order and kPairs must not
// outgrow this one.
constexpr BoxPlace kBoxes[] = {
    {7, 15, 137, 52}, {7, 70, 201, 52}, {7, 125, 201, 52}, {7, 179, 201, 47}};

}  // namespace

InitialSettingDialog::InitialSettingDialog(Hooks hooks, QWidget *parent)
    : QDialog(parent), m_hooks(std::move(hooks)) {
  setWindowTitle(Q(kCaption));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  const QFontMetrics fm(font());
  setFixedSize(Dlu(fm, 0, 0, 215, 239).size());

  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("ok");
  m_ok->setDefault(true);
  m_ok->setGeometry(Dlu(fm, 150, 20, 50, 14));
  connect(m_ok, &QPushButton::clicked, this, &InitialSettingDialog::accept);
  m_cancel = new QPushButton("Cancel", this);
  m_cancel->setObjectName("cancel");
  m_cancel->setGeometry(Dlu(fm, 150, 49, 50, 14));
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

  for (size_t i = 0; i < kPairs.size(); ++i) {
    const RadioPair &pair = kPairs[i];
    const BoxPlace &b = kBoxes[i];
    auto *box = new QGroupBox(Q(pair.title), this);
    box->setGeometry(Dlu(fm, b.x, b.y, b.w, b.h));
    // The 47-unit box has less room, so its lower button moves up: 29 + 12 ends at 41, against 32
    // + 12 = 44 in the taller boxes.
    const int lowerOffset = b.h >= 52 ? 32 : 29;
    const std::pair<int, std::string_view> buttons[] = {{pair.upper, pair.upperText},
                                                        {pair.lower, pair.lowerText}};
    for (int k = 0; k < 2; ++k) {
      auto *r = new QRadioButton(Q(buttons[k].second), box);
      r->setObjectName(QString::number(buttons[k].first));
      r->setAutoExclusive(false);  // each button stands alone; Clicked keeps pairs exclusive
      QRect place = Dlu(fm, 10, k == 0 ? 13 : lowerOffset, b.w - 16, 12);
      r->setGeometry(place);
      const int id = buttons[k].first;
      connect(r, &QRadioButton::clicked, this, [this, id] { Clicked(id); });
      m_radios[id] = r;
    }
  }

  // The debug-log path: kept, but not offered.
  m_logCheck = new QCheckBox(this);
  m_logCheck->setObjectName(QString::number(kLogPathCheck));
  m_logCheck->setGeometry(Dlu(fm, 7, 228, 10, 10));
  m_logCheck->hide();
  m_logCheck->setEnabled(false);
  connect(m_logCheck, &QCheckBox::clicked, this, [this] { Clicked(kLogPathCheck); });
  m_logEdit = new QLineEdit(this);
  m_logEdit->setObjectName(QString::number(kLogPathEdit));
  m_logEdit->setMaxLength(kLogPathMaxChars);
  m_logEdit->setGeometry(Dlu(fm, 20, 228, 120, 12));
  m_logEdit->hide();
  auto *hint = new QLabel(Q(kLogPathHint), this);
  hint->hide();

  m_model.Load();
  // Refresh does not touch the edit's text, so the loaded path is put in here, once.
  m_logEdit->setText(Q(m_model.LogPathText()));
  Refresh();
}

InitialSettingDialog::~InitialSettingDialog() = default;

QRadioButton *InitialSettingDialog::Radio(int id) const {
  auto it = m_radios.find(id);
  return it == m_radios.end() ? nullptr : it->second;
}

void InitialSettingDialog::Refresh() {
  // setChecked does not emit clicked, so this cannot lead back into Clicked.
  for (auto &[id, r] : m_radios) r->setChecked(m_model.Checked(id));
  m_logCheck->setChecked(m_model.LogPathEditable());
  m_logEdit->setEnabled(m_model.LogPathEditable());
}

void InitialSettingDialog::Clicked(int id) {
  // The typed path lives in the edit alone until now; the model gets it before it handles the
  // click.
  if (id == kLogPathCheck) m_model.SetLogPathText(m_logEdit->text().toStdString());
  m_model.Click(id);
  Refresh();
}

mfc::PromptService &InitialSettingDialog::Prompts() {
  if (m_hooks.prompts) return *m_hooks.prompts;
  // Made at the first message and kept for later ones. This one belongs to the dialog; a service
  // from the hooks does not.
  if (!m_ownPrompts) m_ownPrompts = std::make_unique<mfcqt::QtPromptService>(this);
  return *m_ownPrompts;
}

void InitialSettingDialog::accept() {
  m_model.SetLogPathText(m_logEdit->text().toStdString());
  // A missing hook counts as no live objects.
  const bool alive = m_hooks.opcObjectsAlive && m_hooks.opcObjectsAlive();
  InitialSettingModel::OkResult r = m_model.OnOk(alive);
  if (!r.close) {
    Prompts().Ask(mfc::Prompt{r.message, std::string(kCaption), mfc::PromptButtons::kOk,
                              mfc::PromptIcon::kExclamation});
    return;
  }
  if (r.applyClientUpdate && m_hooks.applyClientUpdate) m_hooks.applyClientUpdate(r.clientUpdate);
  // The base is named because a plain accept() would call this override again.
  QDialog::accept();
}

int RunInitialSettingDialog(WindowContext &ctx, const DialogRunner &run) {
  InitialSettingDialog::Hooks hooks;
  hooks.prompts = ctx.prompts;
  // The count is read when OK is pressed, so a client that connects while the dialog is open still
  // counts.
  hooks.opcObjectsAlive = [] { return ReadModuleLockCount() != 0; };
  // The document must live until the modal run ends. Without one the hook stays empty and the
  // value is applied nowhere.
  if (CDoc *doc = ctx.doc) hooks.applyClientUpdate = [doc](DWORD v) { doc->m_clientUpdate = v; };
  InitialSettingDialog dlg(std::move(hooks), ctx.window);
  return run ? run(dlg) : dlg.exec();
}

void RegisterInitialSettingCommands(mfc::CommandTarget &target, WindowContext &ctx,
                                    DialogRunner run) {
  // run is copied into the handler, while ctx is held by reference, so a change of ctx.doc is seen
  // at the next use. With no document the command is enabled.
  target.OnCommand(
      ids::kOptionsInitialStatus, [&ctx, run] { RunInitialSettingDialog(ctx, run); },
      [&ctx](mfc::CCmdUI &ui) { ui.Enable(!(ctx.doc && ctx.doc->m_monitorOn != 0)); });
}

}  // namespace ui
