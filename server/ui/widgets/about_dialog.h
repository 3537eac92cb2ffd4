// The About dialog: the program's credits scrolling over a tiled background (the logo, the
// title, the version, the maker's notice and addresses, over and over) and an OK button. The
// scroll timer runs from the dialog's start until it closes, however it closes (OK, Escape,
// the close box). The command ID_APP_ABOUT runs it modally (RegisterAboutCommands).
// Window thread only.
#pragma once
#include <QDialog>
#include <functional>

#include "mfc/command.h"

class QPushButton;

namespace ui {

struct WindowContext;
class CreditsScrollerWidget;

namespace about {
inline constexpr const char *kCaption = "About QUOVIN_VTA DA Server ";
inline constexpr int kDialogId = 100;
inline constexpr int kCreditsId = 1204;
}  // namespace about

class AboutDialog : public QDialog {
 public:
  // Sets up the credits (text, medium speed, transparent over the background) and starts them.
  explicit AboutDialog(QWidget *parent = nullptr);
  ~AboutDialog() override;
  CreditsScrollerWidget *Credits() const { return m_credits; }
  QPushButton *OkButton() const { return m_ok; }
  // Every way of closing ends here: the scrolling stops first.
  void done(int result) override;

 private:
  CreditsScrollerWidget *m_credits;
  QPushButton *m_ok;
};

// Runs a dialog modally and returns its result; the default is QDialog::exec. Tests give one
// that works the dialog and closes it.
using DialogRunner = std::function<int(QDialog &)>;

// Runs the About dialog modally, parented to parent.
void RunAboutDialog(QWidget *parent, const DialogRunner &run = {});

// Registers ID_APP_ABOUT (always enabled) on target: it runs the About dialog over ctx.window.
// ctx must outlive target's use of the command.
void RegisterAboutCommands(mfc::CommandTarget &target, WindowContext &ctx, DialogRunner run = {});

}  // namespace ui
