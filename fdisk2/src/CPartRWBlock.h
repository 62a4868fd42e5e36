#pragma once
// Block device over a byte range of a disk: every offset is moved by the
// range's start and the request goes to the disk's own device. Requests past
// the range and writes while read-only are refused.
#include "FDiskDefs.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CPartRWBlock : public TORV::UMemBased, public api::IDeviceRWBlock {
 public:
  CPartRWBlock(api::IMemoryManager* memory, api::IDeviceRWBlock* disk, u64 start, u64 length, bool readOnly);

  bool IsReadOnly() override { return m_readOnly != 0; }
  u32 GetSectorSize() override { return m_sectorSize; }
  u64 GetSize() override { return m_length; }
  Status Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override;
  Status Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) override;
  Status Flush(u32 flags) override;
  Status IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  void Release() override;

  // Operations of the device's own, after the interface.
  Status FlushAndIgnore();                        // the disk flush, result dropped
  Status FlushDisk();                             // the disk device's Flush
  Status VerifyRange(const u64* offset, u32 bytes);  // disk Write with no buffer, verify flag
  void SetReadOnly(u8 readOnly) { m_readOnly = readOnly ? 1 : 0; }
  u32 GetVersion() const { return 0x3003; }

  u64 Start() const { return m_start; }

 private:
  ~CPartRWBlock() override = default;
  Status CheckRange(const u64* offset, u32 bytes, u64* diskOffset) const;

  api::IMemoryManager* m_memory;
  api::IDeviceRWBlock* m_disk;
  u32 m_sectorSize;
  u32 m_readOnly;
  u64 m_start;
  u64 m_length;
};

// A null disk, memory interface or out pointer: 0xA0001001; no memory: 0xA0001007.
Status CreatePartRWBlock(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, u64 start, u64 length,
                         bool readOnly, api::IDeviceRWBlock** out);

}  // namespace fdisk
