// The credits scroller control (see ui/widgets/credits_widget.h).
#include "ui/widgets/credits_widget.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTimerEvent>
#include <cstring>

namespace ui {

namespace {

// Turns the instructions of the credits tick machine into pixels. While scrolling, each timer
// event runs Step, which shifts the work image, clears the freed strip, draws the piece the tick
// names and lets Compose build the frame that paintEvent shows. While stopped, a null or wrongly
// sized m_work makes the next paint lay out the static picture. The widget hands itself to the
// scroller as the measure, so sizes come from the same fonts and logo that are drawn.
QColor ColorOf(unsigned rgb) { return QColor::fromRgb(QRgb(0xFF000000u | rgb)); }

QRect ToQt(const CreditsRect &r) { return QRect(r.x, r.y, r.w, r.h); }

}  // namespace

CreditsScrollerWidget::CreditsScrollerWidget(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the background is never erased
}

CreditsScrollerWidget::~CreditsScrollerWidget() {
  m_timer.stop();
  m_scroller.OnDestroy();
}

bool CreditsScrollerWidget::SetCreditsText(std::string_view text, char separator) {
  bool ok = m_scroller.SetCreditsText(text, separator);
  // While stopped, dropping the image makes the next paint lay out the new text. While scrolling
  // it stays, so the lines already on it keep moving.
  if (!m_scroller.Scrolling()) m_work = QImage();
  update();
  return ok;
}

bool CreditsScrollerWidget::SetBackgroundImage(const QImage &tile) {
  m_background = tile.isNull() ? QImage() : tile.convertToFormat(QImage::Format_RGB32);
  m_scroller.SetHasBackground(!m_background.isNull());
  return !m_background.isNull();
}

bool CreditsScrollerWidget::StartScrolling() {
  if (!m_scroller.StartScrolling()) return false;
  // Makes the first Step allocate a fresh image. m_frame is kept, so a static picture already
  // composed stays visible until then.
  m_work = QImage();
  m_timer.start(m_scroller.PeriodMs(), this);
  return true;
}

void CreditsScrollerWidget::StopScrolling() {
  m_timer.stop();
  m_scroller.StopScrolling();
  m_work = QImage();
}

// Serves measuring and drawing alike, so the two agree. A style height of 16 gives 14 pixels; a
// height of 1 gives 0 by integer division and is raised to 1, as Qt needs a positive pixel size.
QFont CreditsScrollerWidget::FontOf(const CreditsStyle &style) const {
  if (style.kind == CreditsStyle::kDefaultFont) return font();
  QFont f("Arial");
  // The style's height is the character cell; a font's pixel size is its em, a little less.
  f.setPixelSize(std::max(1, style.height * 7 / 8));
  f.setWeight(QFont::Weight(style.weight));
  f.setUnderline(style.underline);
  f.setItalic(false);
  if (!m_background.isNull()) f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

CreditsSize CreditsScrollerWidget::TextSize(std::string_view text, const CreditsStyle &style) {
  QFontMetrics fm(FontOf(style));
  return {fm.horizontalAdvance(QString::fromUtf8(text.data(), int(text.size()))), fm.height()};
}

std::optional<CreditsSize> CreditsScrollerWidget::LogoSize(std::string_view name) {
  if (m_logo.isNull() || name != credits::kLogoName) return std::nullopt;
  return CreditsSize{m_logo.width(), m_logo.height()};
}

void CreditsScrollerWidget::Draw(const CreditsDraw &d) {
  if (d.kind == CreditsDraw::kNone || m_work.isNull()) return;
  QPainter p(&m_work);
  if (d.kind == CreditsDraw::kLogo) {
    // The logo comes in from its top row: with logoBottom 100 and 3 rows, its rows 0 to 2 land on
    // y 97 to 99.
    int rows = std::min(d.logoRows, m_logo.height());
    if (rows <= 0) return;
    p.drawImage(QPoint(d.logoLeft, d.logoBottom - rows), m_logo, QRect(0, 0, m_logo.width(), rows));
    return;
  }
  QRect clip = ToQt(d.clip);
  if (clip.isEmpty()) return;
  p.setClipRect(clip);
  p.setFont(FontOf(d.style));
  p.setPen(ColorOf(d.style.color));
  // The box may be taller than the clip: 4 clip rows and a style height of 16 give a box of 32.
  // The text starts at the clip's top and only its first 4 rows show.
  QRect box(clip.x(), clip.y(), clip.width(), std::max(clip.height(), d.style.height * 2));
  p.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
             QString::fromUtf8(d.text.data(), int(d.text.size())));
}

void CreditsScrollerWidget::Step() {
  if (width() <= 0 || height() <= 0) return;
  CreditsTick t = m_scroller.Tick(*this, width(), height());
  const QRgb fill = 0xFF000000u | t.fillColor;
  // A resize while scrolling ends here too: the lines drawn so far are lost and new ones scroll in
  // on an empty image.
  if (t.newWorkImage || m_work.size() != size()) {
    m_work = QImage(size(), QImage::Format_RGB32);
    m_work.fill(fill);
  }
  const int step = t.strip.h;
  if (t.moved && step > 0) {
    QRect c = ToQt(t.column).intersected(m_work.rect());
    // Rows are copied from the top down, so each source row is read before it is overwritten. With
    // a column of 10 rows and a step of 2, rows 0 to 7 take rows 2 to 9.
    for (int y = c.top(); y + step <= c.bottom(); ++y) {
      auto *dst = reinterpret_cast<QRgb *>(m_work.scanLine(y)) + c.left();
      auto *src = reinterpret_cast<const QRgb *>(m_work.constScanLine(y + step)) + c.left();
      std::memcpy(dst, src, size_t(c.width()) * sizeof(QRgb));
    }
  }
  {
    // This painter must end before Draw opens its own, because Qt allows one active painter on an
    // image. The fill also has to come first, or it would erase the new piece.
    QPainter p(&m_work);
    p.fillRect(ToQt(t.strip), QColor::fromRgb(fill));
  }
  Draw(t.draw);
  Compose();
  update();
}

void CreditsScrollerWidget::Compose() {
  if (m_background.isNull()) {
    m_frame = m_work;
    return;
  }
  m_frame = QImage(m_work.size(), QImage::Format_RGB32);
  {
    QPainter p(&m_frame);
    p.drawTiledPixmap(m_frame.rect(), QPixmap::fromImage(m_background));
  }
  // The top byte is forced to FF on both sides of the comparison, so only the colour decides
  // whether a pixel lets the background through.
  const QRgb key = 0xFF000000u | credits::kKeyColor;
  for (int y = 0; y < m_work.height(); ++y) {
    const auto *src = reinterpret_cast<const QRgb *>(m_work.constScanLine(y));
    auto *dst = reinterpret_cast<QRgb *>(m_frame.scanLine(y));
    for (int x = 0; x < m_work.width(); ++x)
      if ((src[x] | 0xFF000000u) != key) dst[x] = src[x];
  }
}

void CreditsScrollerWidget::LayOutStatic() {
  m_work = QImage(size(), QImage::Format_RGB32);
  m_work.fill(0xFF000000u | m_scroller.FillColor());
  for (const CreditsDraw &d : m_scroller.StaticLayout(*this, width(), height())) {
    // The static layout places a logo whole by its top edge, while Draw works from logoBottom and
    // the rows revealed so far.
    if (d.kind == CreditsDraw::kLogo) {
      QPainter p(&m_work);
      p.drawImage(QPoint(d.logoLeft, d.logoTop), m_logo);
    } else {
      Draw(d);
    }
  }
  Compose();
}

void CreditsScrollerWidget::paintEvent(QPaintEvent *) {
  if (!m_scroller.Scrolling() && (m_work.isNull() || m_work.size() != size())) LayOutStatic();
  QPainter p(this);
  if (m_frame.isNull()) {  // scrolling, before the first step
    if (m_background.isNull())
      p.fillRect(rect(), Qt::black);
    else
      p.drawTiledPixmap(rect(), QPixmap::fromImage(m_background));
    return;
  }
  p.drawImage(0, 0, m_frame);
}

void CreditsScrollerWidget::timerEvent(QTimerEvent *event) {
  if (event->timerId() != m_timer.timerId()) return QWidget::timerEvent(event);
  Step();
}

void CreditsScrollerWidget::resizeEvent(QResizeEvent *event) {
  if (!m_scroller.Scrolling()) m_work = QImage();
  QWidget::resizeEvent(event);
}

}  // namespace ui
