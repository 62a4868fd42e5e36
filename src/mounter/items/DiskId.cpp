/*
 * Finds a GUID for a drive by reading its partition table, and turns GUID text into the binary
 * form. The table is tried as GPT or Apple map first and as MBR second. A drive whose table yields
 * no identity gets one from a small pseudo-random generator seeded with the drive number, so the
 * result repeats from run to run. Layout buffers go back to the memory manager they came from when
 * their scope ends.
 */
#include "mounter/items/DiskId.h"

#include "DriveLayout.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/CTORVMemoryManager.h"

namespace {

// The C runtime's linear generator, seeded with the drive number.
class CrtRandom {
 public:
  explicit CrtRandom(std::uint32_t seed) : m_state(seed) {}
  std::uint32_t draw() {
    m_state = m_state * 214013u + 2531011u;
    return (m_state >> 16) & 0x7FFF;
  }

 private:
  std::uint32_t m_state;
};

// Frees a layout buffer of the partition library.
template <typename T>
struct LayoutBuffer {
  api::IMemoryManager* memory;
  T* layout = nullptr;
  fdisk::u32 size = 0;
  ~LayoutBuffer() { memory->Free(layout); }
};

// Checks nothing: a letter such as 'g' gives 55, whose upper bits parseGuid merges into the digits
// before it.
int hexDigit(char c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - '0';
}

}  // namespace

bool isZeroGuid(const GUID& guid) { return guid == GUID{}; }

GUID generatedDiskId(std::uint32_t number) {
  CrtRandom random(number);
  GUID guid;
  // For drive 0 the state becomes 2531011 and the first draw is 38, so Data1 is 38. Drive 0 also
  // skips the loop below, which leaves its Data4 zero.
  guid.Data1 = random.draw() % 0x7FFF;
  guid.Data2 = static_cast<std::uint16_t>(random.draw() % 0x7FFF);
  guid.Data3 = static_cast<std::uint16_t>(random.draw() % 0x7FFF);
  if (number != 0) {
    for (int i = 7; i >= 0; --i) guid.Data4[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random.draw() % 0x7FFF);
  }
  return guid;
}

bool getDiskIdFromLayout(std::uint32_t number, GUID& guid, std::uint32_t& style, std::uint64_t& size) {
  // Nothing the caller left there survives a drive that cannot be read.
  guid = GUID{};
  style = 0;
  size = 0;
  CFDISKRwBlock* drive = CFDISKRwBlock::open(number, true);
  if (!drive) return true;
  // The size is kept even when no table is recognised below.
  size = drive->GetSize();
  api::IMemoryManager* memory = &CTORVMemoryManager::instance();
  GUID found;
  std::uint32_t foundStyle = 0;
  LayoutBuffer<fdisk::DRIVE_LAYOUT_INFORMATION_EX> extended{memory};
  if (fdisk::ParseGptApmLayout(drive, memory, nullptr, nullptr, false, &extended.layout, &extended.size) ==
          fdisk::kOk &&
      extended.layout && extended.layout->partitionStyle != fdisk::kStyleMbr) {
    // GPT: the disk id. An Apple map has no identity (a raw disk to Windows).
    foundStyle = extended.layout->partitionStyle;
    if (foundStyle == fdisk::kStyleGpt) {
      const fdisk::u8* id = extended.layout->gpt.diskId.bytes;
      ByteReader in(std::span<const std::uint8_t>(id, 16));
      found = readGuid(in, 0);
    }
  } else {
    LayoutBuffer<fdisk::DRIVE_LAYOUT_INFORMATION> legacy{memory};
    if (fdisk::ParseMbrLayout(drive, memory, nullptr, nullptr, &legacy.layout, &legacy.size) == fdisk::kOk &&
        legacy.layout) {
      // An MBR leaves the style at 0; a zero signature still ends in a generated GUID below.
      found.Data1 = legacy.layout->signature;
    } else {
      foundStyle = 2;  // raw
    }
  }
  drive->Release();
  style = foundStyle;
  guid = isZeroGuid(found) ? generatedDiskId(number) : found;
  return true;
}

GUID parseGuid(std::string_view text) {
  GUID guid;
  if (text.size() < 36) return guid;
  auto field = [&](std::size_t from, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 4) | static_cast<std::uint32_t>(hexDigit(text[from + i]));
    return value;
  };
  guid.Data1 = field(0, 8);
  guid.Data2 = static_cast<std::uint16_t>(field(9, 4));
  guid.Data3 = static_cast<std::uint16_t>(field(14, 4));
  // Offsets of the last eight digit pairs; the step from 21 to 24 passes over the dash at 23.
  static constexpr std::size_t kPairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(field(kPairs[i], 2));
  return guid;
}
