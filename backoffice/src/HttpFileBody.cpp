/*
 * Streams a file upload as one run of bytes: the part header, the file's contents, then the
 * closing delimiter. The constructor opens the file and fixes every length up front. Read then
 * walks m_position through the three sections, at most one section per call, until m_totalSize is
 * reached. Rewind puts the position and the file back to the start so that the body can be sent
 * again.
 */
#include "backoffice/src/HttpFileBody.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/LogCallbacks.h"

namespace backoffice {

namespace {
constexpr const char* kCrLf = "\r\n";
}

HttpFileBody::HttpFileBody(const std::string& path, const std::string& boundary, const std::string& fileName)
    : m_boundary(boundary) {
  m_file = SystemApi::FileOpen(path, SystemApi::kAccessRead, SystemApi::kShareRead, SystemApi::kOpenExisting, 0);
  if (m_file == SystemApi::kInvalidHandle) return;
  uint32_t size = 0;
  // FileSize has already reported its own failure, so the handle is just released here.
  if (SystemApi::FileSize(m_file, size) != 0) {
    SystemApi::FileClose(m_file);
    m_file = SystemApi::kInvalidHandle;
    return;
  }
  std::string header = std::string(kCrLf) + "--" + boundary + kCrLf +
                       "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"" + kCrLf +
                       "Content-Type: application/zip" + kCrLf + "Content-Transfer-Encoding: binary" + kCrLf +
                       kCrLf;
  std::string trailer = std::string(kCrLf) + "--" + boundary + "--" + kCrLf;
  // The total travels as a 32-bit length; a body that does not fit would go out cut short.
  uint64_t total = uint64_t{header.size()} + size + trailer.size();
  if (total > std::numeric_limits<uint32_t>::max()) {
    ReportError(BackOfficeError::kCannotGetFileSize, ReportLayer::Core);
    SystemApi::FileClose(m_file);
    m_file = SystemApi::kInvalidHandle;
    return;
  }
  // Set only after every check has passed: an early return leaves m_totalSize at 0, so Read
  // answers kExhausted at once and Size gives 0.
  m_fileSize = size;
  m_header = std::move(header);
  m_trailer = std::move(trailer);
  m_totalSize = static_cast<uint32_t>(total);
}

HttpFileBody::~HttpFileBody() { SystemApi::FileClose(m_file); }

int HttpFileBody::Read(void* destination, size_t capacity, size_t& copied) {
  copied = 0;
  const uint32_t headerSize = static_cast<uint32_t>(m_header.size());
  if (m_position >= m_totalSize) return kExhausted;
  if (destination == nullptr) return kFailed;
  if (m_position < headerSize) {
    // With a 200-byte header and 150 bytes already read, a capacity of 4096 copies 50; the file's
    // bytes start with the next call.
    size_t count = std::min<size_t>(capacity, headerSize - m_position);
    std::memcpy(destination, m_header.data() + m_position, count);
    m_position += static_cast<uint32_t>(count);
    copied = count;
    return kCopied;
  }
  if (m_position < headerSize + m_fileSize) {
    // Never past the size taken at opening: a file that grew must not push the trailer out.
    uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(capacity, headerSize + m_fileSize - m_position));
    uint32_t got = 0;
    if (SystemApi::FileRead(m_file, destination, wanted, &got) != 0) return kFailed;
    // A file that shrank after opening would otherwise answer "copied nothing" forever.
    if (got == 0) return kFailed;
    m_position += got;
    copied = got;
    return kCopied;
  }
  // With a header of 200 and a file of 1000, position 1210 is offset 10 in the trailer. The sums
  // cannot wrap, because the constructor refused totals above 32 bits.
  uint32_t offset = m_position - headerSize - m_fileSize;
  size_t count = std::min<size_t>(capacity, m_trailer.size() - offset);
  std::memcpy(destination, m_trailer.data() + offset, count);
  m_position += static_cast<uint32_t>(count);
  copied = count;
  return kCopied;
}

bool HttpFileBody::Rewind() {
  // The file is read only after the non-empty header, so at position 0 it needs no seek.
  if (m_position == 0) return true;
  if (m_file == SystemApi::kInvalidHandle) {
    m_position = 0;
    return true;
  }
  if (SystemApi::FileSeek(m_file, 0, SystemApi::kSeekBegin) != 0) return false;
  m_position = 0;
  return true;
}

}  // namespace backoffice
