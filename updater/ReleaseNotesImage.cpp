#include "ReleaseNotesImage.h"

#include <QBuffer>
#include <QImageReader>

namespace release_notes {

namespace {

bool withinLimits(QSize size) {
  return size.isValid() && size.width() <= kMaxImageSide && size.height() <= kMaxImageSide &&
         qint64(size.width()) * size.height() <= kMaxImagePixels;
}

// A GIF is drawn on its logical screen, whose size (bytes 6 to 9, little
// endian) the decoder allocates whatever size its first frame reports.
QSize gifScreenSize(const QByteArray& bytes) {
  if (bytes.size() < 10) return {};
  auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
  return QSize(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8);
}

}  // namespace

QImage decodeImage(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  // The formats of web pages only; their decoders size the picture from the
  // header checked here.
  const QByteArray format = QImageReader::imageFormat(&buffer);
  if (format != "png" && format != "jpeg" && format != "gif" && format != "bmp") return {};
  if (format == "gif" && !withinLimits(gifScreenSize(bytes))) return {};
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  if (!withinLimits(reader.size())) return {};  // read from the header only
  QImage image;
  if (!reader.read(&image) || !withinLimits(image.size())) return {};
  return image;
}

QImage fitToBrowser(const QImage& image, int browserWidth) {
  if (image.isNull() || image.width() <= kWidestUnscaled || browserWidth - 8 <= 0) return image;
  return image.scaledToWidth(browserWidth - 8, Qt::SmoothTransformation);
}

}  // namespace release_notes
