/*
 * Keeps a copy of the bytes of each write before forwarding it to the image, and notes at each
 * flush how many writes the log holds. ImageAtFlush copies a base image and replays the log up to
 * a chosen flush, in the order written, so later writes to the same place win.
 */
#include "testhost/FlushRecorder.h"

#include <filesystem>
#include <fstream>

namespace testhost {

std::uint32_t FlushRecorder::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                                   std::uint32_t flags) {
  if (offset && buffer) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    m_writes.push_back(Recorded{*offset, std::vector<std::uint8_t>(p, p + bytes)});
  }
  return m_inner.Write(offset, buffer, bytes, flags);
}

std::uint32_t FlushRecorder::Flush(std::uint32_t flags) {
  m_flushEnds.push_back(m_writes.size());
  return m_inner.Flush(flags);
}

bool FlushRecorder::ImageAtFlush(const std::string& base, std::size_t flush, const std::string& out) const {
  std::error_code error;
  std::filesystem::copy_file(base, out, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  // If the flushes ended at 3 and 5 writes, flush 2 replays writes 0 to 4; a number above the
  // recorded flushes makes at() throw.
  const std::size_t writes = flush == 0 ? 0 : m_flushEnds.at(flush - 1);
  std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  for (std::size_t i = 0; i < writes; ++i) {
    file.seekp(static_cast<std::streamoff>(m_writes[i].offset));
    file.write(reinterpret_cast<const char*>(m_writes[i].bytes.data()),
               static_cast<std::streamsize>(m_writes[i].bytes.size()));
  }
  return static_cast<bool>(file.flush());
}

}  // namespace testhost
