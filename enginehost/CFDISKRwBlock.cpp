/*
 * Turns byte-range requests into sector transfers on an open drive, with the range checked against
 * a size cut to whole sectors. Objects come from the factory functions, which refuse a closed
 * drive or a bad sector size before the constructor divides by it. Read and Write take the lock,
 * check the arguments, then either pass the caller's buffer on or go through a BounceBuffer; a
 * partial write first reads the sectors it touches. The lock also guards the reference count and
 * the list of recently announced windows.
 */
#include "enginehost/CFDISKRwBlock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "common/ByteOrder.h"
#include "common/CLogger.h"
#include "unixfs/Status.h"

namespace {

constexpr size_t kPageSize = 4096;
#define DRIVE_SOURCE "src\\mounter\\torv_classes\\CFDISKRwBlock"

// Whole sectors around a byte range, in one page-aligned allocation.
class BounceBuffer {
 public:
  // Example with 512-byte sectors: offset 1000 and 100 bytes give head 488 and start 512. The span
  // is 588, so the length becomes 1024 and the allocation 4096.
  BounceBuffer(std::uint64_t offset, std::uint32_t bytes, std::uint32_t sectorSize)
      : m_head(static_cast<std::uint32_t>(offset % sectorSize)), m_start(offset - m_head) {
    // Widened first, since head plus a byte count near 4 GiB would overflow 32 bits.
    std::uint64_t span = std::uint64_t{m_head} + bytes;
    m_length = (span + sectorSize - 1) / sectorSize * sectorSize;
    // std::aligned_alloc expects a size that is a multiple of the alignment.
    std::uint64_t rounded = (m_length + kPageSize - 1) / kPageSize * kPageSize;
    // Where size_t is 32 bits the rounded size may not fit. The pointer then stays null, as after
    // a failed allocation, and callers must test valid() before using the buffer.
    if (rounded <= SIZE_MAX) m_data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, rounded)));
    CLogger::instance().report(0, 0, LOG_LEVEL_DRIVE, "AlignBuffer is 0x%p\n", static_cast<void*>(m_data.get()));
  }
  bool valid() const { return m_data != nullptr; }
  std::uint32_t head() const { return m_head; }
  std::uint64_t start() const { return m_start; }
  // Covers the whole sectors but not the padding up to a page, so a transfer never runs into
  // neighbouring sectors.
  std::span<std::uint8_t> whole() { return {m_data.get(), static_cast<size_t>(m_length)}; }
  std::uint8_t* at(std::uint32_t offset) { return m_data.get() + offset; }

 private:
  // Memory from std::aligned_alloc must go back through free, not delete.
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  // Must stay declared before m_start, whose initialiser uses it; members are initialised in
  // declaration order.
  std::uint32_t m_head;
  std::uint64_t m_start;
  std::uint64_t m_length = 0;
  std::unique_ptr<std::uint8_t, Free> m_data;
};

void logTransfer(std::uint64_t offset, std::uint32_t bytes) {
  CLogger::instance().report(0, 0, LOG_LEVEL_DRIVE, "Offset is %llu\n", static_cast<unsigned long long>(offset));
  CLogger::instance().report(0, 0, LOG_LEVEL_DRIVE, "Size is %lu\n", static_cast<unsigned long>(bytes));
}

}  // namespace

CFDISKRwBlock::CFDISKRwBlock(platform::PhysicalDrive drive, std::uint32_t number, std::uint64_t sizeBytes,
                             std::uint32_t bytesPerSector, bool readOnly)
    : m_drive(std::move(drive)),
      m_number(number),
      m_sizeBytes(sizeBytes - sizeBytes % bytesPerSector),
      m_bytesPerSector(bytesPerSector),
      m_readOnly(readOnly) {}

CFDISKRwBlock* CFDISKRwBlock::create(platform::PhysicalDrive drive, std::uint32_t number, std::uint64_t sizeBytes,
                                     std::uint32_t bytesPerSector, bool readOnly) {
  // A power of two shares no bit with the number below it: 512 & 511 is 0, but 520 & 519 is 512.
  // The drive is held by value, so it is destroyed along with the parameter when this returns
  // null.
  if (!drive.isOpen() || bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) return nullptr;
  return new (std::nothrow) CFDISKRwBlock(std::move(drive), number, sizeBytes, bytesPerSector, readOnly);
}

CFDISKRwBlock* CFDISKRwBlock::open(std::uint32_t number, bool readOnly) {
  platform::PhysicalDrive drive;
  if (drive.open(number) != 0) return nullptr;
  platform::DriveGeometry geometry;
  if (drive.geometry(geometry) != 0) return nullptr;
  return create(std::move(drive), number, geometry.sizeBytes, geometry.bytesPerSector, readOnly);
}

