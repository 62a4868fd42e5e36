#pragma once
// Disk images for the partition-library tests: small synthetic sectors and
// images written by the real partitioning tools.
#include <cstdint>
#include <string>
#include <vector>

#include "FDiskDefs.h"

namespace fdisktest {

using Bytes = std::vector<std::uint8_t>;

// A unique scratch path under the build folder.
std::string ScratchPath(const std::string& name);
// Runs a shell command; true on exit status 0.
bool Run(const std::string& command);
// Runs a shell command and returns what it printed.
std::string Capture(const std::string& command);
bool HaveTool(const std::string& tool);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
std::string Sha256(const Bytes& bytes);

// Writes one MBR entry (slot 0-3) into the table sector at byte offset sector.
void PutMbrEntry(Bytes& disk, std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t lba,
                 std::uint32_t count, bool boot = false);
void PutSignature(Bytes& disk, std::uint64_t sector);

// Images made by the tools (empty when a tool is missing or failed).
Bytes MakeImage(const std::string& name, std::uint64_t bytes, const std::string& toolCommand);
// label: dos, one primary, a type-f extended and three logicals.
Bytes MbrWithLogicals();
// The GPT of the three partitions (ESP, basic data, APFS-like type).
Bytes BasicGpt();

// GPT header fields of a sector-512 image, for the corrupter.
struct GptCorruption {
  std::uint32_t headerSize = 0;    // 0: keep
  std::uint32_t entrySize = 0;     // 0: keep
  std::uint32_t entryCount = 0;    // 0: keep
  std::uint32_t revision = 0;      // 0: keep
  bool fixHeaderCrc = true;        // recompute the header CRC after the change
  bool flipArrayBit = false;       // one bit of the entry array
  bool breakSignature = false;
};
// Changes the header at lba (and its array) of a 512-byte-sector image.
void CorruptGpt(Bytes& disk, std::uint64_t lba, const GptCorruption& c);

}  // namespace fdisktest
