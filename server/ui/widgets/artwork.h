// The configuration window's pictures, drawn by the program itself: the toolbar's strip of 22
// button images (32 x 32, magenta where the bar shows through), the bar's background texture
// (185 x 50, a light vertical gradient that repeats without a seam) and the program icon.
// Drawn without anti-aliasing, so no pixel is a blend of a shape and the key colour.
#pragma once
#include <QIcon>
#include <QImage>

#include "ui/core/toolbar.h"

namespace ui {

QImage DrawToolbarStrip();    // 704 x 32, RGB32
QImage DrawToolbarTexture();  // 185 x 50, RGB32
QIcon DrawAppIcon();

// Conversions between a QImage and the filters' pixel arrays (RGB32 both ways).
PixelImage ToPixels(const QImage &image);
QImage ToImage(const PixelImage &pixels);

}  // namespace ui
