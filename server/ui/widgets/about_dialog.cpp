// The About dialog (see ui/widgets/about_dialog.h).
#include "ui/widgets/about_dialog.h"

#include <QFontMetrics>
#include <QPushButton>
#include <cmath>

#include "mfcqt/seams.h"
#include "ui/core/credits.h"
#include "ui/core/ids.h"
#include "ui/widgets/credits_widget.h"
#include "ui/widgets/splash_art.h"
#include "ui/widgets/window_context.h"

namespace ui {

namespace {

// Dialog units of the dialog's font: a quarter of the average character width across, an
// eighth of the font's height down.
QRect Dlu(const QFontMetrics &fm, int x, int y, int w, int h) {
  // The 52 letters give the average width. With 8 pixel letters and a height of 16, both units are
  // 2 pixels, so 305 x 86 units become 610 x 172.
  const double bx =
      fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0 / 4.0;
  const double by = fm.height() / 8.0;
  return QRect(int(std::lround(x * bx)), int(std::lround(y * by)), int(std::lround(w * bx)),
               int(std::lround(h * by)));
}

}  // namespace

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent) {
  setWindowTitle(about::kCaption);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  const QFontMetrics fm(font());
  setFixedSize(Dlu(fm, 0, 0, 305, 86).size());
  // The dialog is the parent of both widgets, so Qt deletes them with it.
  m_credits = new CreditsScrollerWidget(this);
  m_credits->setObjectName("credits");
  m_credits->setGeometry(Dlu(fm, 7, 4, 237, 79));
  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("ok");
  mfcqt::MakeFlatButton(m_ok);
  m_ok->setDefault(true);
  m_ok->setGeometry(Dlu(fm, 252, 8, 44, 14));
  // accept() ends in done(), so the button also stops the scrolling.
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

  m_credits->SetCreditsText(credits::kAboutText, credits::kAboutSeparator);
  m_credits->SetScrollSpeed(1, 0);
  m_credits->SetTransparentMode(1);
  m_credits->SetBackgroundImage(DrawAboutBackground());
  m_credits->SetLogo(DrawAboutLogo());
  // Started last, once text, speed, background and logo are set.
  m_credits->StartScrolling();
}

AboutDialog::~AboutDialog() = default;

void AboutDialog::done(int result) {
  // Stops the timer while the dialog is still open; the base call then hides it and ends a modal
  // loop.
  m_credits->StopScrolling();
  QDialog::done(result);
}

void RunAboutDialog(QWidget *parent, const DialogRunner &run) {
  AboutDialog dlg(parent);
  // Calling an empty std::function would throw, so an empty runner means exec().
  if (run)
    run(dlg);
  else
    dlg.exec();
}

void RegisterAboutCommands(mfc::CommandTarget &target, WindowContext &ctx, DialogRunner run) {
  // ctx is held by reference and its window is read when the command runs, so a window set after
  // registration is still found. The runner is copied into the handler.
  target.OnCommand(ids::kAppAbout, [&ctx, run] { RunAboutDialog(ctx.window, run); });
}

}  // namespace ui
