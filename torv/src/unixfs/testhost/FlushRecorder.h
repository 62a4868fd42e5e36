#pragma once
// A writable device over an image that records every write and every flush
// of a run, so that a test can rebuild the image as a power cut would have
// left it at any flush: the writes before that flush are on the disk, the
// ones after it are lost (a disk's write cache holds unflushed writes for as
// long as it likes, so a cut may lose all of them).
#include <cstdint>
#include <string>
#include <vector>

#include "testhost/ImageDevice.h"

namespace testhost {

class FlushRecorder : public ImageDevice {
 public:
  // `path` is the image the run changes (writes go through to it).
  explicit FlushRecorder(const std::string& path) : ImageDevice(path) {}

  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t Flush(std::uint32_t flags) override;

  // Flushes so far; a mark taken now counts the run's flushes up to here.
  std::size_t Flushes() const { return m_flushEnds.size(); }
  // Writes `base` (the image before the run) to `out` with every write made
  // before flush `flush` returned (1-based; 0: none of the run's writes).
  // False when a file cannot be read or written.
  bool ImageAtFlush(const std::string& base, std::size_t flush, const std::string& out) const;

 private:
  struct Recorded {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Recorded> m_writes;
  // For each flush, how many writes came before it.
  std::vector<std::size_t> m_flushEnds;
};

}  // namespace testhost
