// The program's own pictures (see ui/widgets/artwork.h).
#include "ui/widgets/artwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <cmath>
#include <functional>

namespace ui {

namespace {

// Draws the program's pictures in code: the toolbar strip, the bar's texture and the application
// icon. DrawToolbarStrip runs the table of drawers, one per 32 x 32 cell, and the drawers share
// small helpers for pages, folders, tags and modules. ToPixels and ToImage carry pictures between
// QImage and the PixelImage that the toolbar filters work on. Shapes are painted back to front, so
// the order of calls inside a drawer is part of the picture.
const QColor kInk(48, 48, 56);
const QColor kPaper(252, 252, 248);
const QColor kFolder(240, 196, 64);
const QColor kFolderDark(200, 150, 30);
const QColor kBlue(40, 96, 200);
const QColor kLightBlue(120, 170, 235);
const QColor kGreen(40, 160, 70);
const QColor kRed(210, 40, 40);
const QColor kOrange(240, 140, 40);
const QColor kGrey(150, 156, 164);
const QColor kDarkGrey(90, 96, 104);

// The top right corner is cut by 7 pixels and two lines draw the fold, so w and h must be larger
// than 7.
void Page(QPainter &p, int x, int y, int w, int h) {
  QPolygon poly;
  poly << QPoint(x, y) << QPoint(x + w - 7, y) << QPoint(x + w, y + 7) << QPoint(x + w, y + h)
       << QPoint(x, y + h);
  p.setPen(kInk);
  p.setBrush(kPaper);
  p.drawPolygon(poly);
  p.drawLine(x + w - 7, y, x + w - 7, y + 7);
  p.drawLine(x + w - 7, y + 7, x + w, y + 7);
}

// Rows are 3 pixels apart: y = 9 and n = 3 give rows 9, 12 and 15.
void Lines(QPainter &p, int x, int y, int w, int n) {
  p.setPen(kGrey);
  for (int i = 0; i < n; ++i) p.drawLine(x, y + 3 * i, x + w, y + 3 * i);
}

void Folder(QPainter &p, int x, int y, int w, int h, bool open) {
  p.setPen(kInk);
  p.setBrush(kFolderDark);
  p.drawRect(x, y + 3, w, h - 3);
  p.drawRect(x, y, w / 3, 3);
  p.setBrush(kFolder);
  // The open front leans out 3 pixels beyond w, so a folder at x = 2 with w = 24 reaches column 29
  // and still fits its cell.
  if (open) {
    QPolygon f;
    f << QPoint(x + 5, y + 9) << QPoint(x + w + 3, y + 9) << QPoint(x + w - 2, y + h)
      << QPoint(x, y + h);
    p.drawPolygon(f);
  } else {
    p.drawRect(x, y + 6, w, h - 6);
  }
}

// The shape is always 20 x 12 with its point to the left. The hole is filled with paper colour, so
// nothing behind the tag shows through it.
void Tag(QPainter &p, int x, int y, QColor fill) {
  QPolygon t;
  t << QPoint(x, y + 6) << QPoint(x + 6, y) << QPoint(x + 20, y) << QPoint(x + 20, y + 12)
    << QPoint(x + 6, y + 12);
  p.setPen(kInk);
  p.setBrush(fill);
  p.drawPolygon(t);
  p.setBrush(kPaper);
  p.drawEllipse(QPoint(x + 6, y + 6), 2, 2);
}

void Module(QPainter &p, int x, int y, int w, int h) {
  p.setPen(kInk);
  p.setBrush(kGrey);
  p.drawRect(x, y, w, h);
  p.setBrush(kDarkGrey);
  p.drawRect(x + 2, y + 2, w - 4, 5);
  p.setBrush(kGreen);
  // Lights and pins stand at fixed steps of 5 pixels, whatever w is. The pins reach 3 pixels below
  // the body, which a caller must leave free.
  for (int i = 0; i < 4; ++i) p.drawRect(x + 3 + 5 * i, y + h - 7, 3, 3);
  p.setPen(kInk);
  for (int i = 0; i < 4; ++i) p.drawLine(x + 4 + 5 * i, y + h, x + 4 + 5 * i, y + h + 3);
}

void Magnifier(QPainter &p, int cx, int cy, int r) {
  p.setPen(QPen(kDarkGrey, 3));
  // The handle is drawn before the lens, which covers its upper end. It runs to cx + r + 6, column
  // 31 for a centre of 19 and a radius of 6, so the cell's clip has to hold back the width of the
  // pen.
  p.drawLine(cx + r - 1, cy + r - 1, cx + r + 6, cy + r + 6);
  p.setPen(QPen(kInk, 2));
  p.setBrush(QColor(200, 230, 255));
  p.drawEllipse(QPoint(cx, cy), r, r);
}

void Circle(QPainter &p, QColor fill, const QString &glyph) {
  p.setPen(kInk);
  p.setBrush(fill);
  p.drawEllipse(3, 3, 25, 25);
  QFont f;
  f.setFamily("DejaVu Sans");
  f.setBold(true);
  // A size in pixels keeps the glyph the same at any screen resolution; a point size would not.
  f.setPixelSize(19);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(3, 3, 26, 26), Qt::AlignCenter, glyph);
}

void TreeBox(QPainter &p, bool plus) {
  p.setPen(QPen(kGrey, 1, Qt::DotLine));
  p.drawLine(8, 12, 8, 26);
  p.drawLine(8, 19, 14, 19);
  p.drawLine(8, 26, 14, 26);
  p.setPen(kInk);
  p.setBrush(kPaper);
  p.drawRect(3, 3, 10, 10);
  p.drawLine(5, 8, 11, 8);
  // The upright stroke is the only difference between the Expand and Shrink pictures.
  if (plus) p.drawLine(8, 5, 8, 11);
  p.setBrush(kFolder);
  p.drawRect(15, 16, 12, 6);
  p.drawRect(15, 23, 12, 6);
  p.setBrush(kLightBlue);
  p.drawRect(16, 4, 12, 8);
}

using Drawer = std::function<void(QPainter &)>;

// The index is the button's place in the strip, so the order must be that of the buttons in
// ToolbarItems with the separators left out. A new button needs a drawer at the same place and a
// larger count here and in DrawToolbarStrip; an entry left empty would throw when called.
const Drawer kDrawers[22] = {
    [](QPainter &p) {  // New
      Page(p, 6, 2, 19, 27);
      p.setPen(kOrange);
      p.setBrush(QColor(255, 220, 80));
      p.drawEllipse(QPoint(24, 24), 5, 5);
    },
    [](QPainter &p) { Folder(p, 2, 6, 24, 21, true); },  // Open
    [](QPainter &p) {                                    // Save
      p.setPen(kInk);
      p.setBrush(kBlue);
      p.drawRect(4, 4, 24, 24);
      p.setBrush(kPaper);
      p.drawRect(8, 4, 16, 10);
      p.setBrush(kDarkGrey);
      p.drawRect(10, 19, 12, 9);
      p.setBrush(kPaper);
      p.drawRect(18, 21, 2, 5);
    },
    [](QPainter &p) { Module(p, 5, 4, 22, 20); },  // Device
    [](QPainter &p) {                              // Group
      Folder(p, 3, 5, 22, 18, false);
      Tag(p, 10, 17, kOrange);
    },
    [](QPainter &p) { Tag(p, 5, 10, kOrange); },  // Tag
    [](QPainter &p) {                             // Multi tags
      // From back to front, each tag covers part of the one before, and the paler colours lie
      // behind.
      Tag(p, 9, 3, QColor(255, 200, 120));
      Tag(p, 6, 10, QColor(250, 170, 80));
      Tag(p, 3, 17, kOrange);
    },
    [](QPainter &p) {  // Generate tags
      Tag(p, 3, 16, kOrange);
      p.setPen(kInk);
      p.setBrush(QColor(255, 220, 60));
      QPolygon star;
      for (int i = 0; i < 10; ++i) {
        // Starts at the top, as y grows downwards, and turns 36 degrees a step.
        double a = -M_PI / 2 + i * M_PI / 5;
        // Even steps are tips and odd ones notches, which gives five points. Step 0 lands on (22,
        // 1), step 1 on (24, 7), and the right tip on column 31, the last of the cell.
        int r = i % 2 ? 4 : 9;
        star << QPoint(22 + int(std::lround(r * std::cos(a))),
                       10 + int(std::lround(r * std::sin(a))));
      }
      p.drawPolygon(star);
    },
    [](QPainter &p) {  // Search modules
      Module(p, 2, 3, 18, 16);
      Magnifier(p, 19, 19, 6);
    },
    [](QPainter &p) { TreeBox(p, true); },   // Expand
    [](QPainter &p) { TreeBox(p, false); },  // Shrink
    [](QPainter &p) {                        // Monitor
      p.setPen(kInk);
      p.setBrush(kDarkGrey);
      p.drawRect(2, 4, 27, 19);
      p.setBrush(QColor(20, 40, 30));
      p.drawRect(4, 6, 23, 15);
      p.setPen(QPen(QColor(80, 240, 110), 2));
      // The points stay inside the dark screen drawn above, columns 4 to 27 and rows 6 to 21.
      p.drawPolyline(
          QPolygon({QPoint(5, 17), QPoint(10, 12), QPoint(14, 15), QPoint(19, 8), QPoint(25, 11)}));
      p.setPen(kInk);
      p.setBrush(kGrey);
      p.drawRect(12, 23, 7, 3);
      p.drawRect(8, 26, 15, 2);
    },
    [](QPainter &p) {  // Cut
      p.setPen(QPen(kDarkGrey, 2));
      p.drawLine(10, 3, 19, 21);
      p.drawLine(21, 3, 12, 21);
      p.setPen(QPen(kRed, 2));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPoint(10, 24), 4, 4);
      p.drawEllipse(QPoint(21, 24), 4, 4);
    },
    [](QPainter &p) {  // Copy
      Page(p, 3, 2, 16, 20);
      Lines(p, 6, 9, 9, 3);
      // The second page is filled, so it hides the corner of the first page and the ends of its
      // lines.
      Page(p, 12, 9, 16, 20);
      Lines(p, 15, 16, 9, 4);
    },
    [](QPainter &p) {  // Paste
      p.setPen(kInk);
      p.setBrush(QColor(190, 140, 80));
      p.drawRect(4, 5, 19, 24);
      p.setBrush(kGrey);
      p.drawRect(9, 2, 9, 5);
      Page(p, 13, 12, 15, 18);
      Lines(p, 16, 19, 9, 3);
    },
    [](QPainter &p) {  // Delete
      // Square caps carry each stroke half a pen width past its end points.
      p.setPen(QPen(kRed, 5, Qt::SolidLine, Qt::SquareCap));
      p.drawLine(8, 8, 23, 23);
      p.drawLine(23, 8, 8, 23);
    },
    [](QPainter &p) {  // Print preview
      Page(p, 4, 2, 19, 26);
      Lines(p, 7, 9, 11, 5);
      // Drawn last so that the lens lies over the page and its lines.
      Magnifier(p, 19, 18, 6);
    },
    [](QPainter &p) {  // Print
      p.setPen(kInk);
      p.setBrush(kPaper);
      p.drawRect(9, 3, 14, 10);
      p.setBrush(kGrey);
      // The body covers the foot of the upper sheet, and the lower sheet is drawn later over the
      // body, so the paper seems to run through.
      p.drawRect(3, 12, 26, 11);
      p.setBrush(kGreen);
      p.drawRect(24, 15, 2, 2);
      p.setBrush(kPaper);
      p.drawRect(8, 20, 16, 9);
      Lines(p, 10, 23, 11, 2);
    },
    [](QPainter &p) { Circle(p, kBlue, "?"); },  // Help
    [](QPainter &p) {                            // Web
      p.setPen(kInk);
      p.setBrush(kLightBlue);
      p.drawEllipse(3, 3, 25, 25);
      p.setBrush(Qt::NoBrush);
      p.setPen(kBlue);
      p.drawEllipse(10, 3, 11, 25);
      p.drawLine(3, 15, 28, 15);
      p.drawLine(6, 9, 25, 9);
      p.drawLine(6, 21, 25, 21);
      p.drawLine(15, 3, 15, 28);
      p.setPen(kInk);
      // The blue lines end on the rim and paint over it, so the outline is drawn again; the brush
      // is off by now, which keeps the lines visible.
      p.drawEllipse(3, 3, 25, 25);
    },
    [](QPainter &p) {  // Mail
      p.setPen(kInk);
      p.setBrush(kPaper);
      p.drawRect(3, 7, 25, 18);
      p.drawLine(3, 7, 15, 17);
      p.drawLine(28, 7, 16, 17);
      p.drawLine(3, 25, 12, 15);
      p.drawLine(28, 25, 19, 15);
    },
    [](QPainter &p) { Circle(p, kGreen, "i"); },  // About
};

}  // namespace

