// Feeds arbitrary bytes to the release notes' image decoding: nothing may
// crash, and whatever decodes keeps within the dimension limits, so that no
// header can make the updater allocate a giant picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ReleaseNotesImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t(1) << 20)) return 0;
  QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QImage image = release_notes::decodeImage(bytes);
  if (image.isNull()) return 0;
  if (image.width() > release_notes::kMaxImageSide || image.height() > release_notes::kMaxImageSide ||
      qint64(image.width()) * image.height() > release_notes::kMaxImagePixels)
    std::abort();
  QImage fitted = release_notes::fitToBrowser(image, 600);
  if (image.width() > release_notes::kWidestUnscaled && fitted.width() != 592) std::abort();
  return 0;
}
