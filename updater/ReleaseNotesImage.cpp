#include "ReleaseNotesImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

namespace release_notes {

namespace {

bool withinLimits(QSize size) {
  return size.isValid() && size.width() <= kMaxImageSide && size.height() <= kMaxImageSide &&
         qint64(size.width()) * size.height() <= kMaxImagePixels;
}

// A GIF is drawn on its logical screen; the decoder sizes its picture from the
// screen and the frames, whatever size the reader reports for the first frame.
// The screen must be within the limits and every frame inside it. The blocks
// are walked with every offset checked; data that ends early ends the walk.
bool gifWithinLimits(const QByteArray& bytes) {
  const int size = bytes.size();
  auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
  auto word = [&](int i) { return byte(i) | byte(i + 1) << 8; };
  if (size < 13) return false;
  const int screenWidth = word(6), screenHeight = word(8);
  if (screenWidth == 0 || screenHeight == 0 || !withinLimits(QSize(screenWidth, screenHeight))) return false;
  auto colourTable = [&](int flags) { return (flags & 0x80) ? 3 << ((flags & 7) + 1) : 0; };
  // Skips data sub-blocks from `pos`; the offset after the terminator, or -1 when the data ends.
  auto skipSubBlocks = [&](int pos) {
    while (pos < size) {
      int length = byte(pos);
      if (length == 0) return pos + 1;
      pos += length + 1;
    }
    return -1;
  };
  int pos = 13 + colourTable(byte(10));
  while (pos >= 0 && pos < size) {
    switch (byte(pos)) {
      case 0x21:  // extension: label, then sub-blocks
        pos = pos + 2 <= size ? skipSubBlocks(pos + 2) : -1;
        break;
      case 0x2c: {  // image descriptor
        if (pos + 10 > size) return false;
        int left = word(pos + 1), top = word(pos + 3), width = word(pos + 5), height = word(pos + 7);
        if (left + width > screenWidth || top + height > screenHeight) return false;
        pos += 10 + colourTable(byte(pos + 9)) + 1;  // then the LZW code size
        pos = pos <= size ? skipSubBlocks(pos) : -1;
        break;
      }
      case 0x3b:  // trailer
        return true;
      default:
        return false;
    }
  }
  return true;
}

// The PNG decoder allocates each chunk's buffer from its length field before
// reading the chunk, so a 200-byte file claiming a 700 MB text chunk costs
// 700 MB. Every chunk up to IEND must fit in the data, with its CRC.
bool pngChunksFit(const QByteArray& bytes) {
  const qint64 size = bytes.size();
  qint64 pos = 8;  // after the signature
  while (pos < size) {
    if (size - pos < 12) return false;
    const quint32 length = qFromBigEndian<quint32>(bytes.constData() + pos);
    if (length > size - pos - 12) return false;
    if (bytes.mid(int(pos + 4), 4) == "IEND") return true;
    pos += 12 + qint64(length);
  }
  return false;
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
  if (format == "gif" && !gifWithinLimits(bytes)) return {};
  if (format == "png" && !pngChunksFit(bytes)) return {};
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