QImage DrawToolbarStrip() {
  QImage strip(22 * kToolbarImageSize, kToolbarImageSize, QImage::Format_RGB32);
  // This is the key colour that the filters replace, so whatever a drawer leaves unpainted shows
  // the bar's background.
  strip.fill(QColor(255, 0, 255));
  QPainter p(&strip);
  // Smoothing would mix edge colours with the magenta. The mixed pixels would no longer equal the
  // key colour, and a pink fringe would stay around each picture.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  for (int k = 0; k < 22; ++k) {
    // Saving and restoring keeps the pen, brush, offset and clip of one drawer away from the next.
    p.save();
    p.translate(k * kToolbarImageSize, 0);
    // Set after the shift, so the clip is in cell coordinates; for k = 3 it covers strip columns
    // 96 to 127.
    p.setClipRect(0, 0, kToolbarImageSize, kToolbarImageSize);
    kDrawers[k](p);
    p.restore();
  }
  return strip;
}

QImage DrawToolbarTexture() {
  QImage t(185, 50, QImage::Format_RGB32);
  for (int y = 0; y < 50; ++y) {
    // Light at the top and bottom edges, a little darker in the middle: repeats without a seam.
    double f = std::sin(M_PI * (y + 0.5) / 50.0);
    // Runs from 249 in the first row to 232 in the middle. Rows y and 49 - y get the same value,
    // so the last row matches the first of the next tile.
    int v = 250 - int(std::lround(18 * f));
    QRgb c = qRgb(v - 6, v - 3, v);
    for (int x = 0; x < 185; ++x) t.setPixel(x, y, c);
  }
  return t;
}

