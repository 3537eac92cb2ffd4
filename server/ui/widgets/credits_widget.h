// The credits scroller control: runs the tick machine of ui/core/credits.h on a timer and does
// what each tick says to an off-screen work image the size of the control, then lays that
// image over the tiled background (the key colour 0xC0C0C0 lets the background through) and
// shows the result. While stopped it shows the lines laid out from the top. Texts are drawn
// in "Arial" (or the face the font configuration puts in its place), without anti-aliasing
// over a background, so no pixel blends with the key colour. Window thread only.
#pragma once
#include <QBasicTimer>
#include <QImage>
#include <QWidget>

#include "ui/core/credits.h"

namespace ui {

class CreditsScrollerWidget : public QWidget, public CreditsMeasure {
 public:
  explicit CreditsScrollerWidget(QWidget *parent = nullptr);
  ~CreditsScrollerWidget() override;

  bool SetCreditsText(std::string_view text, char separator);
  int SetScrollSpeed(int index, int periodMs) { return m_scroller.SetScrollSpeed(index, periodMs); }
  void SetTransparentMode(int on) { m_scroller.SetTransparentMode(on); }
  // The background tile; false (and no background) for a null image.
  bool SetBackgroundImage(const QImage &tile);
  // The logo of '^' lines (a null image: none, the line scrolls in as text).
  void SetLogo(const QImage &logo) { m_logo = logo; }
  // Starts the scroll timer; false when there is no text.
  bool StartScrolling();
  void StopScrolling();
  bool TimerActive() const { return m_timer.isActive(); }
  // One scroll step, as the timer runs it.
  void Step();

  const CCreditsScroller &Scroller() const { return m_scroller; }
  // The picture shown now (the composed image of the last step or of the static layout).
  const QImage &Frame() const { return m_frame; }

  // CreditsMeasure.
  CreditsSize TextSize(std::string_view text, const CreditsStyle &style) override;
  std::optional<CreditsSize> LogoSize(std::string_view name) override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void timerEvent(QTimerEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  QFont FontOf(const CreditsStyle &style) const;
  void Draw(const CreditsDraw &d);
  void Compose();
  void LayOutStatic();

  CCreditsScroller m_scroller;
  QBasicTimer m_timer;
  QImage m_work;
  QImage m_frame;
  QImage m_background;
  QImage m_logo;
};

}  // namespace ui