CFDISKRwBlock* CFDISKRwBlock::openPath(const std::string& path, std::uint32_t number, bool readOnly,
                                       std::uint32_t bytesPerSector) {
  platform::PhysicalDrive drive;
  if ((readOnly ? drive.openPath(path, number) : drive.openImageForWriting(path, number)) != 0) return nullptr;
  platform::DriveGeometry geometry;
  if (drive.geometry(geometry) != 0) return nullptr;
  // The sector size chosen here also decides the cut of the size: an image of 6144 bytes has a
  // usable size of 4096 with 4096-byte sectors.
  return create(std::move(drive), number, geometry.sizeBytes, bytesPerSector ? bytesPerSector : geometry.bytesPerSector,
                readOnly);
}

std::uint32_t CFDISKRwBlock::Read(const std::uint64_t* offsetIn, void* buffer, std::uint32_t bytes,
                                  std::uint32_t flags) {
  std::lock_guard lock(m_lock);
  if (!offsetIn) return TORV::kErrInvalidArgument;
  std::uint64_t offset = *offsetIn;
  logTransfer(offset, bytes);
  // An offset equal to the size passes for now, so an empty read at the very end succeeds; any
  // longer one fails the length check below. Write refuses that offset even for zero bytes.
  if (offset > m_sizeBytes) return TORV::kErrInvalidArgument;
  if (bytes == 0) return TORV::kOk;
  // Subtracting cannot wrap, because offset is at most the size by now; offset + bytes could.
  if (bytes > m_sizeBytes - offset) return TORV::kErrInvalidArgument;
  // Hint and verify requests deliver no data, so they are handled before the buffer is required.
  // The hint wins if both flags are set.
  if (flags & kReadHint) {
    m_drive.prefetch(offset, bytes);
    return TORV::kOk;
  }
  if (flags & kReadVerify) return m_drive.verify(offset, bytes) == 0 ? TORV::kOk : TORV::kErrInvalidArgument;
  if (!buffer) return TORV::kErrInvalidArgument;

  if (offset % m_bytesPerSector == 0 && bytes % m_bytesPerSector == 0) {
    // Whole sectors already: straight into the caller's buffer. A bounce
    // buffer here would cost a fresh allocation, its page faults and a copy
    // on every file read.
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), bytes);
    if (bytes < kNearbyWindow) {
      // On a cold disk each block would be a wait of its own; the window
      // around the first one that misses comes in one read, and the next
      // blocks of the walk find it cached.
      if (m_drive.readCached(offset, out)) return TORV::kOk;
      // Comes before the blocking read below, so the system can already be working on the window
      // while this block is fetched.
      announceNearby(offset);
    }
    if (std::uint32_t err = m_drive.readAt(offset, out)) {
      TESSORY_LOG_ERROR(DRIVE_SOURCE, "ReadFile error 0x%lx\n", static_cast<unsigned long>(err));
      return TORV::kErrDeviceRead;
    }
    return TORV::kOk;
  }
  // Rounding the end up to a sector cannot pass the end of the drive, since m_sizeBytes is itself
  // a multiple of the sector size.
  BounceBuffer bounce(offset, bytes, m_bytesPerSector);
  if (!bounce.valid()) return TORV::kErrDeviceRead;
  if (std::uint32_t err = m_drive.readAt(bounce.start(), bounce.whole())) {
    TESSORY_LOG_ERROR(DRIVE_SOURCE, "ReadFile error 0x%lx\n", static_cast<unsigned long>(err));
    return TORV::kErrDeviceRead;
  }
  // The caller's buffer is touched only after the device read has succeeded.
  std::memcpy(buffer, bounce.at(bounce.head()), bytes);
  return TORV::kOk;
}

// Runs with m_lock held by Read, which is what protects the list. The offset must lie inside the
// drive, or the subtraction at the end would wrap.
void CFDISKRwBlock::announceNearby(std::uint64_t offset) {
  // Offset 300000 falls in window 2, which starts at 262144.
  const std::uint64_t window = offset / kNearbyWindow;
  // The list starts zero-filled, so window 0 is stored as 1; stored as 0 it would seem announced
  // from the start.
  if (std::find(m_announced.begin(), m_announced.end(), window + 1) != m_announced.end()) return;
  m_announced[m_nextAnnounced] = window + 1;
  // The list is a ring: once it is full, a new window replaces the oldest entry, and a window
  // dropped this way can be announced again.
  m_nextAnnounced = (m_nextAnnounced + 1) % m_announced.size();
  const std::uint64_t start = window * kNearbyWindow;
  m_drive.prefetch(start, std::min<std::uint64_t>(kNearbyWindow, m_sizeBytes - start));
}

