#pragma once
// Test-only writer of LDM dynamic disks. It has its own record encoder, kept
// apart from the library's, so the two check each other. Every 512-byte
// block of a generated volume holds its own volume byte offset (see
// PatternWord), with left-symmetric parity for RAID-5 volumes.
#include <cstdint>
#include <string>
#include <vector>

namespace ldmgen {

struct GenPart {
  std::string name;
  int disk = 0;
  std::uint64_t start = 0;         // 512-byte units from the logical disk start
  std::uint64_t volumeOffset = 0;  // 512-byte units (column offset for striped / RAID-5)
  std::uint64_t size = 0;          // 512-byte units
  std::uint32_t column = 0;
};

enum class GenLayout { Concat, Striped, Raid5 };

struct GenPlex {
  std::string name;
  GenLayout layout = GenLayout::Concat;
  std::uint64_t stripe = 128;  // 512-byte units
  std::vector<GenPart> parts;
};

struct GenVolume {
  std::string name;
  std::uint64_t size = 0;  // 512-byte units
  std::vector<GenPlex> plexes;
  std::string driveHint;
  std::uint8_t partitionType = 0x07;
  bool Raid5() const { return !plexes.empty() && plexes[0].layout == GenLayout::Raid5; }
};

struct GenDisk {
  std::string name;
  std::u16string altName;  // long names make a record span several slots
};

struct GenSet {
  std::string groupName = "TessoryDg0";
  int revision = 4;  // disk and group records: 3 or 4
  std::uint32_t sectorSize = 512;
  std::uint64_t diskBytes = 16ull << 20;
  std::uint32_t vblkSize = 128;
  bool reverseFragments = false;  // store the fragments of a long record last-first
  std::vector<GenDisk> disks;
  std::vector<GenVolume> volumes;

  std::uint64_t Sectors() const { return diskBytes / sectorSize; }
  std::uint64_t ConfigSize() const { return 2048; }  // disk sectors
  std::uint64_t ConfigStart() const { return Sectors() - ConfigSize(); }
  std::uint64_t LogicalStart() const { return sectorSize == 512 ? 63 : (1u << 20) / sectorSize; }
  std::uint64_t LogicalSize() const { return ConfigStart() - LogicalStart(); }
  std::uint64_t VmdbStart() const { return 17; }  // disk sectors from the configuration start
  std::uint64_t VmdbSectors() const { return sectorSize == 512 ? 1470 : 184; }
};

// GUIDs the generator gives the group, disk i and volume i.
std::string GroupGuidText(const GenSet& set);
std::string DiskGuidText(const GenSet& set, int disk);
std::string VolumeGuidText(const GenSet& set, int volume);

// Whole disk images: MBR with a 0x42 entry, private headers, TOCs, VMDB and
// the volume patterns.
std::vector<std::vector<std::uint8_t>> BuildDisks(const GenSet& set);

// Word w (0..63) of the 512-byte block at volume byte offset o.
inline std::uint64_t PatternWord(std::uint64_t o, unsigned w) { return o + w; }
// Checks a buffer read from volume byte offset o; returns the offset of the
// first bad block or ~0 when all are good.
std::uint64_t CheckPattern(const std::uint8_t* data, std::uint64_t o, std::uint64_t bytes);

// Ready-made sets.
GenSet SimpleSpannedMirrorSet(std::uint32_t sectorSize);  // 2 disks
GenSet StripedSet(std::uint32_t sectorSize);              // 3 disks, 3 columns
GenSet Raid5Set(std::uint32_t sectorSize);                // 3 disks, 3 columns

}  // namespace ldmgen
