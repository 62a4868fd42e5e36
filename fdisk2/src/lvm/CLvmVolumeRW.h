#pragma once
// Block device of one LVM2 logical volume: maps LV byte offsets through the
// LV's segments to the data areas of its PVs (or to other LVs).
#include "CLvmSet.h"

namespace fdisk {

enum LvmTransferMode : u32 { kLvmTransferRead = 0, kLvmTransferWrite = 1, kLvmTransferVerify = 3 };

// Moves bytes between an LV and a buffer (no buffer for verify). *done tells
// how many bytes were moved; a range past the LV's last segment ends with 0
// and a shortfall. depth counts LVs nested through LV areas.
Status TransferLv(CLvmLv* lv, u64 offset, u32 bytes, void* buffer, u32 mode, u32* done, u32 depth = 0);

class CLvmVolumeRW : public TORV::UMemBased, public api::IDeviceRWBlock {
 public:
  static constexpr u32 kSetReadOnlyCode = 290;

  CLvmVolumeRW(CLvmLv* lv, bool readOnly) : m_lv(lv), m_readOnly(readOnly ? 1 : 0) {}

  bool IsReadOnly() override { return m_readOnly != 0; }
  u32 GetSectorSize() override { return 512; }
  u64 GetSize() override { return m_lv->size * 512; }
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override;
  u32 Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) override;
  u32 Flush(u32) override { return 0; }
  u32 IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  void Release() override;

  // Checks a range on the media; 0xA0001001 when not all of it was done.
  Status Verify(u64 offset, u32 bytes);
  void SetReadOnly(u8 readOnly) { m_readOnly = readOnly; }
  CLvmLv* Lv() const { return m_lv; }

 private:
  ~CLvmVolumeRW() override = default;
  CLvmLv* m_lv;
  u8 m_readOnly;
};

// Opens a reader over an LV. Null LV or out: 0xA0001001; no memory: 0xA0001007.
Status OpenLvmVolume(void* log, CLvmLv* lv, CLvmVolumeRW** out, bool readOnly);

}  // namespace fdisk
