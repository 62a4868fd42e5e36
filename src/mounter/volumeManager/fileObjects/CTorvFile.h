#pragma once
#include "mounter/volumeManager/fileObjects/CTorvObject.h"

class CTorvFile : public CTorvObject {
 public:
  // Writes of zeroes are done in pieces of this size; longer ranges are not zeroed.
  static constexpr std::uint64_t kZeroPiece = 4096;
  static constexpr std::uint64_t kZeroLimit = 0x100000;

  CTorvFile(const TORV::FileInfo& record, TORV::CFSObject* engine, CTorvObject* parent, CTorvVolume* volume)
      : CTorvObject(record, engine, parent, volume, kKindFile) {}

  // Not hidden: 0x1 when read-only, else 0x80; hidden: 0x2, or 0x3 when read-only.
  std::uint32_t windowsAttributes() const override;

  TORV::CFile* engineFile() const { return static_cast<TORV::CFile*>(engineObject); }

  // Writes zeroes over [start, start + count) through the volume wrapper;
  // a count of 0 or of 1 MiB or more writes nothing.
  NtStatus zeroRange(std::uint64_t start, std::uint64_t count);
};
