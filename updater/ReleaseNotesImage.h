#pragma once
// Images of the release notes: decoded only when their header promises a
// picture of sensible dimensions, and narrowed to the browser when wide.
#include <QByteArray>
#include <QImage>

namespace release_notes {

// Limits checked on the header before a single pixel is decoded: a banner of
// 2048 x 2048 at most, or a strip up to 8192 pixels long. Even at 16 bits a
// channel the decoded picture stays within 32 MiB.
inline constexpr int kMaxImageSide = 8192;
inline constexpr qint64 kMaxImagePixels = qint64(4) << 20;
// Images up to this width are shown as they are.
inline constexpr int kWidestUnscaled = 580;

// A null image for empty bytes, an unknown format, a header without
// dimensions, dimensions over the limits, or data that does not decode.
QImage decodeImage(const QByteArray& bytes);
// Wider than kWidestUnscaled: scaled smoothly to `browserWidth` - 8, keeping
// the aspect ratio; otherwise as it is.
QImage fitToBrowser(const QImage& image, int browserWidth);

}  // namespace release_notes
