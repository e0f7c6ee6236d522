#include "app/qt/window_shape.h"

#include <QRect>

#include <vector>

namespace app::qt {

QRegion ShapeWithoutColour(const QImage& image, std::uint32_t rgb) {
  const QImage pixels =
      image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
          ? image
          : image.convertToFormat(QImage::Format_RGB32);
  const QRgb key = rgb & 0xFFFFFFu;
  const int width = pixels.width();
  // Runs of kept pixels per row, in row order and left to right: the banded order QRegion wants.
  // Rows with the same runs as the band above extend that band instead of adding rectangles.
  std::vector<QRect> runs;
  std::vector<QRect> row_runs;
  size_t band_start = 0;  // first rectangle of the band the previous row belongs to
  for (int y = 0; y < pixels.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
    row_runs.clear();
    int x = 0;
    while (x < width) {
      while (x < width && (row[x] & 0xFFFFFFu) == key) ++x;
      const int start = x;
      while (x < width && (row[x] & 0xFFFFFFu) != key) ++x;
      if (x > start) row_runs.emplace_back(start, y, x - start, 1);
    }
    bool same = y > 0 && runs.size() - band_start == row_runs.size() && runs.size() > band_start &&
                runs.back().bottom() == y - 1;
    for (size_t i = 0; same && i < row_runs.size(); ++i) {
      same = runs[band_start + i].left() == row_runs[i].left() &&
             runs[band_start + i].width() == row_runs[i].width();
    }
    if (same) {
      for (size_t i = band_start; i < runs.size(); ++i) runs[i].setBottom(y);
    } else if (!row_runs.empty()) {
      band_start = runs.size();
      runs.insert(runs.end(), row_runs.begin(), row_runs.end());
    }
  }
  QRegion region;
  if (!runs.empty()) region.setRects(runs.data(), static_cast<int>(runs.size()));
  return region;
}

}  // namespace app::qt