std::uint32_t CFDISKRwBlock::Write(const std::uint64_t* offsetIn, const void* buffer, std::uint32_t bytes,
                                   std::uint32_t flags) {
  std::lock_guard lock(m_lock);
  if (!offsetIn) return TORV::kErrInvalidArgument;
  std::uint64_t offset = *offsetIn;
  logTransfer(offset, bytes);
  if (offset >= m_sizeBytes) return TORV::kErrInvalidArgument;
  // Tested before the read-only flag, so an empty write inside a read-only drive still succeeds.
  if (bytes == 0) return TORV::kOk;
  if (m_readOnly) return TORV::kErrReadOnly;
  if (bytes > m_sizeBytes - offset) return TORV::kErrInvalidArgument;
  bool zeros = (flags & kWriteZeros) != 0;
  if (!zeros && !buffer) return TORV::kErrInvalidArgument;

  // A request for zeros takes the bounce path even when aligned, because there is no caller data
  // to write from and buffer may be null.
  if (!zeros && offset % m_bytesPerSector == 0 && bytes % m_bytesPerSector == 0) {
    // Whole sectors: straight from the caller's buffer, as a read goes. A
    // bounce buffer would cost a file's every write an allocation of its
    // size, its page faults and a copy.
    const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(buffer), bytes);
    if (std::uint32_t err = m_drive.writeAt(offset, in)) {
      TESSORY_LOG_ERROR(DRIVE_SOURCE, "WriteFile error 0x%lx\n", static_cast<unsigned long>(err));
      return TORV::kErrDeviceWrite;
    }
    return TORV::kOk;
  }
  BounceBuffer bounce(offset, bytes, m_bytesPerSector);
  if (!bounce.valid()) return TORV::kErrDeviceWrite;
  // When both ends are aligned, every byte of the bounce buffer gets overwritten below and the
  // read can be skipped. The sum cannot overflow after the range check.
  bool partial = bounce.head() != 0 || (offset + bytes) % m_bytesPerSector != 0;
  if (partial) {
    // The bytes of the first and last sectors outside the range go back unchanged.
    if (std::uint32_t err = m_drive.readAt(bounce.start(), bounce.whole())) {
      TESSORY_LOG_ERROR(DRIVE_SOURCE, "WriteFile error 0x%lx\n", static_cast<unsigned long>(err));
      return TORV::kErrDeviceWrite;
    }
  }
  // The fill must follow the read, which would otherwise overwrite the new bytes. m_lock is held
  // from that read to the write, so no other transfer through this object can change the sectors
  // in between.
  if (zeros)
    std::memset(bounce.at(bounce.head()), 0, bytes);
  else
    std::memcpy(bounce.at(bounce.head()), buffer, bytes);
  if (std::uint32_t err = m_drive.writeAt(bounce.start(), bounce.whole())) {
    TESSORY_LOG_ERROR(DRIVE_SOURCE, "WriteFile error 0x%lx\n", static_cast<unsigned long>(err));
    return TORV::kErrDeviceWrite;
  }
  return TORV::kOk;
}

std::uint32_t CFDISKRwBlock::Flush(std::uint32_t) {
  std::lock_guard lock(m_lock);
  if (!m_drive.isOpen()) return TORV::kErrInvalidArgument;
  if (std::uint32_t err = m_drive.flush()) {
    TESSORY_LOG_ERROR(DRIVE_SOURCE, "CFDISKRwBlock::Flush() -> FlushFileBuffers error %d\n", static_cast<int>(err));
    return TORV::kErrDeviceWrite;
  }
  return TORV::kOk;
}

std::uint32_t CFDISKRwBlock::IoControl(std::uint32_t code, const void*, std::uint32_t, void* out,
                                       std::uint32_t outSize, std::uint32_t*) {
  std::lock_guard lock(m_lock);
  if (code != kDriveInfoCode) return TORV::kErrNotSupported;
  if (!out || outSize < kDriveInfoSize) return TORV::kErrInvalidArgument;
  std::span<std::uint8_t> record(static_cast<std::uint8_t*>(out), kDriveInfoSize);
  // Clears the record first, so that fields not written below read as zero. Any room in out beyond
  // kDriveInfoSize is left alone.
  std::memset(record.data(), 0, record.size());
  std::uint64_t sectors = m_sizeBytes / m_bytesPerSector;
  ByteWriter w(record);
  // The division rounds down: 2097152 sectors at 256 * 63 per cylinder give 130 cylinders and drop
  // 512 sectors. The exact count is stored at offset 24.
  w.u64(0, sectors / kTracksPerCylinder / kSectorsPerTrack);  // cylinders
  w.u32(8, 0);                                                 // media type
  w.u32(12, kTracksPerCylinder);
  w.u32(16, kSectorsPerTrack);
  w.u32(20, m_bytesPerSector);
  w.u64(24, sectors);
  w.u32(32, m_number);
  // Model, firmware revision and serial number texts stay empty.
  return TORV::kOk;
}

// The caller must already hold a reference, or the object could be deleted before the count goes
// up.
void CFDISKRwBlock::AddRef() {
  std::lock_guard lock(m_lock);
  ++m_refs;
}

// The inner block releases the lock before the delete, since m_lock is a member and must not be
// destroyed while held.
void CFDISKRwBlock::Release() {
  {
    std::lock_guard lock(m_lock);
    if (--m_refs > 0) return;
  }
  delete this;
}
