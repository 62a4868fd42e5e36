/*
 * Derives a file's Windows attributes from its hidden and read-only state, and overwrites ranges
 * with zeroes by sending small pieces through the owning volume's write.
 */
#include "mounter/volumeManager/fileObjects/CTorvFile.h"

#include <algorithm>

#include "common/CLogger.h"
#include "common/LogLevels.h"
#include "mounter/volumeManager/CTorvVolume.h"

std::uint32_t CTorvFile::windowsAttributes() const {
  if (!hidden) return readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  CLogger::instance().report(0, 0x8000000, 0, "File is hidden\n");
  return readOnly ? (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY) : FILE_ATTRIBUTE_HIDDEN;
}

// The range goes out in pieces of at most 4096 bytes: 10000 bytes become 4096, 4096 and 1808.
// Earlier pieces stay written when a later one fails.
NtStatus CTorvFile::zeroRange(std::uint64_t start, std::uint64_t count) {
  if (!engineObject) return STATUS_ACCESS_DENIED;
  if (count == 0 || count >= kZeroLimit) return STATUS_SUCCESS;
  static const std::uint8_t zeros[kZeroPiece] = {};
  std::uint64_t offset = start;
  while (count) {
    const auto piece = static_cast<std::uint32_t>(std::min(count, kZeroPiece));
    std::uint32_t written = 0;
    const NtStatus status = volume ? volume->write(this, offset, zeros, piece, &written) : STATUS_INVALID_PARAMETER;
    // A step that moves nothing would never end the loop.
    if (!ntSuccess(status) || written == 0) {
      CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,
                                 "#####ERROR( " TORV_FILE_OBJECT_SOURCE " line %d ): Can not zero file\n", 230);
      // A full volume says so; the caller puts the old size back.
      return ntSuccess(status) ? STATUS_ACCESS_DENIED : status;
    }
    // A short write advances by what was really written, and the min keeps the unsigned count from
    // wrapping below zero.
    offset += written;
    count -= std::min<std::uint64_t>(written, count);
  }
  return STATUS_SUCCESS;
}
