#pragma once
// Test support: the partition library's host hooks (recording their lines)
// and a writer of LVM2 PV structures into disk images.
#include <cstdint>
#include <string>
#include <vector>

namespace lvmtest {

// Lines logged through FDiskLogHook since the last Clear, and failures seen
// by FDiskErrorHook.
std::vector<std::string>& LogLines();
bool Logged(const std::string& text);
void ClearLog();

// In-memory PVs of the reader and item tests: 16 MiB each, data area from
// 1 MiB, 1 MiB extents. Each 512-byte block of a PV's data area holds
// (PV number << 48) + its byte offset in the area.
inline constexpr std::uint64_t kPvSize = 16 << 20;
inline constexpr std::uint64_t kData = 1 << 20;
inline constexpr std::uint64_t kExtent = 1 << 20;
inline std::uint64_t Tag(std::uint32_t pv, std::uint64_t dataOffset) { return (std::uint64_t{pv} << 48) + dataOffset; }

// A PV laid out as lvm2 lays it out by default.
struct PvLayout {
  std::string uuid;                       // 32 characters
  std::uint64_t deviceSize = 8 << 20;     // bytes
  std::uint64_t dataOffset = 1 << 20;
  std::uint64_t dataSize = 0;             // 0: to the end of the PV
  std::uint64_t mdaOffset = 4096;
  std::uint64_t mdaSize = (1 << 20) - 4096;
  std::uint32_t labelSector = 1;
  bool withMda = true;
};

// Writes the label sector and PV header of a PV starting at byte base.
void WriteLabel(std::vector<std::uint8_t>& disk, std::uint64_t base, const PvLayout& pv);
// Writes the metadata-area header and the text at textOffset within the area;
// a text that runs past the area's end continues right after the header.
void WriteMetadata(std::vector<std::uint8_t>& disk, std::uint64_t base, const PvLayout& pv,
                   const std::string& text, std::uint64_t textOffset = 512);

// A 32-character UUID made of one repeated character and a tag.
std::string Uuid(const std::string& tag);
// "xxxxxx-xxxx-..." form of a 32-character UUID.
std::string Dashed(const std::string& uuid);

// Metadata text of one VG: pvSections and lvSections are the bodies of
// physical_volumes and logical_volumes.
std::string VgText(const std::string& name, const std::string& uuid, std::uint32_t extentSize,
                   const std::string& pvSections, const std::string& lvSections,
                   const std::string& vgStatus = "[\"RESIZEABLE\", \"READ\", \"WRITE\"]");
std::string PvSection(const std::string& name, const std::string& uuid, std::uint64_t peCount,
                      std::uint64_t devSize = 16384);
// A linear LV (one striped segment with one stripe) or a general one.
std::string LvSection(const std::string& name, const std::string& uuid,
                      const std::vector<std::string>& segments,
                      const std::string& status = "[\"READ\", \"WRITE\", \"VISIBLE\"]");
std::string StripedSegment(int index, std::uint32_t start, std::uint32_t count,
                           const std::vector<std::pair<std::string, std::uint32_t>>& stripes,
                           std::uint32_t stripeSize = 128);
std::string MirrorSegment(int index, std::uint32_t start, std::uint32_t count,
                          const std::vector<std::pair<std::string, std::uint32_t>>& images);

}  // namespace lvmtest
