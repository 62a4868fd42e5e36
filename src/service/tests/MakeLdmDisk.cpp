// Writes a one-disk dynamic-disk group whose simple volume holds a given
// image (an APFS container), for the service's logical-volume tests:
//   make-ldm-disk OUT.img CONTENT.img
// The volume starts 1 MiB into the disk's logical area, so its reads must be
// mapped. The output is sparse: runs of zeros are left as holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LdmTestGenerator.h"

namespace {

constexpr std::uint64_t kVolumeStart = 2048;  // 512-byte units from the logical start
constexpr std::size_t kChunk = 64 * 1024;

bool allZero(const std::uint8_t* data, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    if (data[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-ldm-disk OUT.img CONTENT.img\n");
    return 2;
  }
  const int in = ::open(argv[2], O_RDONLY);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || st.st_size <= 0 || st.st_size % 512 != 0) {
    std::fprintf(stderr, "make-ldm-disk: cannot use %s\n", argv[2]);
    return 1;
  }
  const auto contentBytes = static_cast<std::uint64_t>(st.st_size);

  ldmgen::GenSet set;
  set.sectorSize = 512;
  set.disks = {{"Disk1", u""}};
  const std::uint64_t sectors = contentBytes / 512;
  set.diskBytes = ((set.LogicalStart() + kVolumeStart + sectors + set.ConfigSize()) * 512 + (1u << 20) - 1) &
                  ~std::uint64_t{(1u << 20) - 1};
  ldmgen::GenVolume volume{"Volume1", sectors, {}, "", 0x07};
  volume.plexes.push_back({"Volume1-01", ldmgen::GenLayout::Concat, 128, {{"Disk1-01", 0, kVolumeStart, 0, sectors, 0}}});
  set.volumes.push_back(volume);
  std::vector<std::vector<std::uint8_t>> disks = ldmgen::BuildDisks(set);
  std::vector<std::uint8_t>& disk = disks.at(0);

  // The generator fills the volume with its test pattern; the content replaces it.
  std::uint8_t* volumeData = disk.data() + (set.LogicalStart() + kVolumeStart) * 512;
  for (std::uint64_t done = 0; done < contentBytes;) {
    const ssize_t got = ::pread(in, volumeData + done, contentBytes - done, static_cast<off_t>(done));
    if (got <= 0) {
      std::fprintf(stderr, "make-ldm-disk: short read of %s\n", argv[2]);
      return 1;
    }
    done += static_cast<std::uint64_t>(got);
  }
  ::close(in);

  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ::ftruncate(out, static_cast<off_t>(disk.size())) != 0) {
    std::fprintf(stderr, "make-ldm-disk: cannot write %s\n", argv[1]);
    return 1;
  }
  for (std::size_t at = 0; at < disk.size(); at += kChunk) {
    const std::size_t bytes = std::min(kChunk, disk.size() - at);
    if (allZero(disk.data() + at, bytes)) continue;
    if (::pwrite(out, disk.data() + at, bytes, static_cast<off_t>(at)) != static_cast<ssize_t>(bytes)) {
      std::fprintf(stderr, "make-ldm-disk: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  return ::close(out) == 0 ? 0 : 1;
}
