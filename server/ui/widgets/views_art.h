// The 24 node and tag pictures of the device tree and the tag list (16 x 15 pixels), drawn by
// the program. Each used picture has its selected form at the next index: the same picture
// with a small plus mark.
#pragma once
#include <QIcon>
#include <QPixmap>

namespace ui {

// The picture at index (0 to 23; unused indices are blank). Window thread.
const QPixmap &NodeImage(int index);
// The picture of index with its selected form (index + 1) as the selected mode.
QIcon NodeIconPair(int index);

}  // namespace ui
