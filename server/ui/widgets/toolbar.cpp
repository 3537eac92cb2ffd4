// The main toolbar (see ui/widgets/toolbar.h).
#include "ui/widgets/toolbar.h"

#include <QAction>
#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <memory>

#include "ui/core/tables.h"
#include "ui/widgets/artwork.h"

namespace ui {

// Fills the bar from the ToolbarItems table once, then keeps the button icons matched to the bar's
// layout. Layout, show and resize events reach RebuildImages, which gets the image positions from
// ImageOrigins, runs the strip through the filters against the texture and cuts one icon set per
// button. The index of a button in m_buttons is also its cell in the strip and its entry in the
// origins, so these orders must agree.
ImageToolBar::ImageToolBar(QWidget *parent) : QToolBar(parent) {
  setObjectName("MainToolBar");
  setMovable(false);
  setFloatable(false);
  setIconSize(QSize(kToolbarImageSize, kToolbarImageSize));
  setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  m_strip = DrawToolbarStrip();
  m_texture = DrawToolbarTexture();
  for (const ToolbarItem &item : ToolbarItems()) {
    // An id of 0 marks a separator: it enters m_items but not m_buttons, so it takes no cell of
    // the strip.
    if (item.id == 0) {
      QAction *sep = addSeparator();
      sep->setText(QString::fromUtf8(item.text.data(), int(item.text.size())));
      m_items.push_back(sep);
      continue;
    }
    QAction *a = addAction(QString::fromUtf8(item.text.data(), int(item.text.size())));
    a->setData(item.id);
    if (const CommandText *t = FindCommandText(item.id)) {
      a->setStatusTip(QString::fromUtf8(t->prompt.data(), int(t->prompt.size())));
      if (!t->tooltip.empty())
        a->setToolTip(QString::fromUtf8(t->tooltip.data(), int(t->tooltip.size())));
    }
    m_items.push_back(a);
    m_buttons.push_back(a);
    m_byId[item.id] = a;
  }
  RebuildImages();
}

QAction *ImageToolBar::ActionFor(unsigned id) const {
  auto it = m_byId.find(id);
  return it == m_byId.end() ? nullptr : it->second;
}

std::vector<ButtonOrigin> ImageToolBar::ImageOrigins() const {
  std::unique_ptr<bool[]> layout(new bool[m_items.size()]);
  for (size_t i = 0; i < m_items.size(); ++i) layout[i] = m_items[i]->isSeparator();
  std::vector<ButtonOrigin> origins =
      ButtonOrigins({layout.get(), m_items.size()});  // until the bar is laid out
  int fw = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  for (size_t k = 0; k < m_buttons.size(); ++k) {
    QWidget *w = widgetForAction(m_buttons[k]);
    // A button not on show keeps its computed origin.
    if (!w || !w->isVisible() || w->width() <= 0) continue;
    // A text-under-icon button draws its image centred at the top of its label area, which is
    // the button less its frame; the image's row is 2 pixels into a 36-pixel-high band.
    QRect r = w->geometry();
    int labelW = r.width() - 2 * fw;
    // With 32-pixel images, a button at x 100, 60 wide, with a frame of 2 has a label width of 56,
    // so its image starts at 100 + 2 + 12 = 114.
    origins[k] = {r.x() + fw + (labelW - kToolbarImageSize) / 2, r.y() + fw + 2};
  }
  return origins;
}

void ImageToolBar::RebuildImages() {
  FilterBackground bg{ToPixels(m_texture), ImageOrigins()};
  // Setting icons can itself ask for a new layout, which comes back here through event; unchanged
  // origins end that round. The test for empty pixels lets the first call through.
  if (bg.origins == m_lastOrigins && !m_sets.normal.pixels.empty()) return;
  m_lastOrigins = bg.origins;
  m_sets = MakeToolbarImageSets(ToPixels(m_strip), bg);
  QImage normal = ToImage(m_sets.normal), disabled = ToImage(m_sets.disabled),
         hot = ToImage(m_sets.hot);
  for (size_t k = 0; k < m_buttons.size(); ++k) {
    QRect cell(int(k) * kToolbarImageSize, 0, kToolbarImageSize, kToolbarImageSize);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(normal.copy(cell)), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(disabled.copy(cell)), QIcon::Disabled);
    icon.addPixmap(QPixmap::fromImage(hot.copy(cell)), QIcon::Active);
    m_buttons[k]->setIcon(icon);
  }
}

bool ImageToolBar::event(QEvent *e) {
  // The base class goes first, so that the origins are read after its own handling of the event.
  bool r = QToolBar::event(e);
  if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Show ||
      e->type() == QEvent::Resize)
    RebuildImages();
  return r;
}

void ImageToolBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), QBrush(m_texture));
}

}  // namespace ui
