// The splash and About pictures (see ui/widgets/splash_art.h).
#include "ui/widgets/splash_art.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "ui/core/credits.h"

namespace ui {

namespace {

// A module of the device picture: a small box with a row of channel lamps.
void DrawModule(QPainter &p, QRectF r, const QColor &lamp) {
  p.setPen(QPen(QColor(190, 215, 235), 1.2));
  p.setBrush(QColor(18, 52, 88));
  p.drawRoundedRect(r, 4, 4);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 4; ++i) {
    // Odd lamps take the full colour and even ones a darker shade (170 divides the brightness by
    // 1.7), so the second and fourth look lit.
    p.setBrush(i % 2 ? lamp : lamp.darker(170));
    // Centres lie 11 apart from left + 10. In a 58 wide box the last is at 43 and ends at 46,
    // inside the frame; a fifth would end at 57, on the border.
    p.drawEllipse(QPointF(r.left() + 10 + i * 11, r.bottom() - 9), 3, 3);
  }
  p.setBrush(QColor(120, 160, 200, 140));
  p.drawRect(QRectF(r.left() + 6, r.top() + 6, r.width() - 12, 5));
}

}  // namespace

// Paints from back to front: sky, glow, lines, modules, hub, then text. Later shapes cover earlier
// ones, so the order matters.
QImage DrawSplashImage() {
  QImage img(640, 269, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 640, 269);
  sky.setColorAt(0, QColor(10, 32, 64));
  sky.setColorAt(0.55, QColor(16, 70, 112));
  sky.setColorAt(1, QColor(18, 112, 128));
  p.fillRect(img.rect(), sky);
  // A soft glow behind the device picture.
  QRadialGradient glow(500, 120, 190);
  glow.setColorAt(0, QColor(90, 190, 220, 90));
  // Same colour with zero alpha, so the glow fades out at radius 190 and filling the whole picture
  // leaves no edge.
  glow.setColorAt(1, QColor(90, 190, 220, 0));
  p.fillRect(img.rect(), glow);
  // The device picture: a server in the middle, modules around it, joined by lines.
  const QPointF hub(500, 118);
  const QRectF modules[] = {{410, 30, 58, 36},  {540, 26, 58, 36},  {574, 104, 58, 36},
                            {540, 182, 58, 36}, {410, 186, 58, 36}, {376, 104, 58, 36}};
  p.setPen(QPen(QColor(120, 200, 230, 170), 1.6, Qt::DashLine));
  // Lines run from centre to centre; the modules and the hub disc drawn afterwards hide their
  // ends.
  for (const QRectF &m : modules) p.drawLine(hub, m.center());
  const QColor lamps[] = {QColor(90, 230, 120), QColor(250, 200, 60), QColor(90, 230, 120),
                          QColor(240, 90, 80),  QColor(90, 230, 120), QColor(250, 200, 60)};
  // Pairs each box with the lamp colour at the same index; the count must match both arrays.
  for (int i = 0; i < 6; ++i) DrawModule(p, modules[i], lamps[i]);
  p.setPen(QPen(QColor(220, 240, 255), 2));
  p.setBrush(QColor(28, 96, 150));
  p.drawEllipse(hub, 30, 30);
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(hub, 14, 14);
  // Starts about 11 from the centre, inside the ring of radius 14, and ends about 25 out, still
  // within the disc of radius 30.
  p.drawLine(hub + QPointF(8, 8), hub + QPointF(18, 18));
  // The names.
  QFont big("DejaVu Sans");
  // Sized in pixels, so the text keeps its proportion to the fixed picture whatever the screen's
  // resolution.
  big.setPixelSize(44);
  big.setBold(true);
  p.setFont(big);
  p.setPen(Qt::white);
  // The point is the left end of the baseline, not the top corner of the text.
  p.drawText(QPointF(28, 92), "QUOVIN_VTA");
  QFont mid("DejaVu Sans");
  mid.setPixelSize(20);
  p.setFont(mid);
  p.setPen(QColor(200, 230, 250));
  p.drawText(QPointF(30, 124), "OPC Data Access Server");
  p.setPen(QPen(QColor(250, 190, 60), 3));
  p.drawLine(QPointF(30, 140), QPointF(250, 140));
  QFont small("DejaVu Sans");
  small.setPixelSize(14);
  p.setFont(small);
  p.setPen(QColor(200, 230, 250));
  p.drawText(QPointF(30, 168), "Version 1.16");
  p.drawText(QPointF(30, 188), "Serial, Modbus, backplane and fieldbus I/O");
  p.setPen(QColor(150, 190, 220));
  p.drawText(QPointF(30, 246), "MORVAX CO., LTD.");
  return img;
}

QImage DrawAboutBackground() {
  // 48 x 48: a pale paper colour with a faint diagonal weave.
  QImage img(48, 48, QImage::Format_RGB32);
  img.fill(QColor(246, 243, 232));
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      // Both diagonals repeat every 24 pixels and 48 is a multiple of that, so the tile's edges
      // meet. Adding 48 keeps x - y from going negative, where % would give a negative remainder:
      // x 0, y 47 gives 1.
      int d = (x + y) % 24, e = (x - y + 48) % 24;
      if (d == 0 || e == 0)
        img.setPixel(x, y, qRgb(232, 228, 212));
      else if (d == 12 && e == 12)
        img.setPixel(x, y, qRgb(222, 226, 236));
    }
  return img;
}

QImage DrawAboutLogo() {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(credits::kKeyColor | 0xFF000000u);
  QPainter p(&img);
  // The outer disc without anti-aliasing: no pixel blends with the key colour.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(20, 60, 120));
  p.drawEllipse(QRect(1, 1, 62, 62));
  // Smoothing is allowed from here on because the remaining shapes lie inside the disc of radius
  // 31; even the gold line's far end reaches only about 28 from the centre.
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient shine(0, 0, 0, 64);
  shine.setColorAt(0, QColor(60, 130, 200));
  shine.setColorAt(1, QColor(20, 60, 120));
  p.setBrush(shine);
  p.drawEllipse(QRectF(5, 5, 54, 54));
  p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(17, 15, 28, 28));
  p.drawLine(QPointF(38, 38), QPointF(48, 49));
  p.setPen(QPen(QColor(250, 190, 60), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(16, 53), QPointF(34, 53));
  return img;
}

}  // namespace ui
