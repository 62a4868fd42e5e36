#pragma once
// Block device of one whole physical drive. Whole-sector reads go straight
// into the caller's buffer, and whole-sector writes straight from it; other
// byte ranges become whole-sector transfers through a page-aligned bounce
// buffer. A read hint (kReadHint) starts the
// system reading the range ahead of its use, and a small read that the
// system's cache cannot serve starts it reading the blocks around it. One lock
// serialises every transfer on the drive. Reference counted: the creator holds
// the first reference, Release drops one and frees the object at zero.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/PhysicalDrive.h"
#include "unixfs/api/IDeviceRWBlock.h"

class CFDISKRwBlock : public api::IDeviceRWBlock {
 public:
  static constexpr std::uint32_t kDriveInfoCode = 513;
  static constexpr std::uint32_t kDriveInfoSize = 160;
  static constexpr std::uint32_t kTracksPerCylinder = 256;
  static constexpr std::uint32_t kSectorsPerTrack = 63;
  static constexpr std::uint32_t kWriteZeros = 0x80000000;  // Write flag: zeros instead of the data

  // Takes the open drive. The size is cut to whole sectors; a sector size that
  // is not a power of two, or a closed drive, gives null.
  static CFDISKRwBlock* create(platform::PhysicalDrive drive, std::uint32_t number, std::uint64_t sizeBytes,
                               std::uint32_t bytesPerSector, bool readOnly = false);
  // Opens drive `number` of the drive table and reads its geometry; null when
  // the drive is absent or has no medium.
  static CFDISKRwBlock* open(std::uint32_t number, bool readOnly = false);
  // The same for an image file or a block device by its path, known as drive
  // `number`. Writable only for an image file: a block device is never
  // opened for writing. A sector size of 0 takes the device's own (512 for
  // an image).
  static CFDISKRwBlock* openPath(const std::string& path, std::uint32_t number, bool readOnly = true,
                                 std::uint32_t bytesPerSector = 0);

  CFDISKRwBlock(const CFDISKRwBlock&) = delete;
  CFDISKRwBlock& operator=(const CFDISKRwBlock&) = delete;

  bool IsReadOnly() override { return m_readOnly; }
  std::uint32_t GetSectorSize() override { return m_bytesPerSector; }
  std::uint64_t GetSize() override { return m_sizeBytes; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t Flush(std::uint32_t flags) override;
  // Code 513: the 160-byte drive record.
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override;
  void Release() override;

  // Another user of the drive shares this object.
  void AddRef();
  std::uint32_t driveNumber() const { return m_number; }

 private:
  CFDISKRwBlock(platform::PhysicalDrive drive, std::uint32_t number, std::uint64_t sizeBytes,
                std::uint32_t bytesPerSector, bool readOnly);
  ~CFDISKRwBlock() override = default;
  // Starts the system reading the aligned window around `offset`, unless one
  // of the last windows announced was that one.
  void announceNearby(std::uint64_t offset);

  // A file system reads its metadata one block at a time, and the blocks of
  // one folder or tree level lie mostly within a few of these windows.
  static constexpr std::uint32_t kNearbyWindow = 128 * 1024;

  std::mutex m_lock;
  platform::PhysicalDrive m_drive;
  const std::uint32_t m_number;
  const std::uint64_t m_sizeBytes;
  const std::uint32_t m_bytesPerSector;
  const bool m_readOnly;
  std::int32_t m_refs = 1;
  std::array<std::uint64_t, 16> m_announced{};  // window number + 1; 0 is free
  std::size_t m_nextAnnounced = 0;
};
