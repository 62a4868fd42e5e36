/*
 * Locates test images, patches them through the block device and opens the driver over them. The
 * patch helpers read back what the device now returns, so successive patches add up; CopyBlock
 * alone leaves the checksum as copied. Mount and Container each own their device, so a patch that
 * Init should see goes in before Open. Their destructors free the engine objects, then expect no
 * live allocations.
 */
#include "ApfsFixture.h"

#include <cstdlib>

#include "apfs/ApfsFormat.h"
#include "unixfs/Endian.h"

namespace apfstest {

std::string MacosImage() {
  // A variable that is set but empty counts as unset and gives the built-in directory.
  const char* shared = std::getenv("TESSORY_SHARED_DIR");
  return std::string(shared && *shared ? shared : TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
}

std::string MkapfsImage(const std::string& name) { return std::string(APFS_FIXTURE_DIR) + "/" + name + ".img"; }

std::string FixtureImage(const std::string& name) {
  return std::string(TESSORY_APFS_FIXTURES_DIR) + "/" + name + ".img";
}

void FixChecksum(testhost::FileBlockDevice& device, u64 block, u32 blockSize) {
  const auto bytes = device.ReadRange(block * blockSize, blockSize);
  // A short read ends only this helper: the failure is recorded, but the calling test runs on.
  ASSERT_EQ(bytes.size(), blockSize);
  device.PatchLe64(block * blockSize, TORV::apfs::ObjectChecksum(bytes));
}

u64 ReadLe64(testhost::FileBlockDevice& device, u64 offset) {
  const auto bytes = device.ReadRange(offset, 8);
  // A short read gives 0, which a caller cannot tell from a stored zero.
  return bytes.size() == 8 ? TORV::LoadLe64(bytes.data()) : 0;
}

u32 ReadLe32(testhost::FileBlockDevice& device, u64 offset) {
  const auto bytes = device.ReadRange(offset, 4);
  return bytes.size() == 4 ? TORV::LoadLe32(bytes.data()) : 0;
}

void CopyBlock(testhost::FileBlockDevice& device, u64 from, u64 to, u32 blockSize) {
  device.Patch(to * blockSize, device.ReadRange(from * blockSize, blockSize));
}

// Relies on the existing record having its key at offset 0 and its value 16 bytes before
// valuesEnd, as its table entry is rewritten with those numbers.
void AddOmapRecord(testhost::FileBlockDevice& d, u64 root, u32 tocLength, u64 oid, u64 xid, u64 address, bool after,
                   u16 valueOffset) {
  const u64 toc = root * kBlock + 0x38;
  const u64 keys = toc + tocLength;
  const u64 valuesEnd = root * kBlock + kBlock - 40;
  d.PatchLe64(keys + 16, oid);
  d.PatchLe64(keys + 24, xid);
  d.PatchLe32(valuesEnd - 32, 0);
  d.PatchLe32(valuesEnd - 28, kBlock);
  d.PatchLe64(valuesEnd - 24, address);
  const u64 added = toc + (after ? 4 : 0), existing = toc + (after ? 0 : 4);
  // Value offsets count back from valuesEnd, so the default 32 finds the value written at
  // valuesEnd - 32. The new key stays in the second 16-byte slot either way; only the order of the
  // table entries puts it before or after.
  d.PatchLe16(added, 16);
  d.PatchLe16(added + 2, valueOffset);
  d.PatchLe16(existing, 0);
  d.PatchLe16(existing + 2, 16);
  d.PatchLe32(root * kBlock + 0x24, 2);
  FixChecksum(d, root);
}

void PatchContainer32(testhost::FileBlockDevice& d, u64 checkpointBlock, u32 offset, u32 value) {
  for (u64 block : {u64{0}, checkpointBlock}) {
    d.PatchLe32(block * kBlock + offset, value);
    FixChecksum(d, block);
  }
}

void PatchContainer64(testhost::FileBlockDevice& d, u64 checkpointBlock, u32 offset, u64 value) {
  for (u64 block : {u64{0}, checkpointBlock}) {
    d.PatchLe64(block * kBlock + offset, value);
    FixChecksum(d, block);
  }
}

Mount::~Mount() {
  // Released before the count, or the file system's own memory would show up as a leak.
  if (fs) fs->Release();
  EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
}

TORV::Status Mount::Open() {
  EXPECT_TRUE(device.IsOpen());
  fs = TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return TORV::kErrNoMemory;
  if (secret) fs->SetSecret(secret);
  if (snapshot) fs->SetSnapshot(snapshot);
  api::IDeviceRWBlock* devices[] = {&device};
  flags = 7;
  return fs->Init(devices, 1, options, &flags);
}

TORV::apfs::CApfsSuperBlock* Mount::Container() const {
  return fs ? static_cast<TORV::apfs::CApfsSuperBlock*>(fs->SuperBlock()) : nullptr;
}

Container::~Container() {
  delete sb;
  EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
}

TORV::Status Container::Open() {
  EXPECT_TRUE(device.IsOpen());
  sb = new (&host.memory) TORV::apfs::CApfsSuperBlock(&host.memory, &host.log);
  if (!sb) return TORV::kErrNoMemory;
  return sb->Init(&device, &host.strings, &host.time, nullptr);
}

}  // namespace apfstest
