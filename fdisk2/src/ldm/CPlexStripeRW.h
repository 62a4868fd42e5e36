#pragma once
// Reader of a striped plex: chunks of the stripe size rotate over the columns.
#include "CPlexRW.h"

namespace fdisk {

class CPlexStripeRW : public CPlexRW {
 public:
  using CPlexRW::CPlexRW;

  Status TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode) override;
  Status TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode) override;
  Status Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved) override;

 private:
  Status Transfer(u64 offset, u32 count, u8* buffer, u32 mode, bool sectors);
};

// Checks a striped or RAID-5 plex's stripe size and column count; the
// stripe in bytes must stay within 16 MiB.
bool LdmStripeUsable(const CLdmPlex* plex, u32 minColumns);

}  // namespace fdisk