QIcon DrawAppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QImage img(size, size, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it must be cleared before the rounded corners can be
    // transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Everything below is in 32 unit coordinates; at size 16 the scale is 0.5 and the 3 unit pen
    // becomes 1.5 pixels.
    p.scale(size / 32.0, size / 32.0);
    p.setPen(kInk);
    p.setBrush(kBlue);
    p.drawRoundedRect(2, 2, 28, 28, 5, 5);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(8, 7, 14, 14);
    p.drawLine(18, 18, 25, 25);
    // Painting must be finished before the image is read for the icon.
    p.end();
    icon.addPixmap(QPixmap::fromImage(img));
  }
  return icon;
}

PixelImage ToPixels(const QImage &image) {
  // The conversion guarantees one 32-bit word per pixel, which the row cast below relies on. A
  // null image ends as an empty PixelImage, which ApplyImageFilters refuses.
  QImage img = image.convertToFormat(QImage::Format_RGB32);
  PixelImage out(img.width(), img.height());
  for (int y = 0; y < img.height(); ++y) {
    const QRgb *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) out.at(x, y) = row[x] & 0xFFFFFF;
  }
  return out;
}

QImage ToImage(const PixelImage &pixels) {
  QImage img(pixels.width, pixels.height, QImage::Format_RGB32);
  for (int y = 0; y < pixels.height; ++y) {
    QRgb *row = reinterpret_cast<QRgb *>(img.scanLine(y));
    // The RGB32 format expects 0xFF in the top byte, which ToPixels clears, so it is put back
    // here.
    for (int x = 0; x < pixels.width; ++x) row[x] = 0xFF000000u | pixels.at(x, y);
  }
  return img;
}

}  // namespace ui
