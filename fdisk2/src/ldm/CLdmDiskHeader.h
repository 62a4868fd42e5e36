#pragma once
// One physical disk of an LDM group: its device and decoded private header.
#include "LdmDefs.h"
#include "LdmFieldCodec.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace fdisk {

class CLdmDisk;

// Private header ("PRIVHEAD"), the first 512 bytes of its sector.
struct LdmPrivateHeader {
  u8 magic[8];
  u32 checksum;
  u16 versionMajor, versionMinor;
  u64 value1, value2, value3, value4;
  LdmGuid diskGuid, hostGuid, groupGuid;
  u8 groupName[32];
  u32 blockSize, reserved1;
  u16 reserved2, reserved3;
  u64 logicalDiskStart, logicalDiskSize;  // disk sectors
  u64 configStart, configSize;            // disk sectors
  u64 tocCount, tocSize;
  u32 configCount, logCount;
  u64 configBytes, logSize;
  u32 diskSignature;
  LdmGuid diskSetGuid, diskSetGuid2, guid3, guid4;
  u8 text[32];

  // Rows for the version minor already decoded.
  u32 Rows(LdmFieldRow* rows);
  // Sum of bytes 0x000-0x007 and 0x00C-0x1FF.
  static u32 Checksum(const u8* sector);
  // Version, block size and the configuration-relative values.
  bool Valid() const;
};

// What the loader needs to know of one candidate disk.
struct LdmDiskSource {
  api::IDeviceRWBlock* device = nullptr;  // null: not a candidate
  u32 bytesPerSector = 512;
  u64 totalSectors = 0;
  bool gpt = false;          // the LDM areas are GPT partitions
  bool gptUsable = false;    // exactly one LDM data and one LDM metadata partition
  u64 gptMetaOffset = 0;     // bytes
  u64 gptMetaLength = 0;
  u64 gptDataOffset = 0;
  u64 gptDataLength = 0;
  bool mbrStyle = false;
  u32 mbrSignature = 0;
  const u8* driveInfo = nullptr;  // 160 bytes, copied
};

class CLdmDiskHeader : public TORV::UMemBased {
 public:
  static constexpr u32 kDriveInfoSize = 160;
  static constexpr u32 kMaxLocations = 3;

  api::IDeviceRWBlock* m_device = nullptr;
  u32 m_index = 0;
  u32 m_shift = 9;
  u64 m_totalSectors = 0;
  u64 m_vmdbSector = 0;
  u64 m_locations[kMaxLocations] = {};  // sectors that held a valid private header
  u32 m_locationCount = 0;
  LdmPrivateHeader m_header{};
  bool m_gpt = false;
  u64 m_gptMetaOffset = 0, m_gptMetaLength = 0, m_gptDataOffset = 0, m_gptDataLength = 0;
  u8 m_driveInfo[kDriveInfoSize] = {};
  bool m_mbrStyle = false;
  u32 m_mbrSignature = 0;
  bool m_hasRetained = false;
  CLdmDisk* m_disk = nullptr;

  u32 SectorSize() const { return 1u << m_shift; }
  // Reads and validates the private header copies (sector 6, last, last - 192;
  // or the GPT metadata partition's last and first sector).
  Status ReadPrivateHeader(api::IMemoryManager* memory);
};

}  // namespace fdisk
