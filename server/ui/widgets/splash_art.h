// The pictures of the splash window and the About dialog, drawn by the program itself: the
// splash picture (640 x 269), the About dialog's background tile and its 64 x 64 logo, whose
// corners are the credits scroller's key colour so the background shows through them.
#pragma once
#include <QImage>

namespace ui {

QImage DrawSplashImage();      // 640 x 269, RGB32
QImage DrawAboutBackground();  // a tile that repeats without a seam, RGB32
QImage DrawAboutLogo();        // 64 x 64, RGB32

}  // namespace ui
