// The node and tag pictures (see ui/widgets/views_art.h).
#include "ui/widgets/views_art.h"

#include <QPainter>
#include <array>

#include "ui/core/tree_rules.h"

namespace ui {

namespace {

// Paints the node and tag pictures once, on the first call of NodeImage, and keeps them for the
// life of the program. Draw picks a shape for each index and PlusMark turns a node's picture into
// its selected form; NodeIconPair then joins two neighbouring pictures into one icon. The pictures
// are pixmaps, so the application object must exist before the first call.
constexpr int kW = 16, kH = 15;

// Drawn last, over the finished shape: the white patch covers columns 11 to 15 and rows 0 to 4, so
// the black cross stays visible on any picture.
void PlusMark(QPainter &p) {
  p.setPen(QColor(0, 0, 0));
  p.fillRect(11, 0, 5, 5, QColor(255, 255, 255));
  p.drawLine(13, 0, 13, 4);
  p.drawLine(11, 2, 15, 2);
}

// A module: a grey box with a green front and two terminals.
void Device(QPainter &p, QColor front) {
  p.setPen(QColor(64, 64, 64));
  p.setBrush(QColor(200, 200, 200));
  p.drawRect(1, 3, 12, 10);
  p.fillRect(3, 5, 9, 4, front);
  p.fillRect(3, 11, 2, 2, QColor(40, 40, 40));
  p.fillRect(9, 11, 2, 2, QColor(40, 40, 40));
}

// A folder.
void Folder(QPainter &p, QColor body) {
  // An outline reaches one pixel past the given size: the body spans rows 5 to 13 and the tab rows
  // 3 to 5, sharing row 5.
  p.setPen(QColor(120, 90, 20));
  p.setBrush(body);
  p.drawRect(1, 5, 13, 8);
  p.drawRect(1, 3, 5, 2);
}

// A controller: a wide dark box with a row of slots.
void Controller(QPainter &p) {
  p.setPen(QColor(20, 20, 60));
  p.setBrush(QColor(60, 80, 140));
  p.drawRect(0, 3, 14, 10);
  // Four slots, at x = 2, 5, 8 and 11; the last ends at column 12, inside the outline at 14.
  for (int x = 2; x < 13; x += 3) p.fillRect(x, 5, 2, 6, QColor(220, 220, 120));
}

// A serial module: a narrow box with a port.
void SerialModule(QPainter &p) {
  p.setPen(QColor(60, 40, 20));
  p.setBrush(QColor(230, 200, 150));
  p.drawRect(3, 2, 8, 12);
  p.fillRect(5, 4, 4, 3, QColor(30, 30, 30));
  p.fillRect(5, 10, 4, 2, QColor(200, 40, 40));
}

// A tag: a register (blue word) or a coil (a lamp).
void Register(QPainter &p) {
  p.setPen(QColor(20, 40, 120));
  p.setBrush(QColor(120, 160, 230));
  p.drawRect(1, 4, 13, 7);
  p.setPen(QColor(255, 255, 255));
  p.drawLine(4, 6, 4, 9);
  p.drawLine(7, 6, 7, 9);
  p.drawLine(10, 6, 10, 9);
}
void Coil(QPainter &p) {
  p.setPen(QColor(110, 60, 0));
  p.setBrush(QColor(250, 190, 40));
  p.drawEllipse(3, 3, 9, 9);
  p.fillRect(6, 6, 3, 3, QColor(255, 240, 180));
}

std::array<QPixmap, kNodeImageCount> Draw() {
  std::array<QPixmap, kNodeImageCount> images;
  for (int i = 0; i < kNodeImageCount; ++i) {
    QPixmap pm(kW, kH);
    // A new pixmap has undefined contents; this fill also leaves indices without a shape blank.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    int base = i;
    bool selected = false;
    // A selected index borrows the shape before it: kImageGroup + 1 draws the folder, then the
    // plus mark.
    if (i == kImageDevice + 1 || i == kImageGroup + 1 || i == kImageController + 1 ||
        i == kImageSerialModule + 1) {
      base = i - 1;
      selected = true;
    }
    switch (base) {
      case kImageDevice:
        Device(p, QColor(40, 160, 60));
        break;
      case kImageGroup:
        Folder(p, QColor(250, 220, 110));
        break;
      case kImageTagRegister:
        Register(p);
        break;
      case kImageTagCoil:
        Coil(p);
        break;
      case kImageController:
        Controller(p);
        break;
      case kImageSerialModule:
        SerialModule(p);
        break;
      default:
        break;
    }
    if (selected) PlusMark(p);
    p.end();
    images[size_t(i)] = pm;
  }
  return images;
}

}  // namespace

const QPixmap &NodeImage(int index) {
  static const std::array<QPixmap, kNodeImageCount> images = Draw();
  // Static because it is returned by reference; NodeIconPair gets this null pixmap when index + 1
  // is past the end, and QIcon ignores it.
  static const QPixmap none;
  return index >= 0 && index < kNodeImageCount ? images[size_t(index)] : none;
}

QIcon NodeIconPair(int index) {
  QIcon icon(NodeImage(index));
  icon.addPixmap(NodeImage(index + 1), QIcon::Selected);
  return icon;
}

}  // namespace ui
