/*
 * SetUp fills a MemImage with a small tree, Mount() turns the image into a block device and gives
 * CTorvVolume::mount a factory that creates the driver over the same image, and Open() and List()
 * then work through the volume. A test mounts at most once, since the volume and the device are
 * single members that a second mount would overwrite.
 */
#pragma once
// A CTorvVolume mounted on the engine's in-memory test file system, with the
// service logger's lines captured. Tear-down checks that every engine
// allocation came back and that the device was released once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CLogger.h"
#include "mounter/volumeManager/CTorvVolume.h"
#include "testhost/MemFs.h"

// The logger owns this object but the lines belong to the fixture, so the vector must outlive it;
// TearDown closes the output while the vector still exists.
class CapturedLines : public IOutput {
 public:
  explicit CapturedLines(std::vector<std::string>& sink) : m_sink(sink) {}
  void write(std::string_view line) override { m_sink.emplace_back(line); }
  uint32_t open() override { return 0; }

 private:
  std::vector<std::string>& m_sink;
};

// Bytes that differ from block to block, so misplaced reads show.
inline std::string patternBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. The bytes come from bit
  // 16 upwards because the low bits of such a generator repeat quickly: the lowest byte has a
  // period of 256, which would make all 512-byte blocks alike.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

class VolumeTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint32_t kMemFsType = 0x80;

  void SetUp() override {
    CLogger::instance().setMasks(0xFFFFFFFF, 0xFFFFFFFF);
    CLogger::instance().setOutput(std::make_unique<CapturedLines>(logLines));
    using TORV::kRootInode;
    image.listDots = true;
    docs = image.AddDir(kRootInode, "docs");
    readmeText = patternBytes(1300, 1);
    image.AddFile(docs, "readme.txt", readmeText);
    const auto sub = image.AddDir(docs, "sub");
    image.AddFile(sub, "deep.txt", "deep");
    bigText = patternBytes(3 * 4096 + 100, 2);
    image.AddFile(kRootInode, "big.bin", bigText);
    image.AddFile(kRootInode, "ro.txt", "ro", 0444);
    image.AddFile(kRootInode, ".hidden", "h", 0644);
    image.AddFile(kRootInode, ".hidden_ro", "h", 0444);
    image.AddDir(kRootInode, ".hdir");
    image.AddFile(kRootInode, "a:b", "colon");
    const auto a = image.AddDir(kRootInode, "a");
    image.AddFile(a, "b", "inner");
    image.AddFile(kRootInode, "trail.", "dot");
    image.AddFile(kRootInode, "trail ", "space");
    image.AddFile(kRootInode, "ctl\x01x", "ctl");
    image.AddFile(kRootInode, std::string(255, 'n'), "long");
    image.AddDir(kRootInode, "empty");
  }

  void TearDown() override {
    // Deleting comes first, because the release count and the memory balance below are final only
    // once the volume is gone.
    delete volume;
    volume = nullptr;
    if (device) {
      EXPECT_EQ(device->Releases(), 1) << "the volume releases its device once";
    }
    EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
    CLogger::instance().closeOutput();
  }

  // Mounts with the in-memory driver standing in for the type's driver.
  CTorvVolume* Mount(uint32_t fsType = CTorvVolume::kFsTypeApfs, bool readOnlyDevice = true, bool readOnly = true) {
    device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice(), 512, readOnlyDevice);
    initFlags = 0x7;
    volume = CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device.get(), fsType, ugm, readOnly,
                                &initFlags, [this](api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*) {
                                  fs = testhost::MemFileSystem::Create(host, &image);
                                  return static_cast<TORV::CFileSystem*>(fs);
                                });
    return volume;
  }

  // The caller owns the reference and must close it. When just the last name is missing, lookup
  // returns the parent, so a non-null result alone does not mean success; the check here reports
  // it.
  CTorvObject* Open(const std::u16string& path) {
    CTorvObject* object = nullptr;
    EXPECT_EQ(volume->lookup(path, &object), STATUS_SUCCESS);
    return object;
  }

  // Every entry of a directory, in the engine's order.
  std::vector<FindData> List(CTorvObject* dir) {
    std::vector<FindData> out;
    TORV::CEntryNumerator* enumerator = nullptr;
    FindData data;
    NtStatus status;
    while ((status = volume->readDir(dir, &data, &enumerator)) == STATUS_SUCCESS) out.push_back(data);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(volume->closeEnumerator(enumerator), STATUS_SUCCESS);
    return out;
  }

  // Searches all lines since SetUp, so a match does not tell which call logged it.
  bool Logged(const std::string& text) const {
    for (const auto& line : logLines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testhost::Host host;
  testhost::MemImage image{kBlockSize};
  std::unique_ptr<testhost::MemBlockDevice> device;
  testhost::MemFileSystem* fs = nullptr;
  CTorvVolume* volume = nullptr;
  // 438 is 0666 in octal.
  UgmRecord ugm{0xFFFE, 0xFFFE, 438};
  uint32_t initFlags = 0;
  TORV::u64 docs = 0;
  std::string readmeText, bigText;
  std::vector<std::string> logLines;
};
