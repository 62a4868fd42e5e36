#pragma once
// Images of the release notes: decoded only when their header promises a
// picture of sensible dimensions, and narrowed to the browser when wide.
#include <QByteArray>
#include <QImage>

namespace release_notes {

// Limits checked on the header before a single pixel is decoded.
inline constexpr int kMaxImageSide = 8192;
inline constexpr qint64 kMaxImagePixels = qint64(16) << 20;
// Images up to this width are shown as they are.
inline constexpr int kWidestUnscaled = 580;

// A null image for empty bytes, an unknown format, a header without
// dimensions, dimensions over the limits, or data that does not decode.
QImage decodeImage(const QByteArray& bytes);
// Wider than kWidestUnscaled: scaled smoothly to `browserWidth` - 8, keeping
// the aspect ratio; otherwise as it is.
QImage fitToBrowser(const QImage& image, int browserWidth);

}  // namespace release_notes
