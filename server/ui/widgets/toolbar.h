// The main toolbar: 22 buttons with a text under each 32 x 32 image, on the bar's own
// background texture. The normal, disabled and hot images are made from the drawn strip by the
// toolbar filters, with the key pixels showing the background exactly where each button's
// image stands on the bar (worked out again whenever the bar's layout changes).
#pragma once
#include <QImage>
#include <QToolBar>
#include <map>
#include <vector>

#include "ui/core/toolbar.h"

class QAction;

namespace ui {

class ImageToolBar : public QToolBar {
 public:
  explicit ImageToolBar(QWidget *parent = nullptr);

  // The button action of command id (null for none).
  QAction *ActionFor(unsigned id) const;
  const std::vector<QAction *> &Items() const { return m_items; }  // 29, separators included
  // Where each button's image stands on the bar now, in button order.
  std::vector<ButtonOrigin> ImageOrigins() const;
  // The image sets made for the last layout.
  const ToolbarImageSets &ImageSets() const { return m_sets; }
  const QImage &Texture() const { return m_texture; }
  const QImage &Strip() const { return m_strip; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool event(QEvent *event) override;

 private:
  void RebuildImages();
  QImage m_strip, m_texture;
  ToolbarImageSets m_sets;
  std::vector<QAction *> m_items;
  std::vector<QAction *> m_buttons;
  std::map<unsigned, QAction *> m_byId;
  std::vector<ButtonOrigin> m_lastOrigins;
};

}  // namespace ui
