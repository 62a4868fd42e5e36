#include "ReleaseNotesImage.h"

#include <QBuffer>
#include <QImageReader>

namespace release_notes {

QImage decodeImage(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  QSize size = reader.size();  // read from the header only
  if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide ||
      qint64(size.width()) * size.height() > kMaxImagePixels)
    return {};
  QImage image;
  if (!reader.read(&image)) return {};
  return image;
}

QImage fitToBrowser(const QImage& image, int browserWidth) {
  if (image.isNull() || image.width() <= kWidestUnscaled || browserWidth - 8 <= 0) return image;
  return image.scaledToWidth(browserWidth - 8, Qt::SmoothTransformation);
}

}  // namespace release_notes
