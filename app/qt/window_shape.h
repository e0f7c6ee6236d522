// The window's shape for a colour key: every pixel of the rendered page whose colour is exactly
// the key is left out of the shape (so the desktop shows through it), all others stay.
//
// Threads: any (pure function of the image). Never throws.
#pragma once

#include <QImage>
#include <QRegion>

#include <cstdint>

namespace app::qt {

// `rgb` is 0xRRGGBB; alpha in the image is ignored. An image without any pixel of the key colour
// gives one rectangle covering the whole image.
QRegion ShapeWithoutColour(const QImage& image, std::uint32_t rgb);

}  // namespace app::qt
