/*
 * Log sink over one file, reused from its start once it grows past the wrap size; lines written
 * before open() are dropped.
 */
#include "common/CFileOutput.h"

#include "platform/System.h"
#include "platform/Unicode.h"

CFileOutput::CFileOutput(std::string fileName, uint64_t wrapSize)
    : m_fileName(std::move(fileName)), m_wrapSize(wrapSize) {}

CFileOutput::CFileOutput(std::u16string_view fileName, uint64_t wrapSize)
    : CFileOutput(platform::utf16ToUtf8(fileName), wrapSize) {}

uint32_t CFileOutput::open() {
  if (m_fileName.empty()) return platform::WIN_INVALID_PARAMETER;
  return m_file.createAlways(m_fileName);
}

void CFileOutput::write(std::string_view line) {
  if (!m_file.isOpen()) return;
  auto pos = m_file.position();
  // Checked before writing, so one line may run past the limit.
  if (pos && *pos > m_wrapSize) m_file.seekTo(0);
  m_file.write(line);
}
