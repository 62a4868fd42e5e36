#pragma once
// Reader of one plex of an LDM volume. The base class serves concatenated
// (simple and spanned) plexes: everything lives in column 0.
#include "LdmDefs.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CLdmPlex;
class CLdmVolumeRW;

// Transfer modes.
inline constexpr u32 kLdmModeRead = 0;
inline constexpr u32 kLdmModeWrite = 1;
inline constexpr u32 kLdmModeMap = 2;  // extents (sector units) or verify (byte units)

class CPlexRW : public TORV::UMemBased {
 public:
  explicit CPlexRW(api::IMemoryManager* memory) : m_memory(memory) {}
  virtual ~CPlexRW() = default;
  CPlexRW(const CPlexRW&) = delete;
  CPlexRW& operator=(const CPlexRW&) = delete;

  // Offset and count in 512-byte units.
  virtual Status TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode);
  // Offset and count in bytes.
  virtual Status TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode);
  virtual Status Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved);

  CPlexRW* m_next = nullptr;
  CLdmPlex* Plex() const { return m_plex; }

 protected:
  // Moves count units of the given column, starting at offset within the
  // column, through the partitions that hold it.
  Status TransferColumn(u32 column, u64 offset, u32 count, u8* buffer, u32 mode, bool sectors);

  api::IMemoryManager* m_memory;
  CLdmVolumeRW* m_volume = nullptr;
  CLdmPlex* m_plex = nullptr;
  u32 m_reserved = 0;
};

}  // namespace fdisk
