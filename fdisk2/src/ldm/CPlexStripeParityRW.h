#pragma once
// Reader of a RAID-5 plex (left-symmetric rotating parity); reads with one
// member missing by rebuilding its chunks from the others.
#include "CPlexRW.h"

namespace fdisk {

class CPlexStripeParityRW : public CPlexRW {
 public:
  using CPlexRW::CPlexRW;
  ~CPlexStripeParityRW() override;

  Status TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode) override;
  Status TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode) override;
  Status Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved) override;

  i32 MissingColumn() const { return m_missing; }

 private:
  Status Transfer(u64 offset, u32 count, u8* buffer, u32 mode, bool sectors);
  Status ReadColumnXor(u32 column, u64 memberOffset, u32 step, u8* target, bool sectors);

  u32 m_columns = 0;
  u8** m_buffers = nullptr;
  i32 m_missing = -1;
};

}  // namespace fdisk
