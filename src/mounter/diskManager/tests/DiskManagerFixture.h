/*
 * Gives each disk manager test a fresh start and a checked end on the one process-wide
 * CDiskManager. SetUp makes the service's registry key and installs a default drive; a test may
 * call useDrives again for other drives, then builds the tree itself. TearDown unmounts, clears
 * the tree and compares the digests that useDrives took. The remaining helpers reach settings and
 * volumes through the manager and spell out the GUIDs the images carry.
 */
#pragma once
// A disk manager over generated drive images, in a temporary TESSORY_ROOT with
// its own registry. Every image served is hashed before and after the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DriveImage.h"
#include "TempRoot.h"
#include "common/Configuration.h"
#include "common/Registry.h"
#include "mounter/diskManager/CDiskManager.h"
#include "mounter/items/DiskId.h"
#include "platform/DriveLetters.h"
#include "platform/DriveTable.h"
#include "platform/Unicode.h"
#include "testhost/SharedFixture.h"

class DiskManagerTest : public ::testing::Test {
 protected:
  static std::string image(const std::string& name) { return std::string(TESSORY_DRIVE_IMAGES) + "/" + name; }

  void SetUp() override {
    // The drive images are made around the shared APFS container.
    SKIP_WITHOUT_SHARED_FIXTURE(std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw");
    ASSERT_TRUE(std::filesystem::exists(image("stamp"))) << "drive images missing";
    // The key has to exist before useDrives, whose resetForTests reopens it.
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey),
                                       platform::KEY_ALL_ACCESS, &key),
              0u);
    platform::RegCloseKey(key);
    useDrives({"gpt-apfs.img"});
  }

  void TearDown() override {
    // No digests means SetUp skipped or failed before useDrives; gtest runs TearDown even then,
    // and the manager is left alone.
    if (m_digests.empty()) return;
    CDiskManager& manager = CDiskManager::instance();
    EXPECT_EQ(manager.unmount(CDiskManager::kInfinite), MOUNTER_OK);
    manager.clearTree();
    // Hashed only after the mounts and the tree are gone, and for every image given to useDrives,
    // including drives the test replaced later.
    for (const auto& [file, digest] : m_digests) EXPECT_EQ(drivetest::sha256(file), digest) << file << " changed";
    ::unsetenv("TESSORY_DRIVES");
    platform::DriveTable::instance().reset();
  }

  // Drive i is names[i] ("" leaves the number unused).
  void useDrives(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // The separator goes in before the empty check, so unused numbers keep their place: the
      // names a, "", b become a::b, and b stays drive 2.
      if (i > 0) list += ':';
      if (name.empty()) continue;
      list += image(name);
      // Hashed once only, so a later useDrives cannot take an already changed image as the
      // reference.
      if (!m_digests.count(image(name))) m_digests[image(name)] = drivetest::sha256(image(name));
    }
    ::setenv("TESSORY_DRIVES", list.c_str(), 1);
    platform::DriveTable::instance().reset();
    // Needs a cleared tree, so useDrives belongs before createTree.
    CDiskManager::instance().resetForTests();
  }

  HKEY service() { return CDiskManager::instance().serviceKey(); }
  // A failing ASSERT in a helper ends the helper, not the test, which goes on.
  void setGlobal(std::u16string_view name, std::uint32_t value) {
    ASSERT_EQ(regWriteDword(service(), u"", name, value), 0u);
  }
  // Stores a volume setting below its group's key, creating both keys.
  void setVolumeValue(const GUID& group, const GUID& volume, std::u16string_view name, std::u16string_view value) {
    const std::u16string key = guidToString(group) + u"\\" + guidToString(volume);
    HKEY created = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(service(), key, platform::KEY_ALL_ACCESS, &created), 0u);
    platform::RegCloseKey(created);
    ASSERT_EQ(regWriteString(service(), key, name, value), 0u);
  }
  std::u16string volumeValue(const GUID& group, const GUID& volume, std::u16string_view name) {
    std::u16string value;
    regReadString(service(), guidToString(group) + u"\\" + guidToString(volume), name, value);
    return value;
  }

  std::shared_ptr<CVolume> volume(const GUID& group, const GUID& id) {
    std::shared_ptr<CGroup> found = CDiskManager::instance().findGroup(group);
    return found ? found->findVolume(id) : nullptr;
  }

  static std::string letterDir(char16_t letter) { return platform::driveLetterDirectory(letter); }
  static std::string fileDigest(const std::string& path) { return drivetest::sha256(path); }

  // GUIDs the image script gives its disks and partitions.
  static GUID gptDisk() { return parseGuid("11111111-2222-3333-4444-555555555555"); }
  static GUID gptVolume() { return parseGuid("aaaaaaaa-bbbb-cccc-dddd-000000000001"); }
  static GUID twoDisk() { return parseGuid("22222222-2222-3333-4444-555555555555"); }
  static GUID twoVolume(int n) {
    return parseGuid(n == 1 ? "bbbbbbbb-bbbb-cccc-dddd-000000000001" : "bbbbbbbb-bbbb-cccc-dddd-000000000002");
  }
  static GUID linuxDisk() { return parseGuid("33333333-2222-3333-4444-555555555555"); }
  static GUID mbrDisk() {
    GUID guid;
    guid.Data1 = 0x12345678;
    return guid;
  }
  // Takes the disk's GUID by value and returns a changed copy. A volume on an MBR disk is named
  // this way by its partition number: partition 1 of mbrDisk() is
  // 12345678-0000-0000-0000-000000000001.
  static GUID withLast(GUID guid, std::uint8_t last) {
    guid.Data4[7] = last;
    return guid;
  }

  // sha256 of a_directory/a_file in the container.
  static constexpr const char* kAFileDigest = "4a49638d0e1055fd9e4c17fef7fdf4d6ccf892b6d9c2f64164203c4bfb0ec92d";

 private:
  // Built before SetUp and destroyed after TearDown, so the temporary root outlasts both.
  TempRoot m_root;
  std::map<std::string, std::string> m_digests;
};
