// The real service over disks whose APFS container lies in a logical volume:
// an LVM2 volume made by lvm2 itself (on one disk, and spanning two disks),
// and a dynamic-disk simple volume. tesscli lists them, mounts them read-only,
// reads them back file by file, unmounts them and mounts them again by their
// stored settings; a group missing one of its disks lists nothing of it. The
// images never change.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <sstream>

#include "common/PipeReplies.h"
#include "platform/DriveLetters.h"
#include "platform/Unicode.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"
#include "service/tests/ListedVolumes.h"
#include "service/tests/MountedTree.h"

namespace service_test {
namespace {

const std::string kDisks = TESSORY_BINARY_DIR "/volume-group-disks";
const std::string kContainer = TESSORY_APFS_FIXTURES_DIR "/basic.img";
const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";
// Containers of several volumes: one the guest's driver wrote (System, no
// role; Data), and a Mac's disk of five (a sealed System, Data, Preboot,
// Recovery, VM).
const std::string kTwoVolumes = TESSORY_APFS_FIXTURES_DIR "/two-volumes.img";
const std::string kMac = TESSORY_APFS_FIXTURES_DIR "/gen-mac.img";
std::string disk(const std::string& name) { return kDisks + "/" + name; }

class VolumeGroupService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string command = "bash '" TESSORY_SOURCE_DIR "/src/service/tests/make-volume-group-disks' '" + kDisks +
                                "' '" + kContainer + "' '" TESSORY_BINARY_DIR "/tests/make-ldm-disk' '" + kTwoVolumes + "' '" + kMac + "'";
    const int rc = std::system(command.c_str());
    s_status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }

  void SetUp() override {
    REQUIRE_FUSE();
    if (s_status == 77) GTEST_SKIP() << "needs root, loop devices and lvm2";
    ASSERT_EQ(s_status, 0) << "the disks were not made, see " << kDisks << "/lvm.log";
  }

  void TearDown() override {
    if (m_root) m_root->stopService();
    m_root.reset();
    for (const auto& [image, digest] : m_digests) EXPECT_EQ(imageDigest(image), digest) << image << " changed";
  }

  // Starts a service over these images (drive i = images[i]).
  void serve(const std::vector<std::string>& images) {
    std::string drives;
    for (const std::string& image : images) {
      if (!drives.empty()) drives += ':';
      drives += image;
      if (!m_digests.count(image)) m_digests[image] = imageDigest(image);
      ASSERT_EQ(m_digests[image].size(), 65u) << "no digest of " << image;
    }
    // The old root goes first: its end clears the environment the new one sets.
    m_root.reset();
    m_root = std::make_unique<ServiceRoot>(drives);
    ASSERT_TRUE(m_root->startService());
  }

  struct CliResult {
    int exit = -1;
    std::string out;
  };
  CliResult cli(std::vector<std::string> args) {
    const std::string outPath = m_root->path() + "/cli.out";
    args.insert(args.begin(), kCli);
    CliResult r;
    r.exit = waitExit(spawnProgram(args, outPath), 60s);
    r.out = readText(outPath);
    return r;
  }

  // The labels of the volumes mounted.
  std::multiset<std::string> mountedNames() {
    std::multiset<std::string> labels;
    for (const auto& group : listReply().groups)
      for (const auto& volume : group.volumes)
        if (volume.mounted) labels.insert(platform::utf16ToUtf8(volume.label));
    return labels;
  }

  std::string letterDir(char letter) { return m_root->path() + "/media/tessory/" + letter; }
  bool mounted(char letter) { return platform::isMountPoint(letterDir(letter)); }

  static int s_status;
  std::unique_ptr<ServiceRoot> m_root;
  std::map<std::string, std::string> m_digests;
};

int VolumeGroupService::s_status = 1;

TEST_F(VolumeGroupService, ContainersInLogicalVolumesAreListedMountedAndReadBack) {
  serve({disk("lvm-one.img"), disk("span-a.img"), disk("span-b.img"), disk("ldm.img")});

  // Two LVM groups (each lists its second volume, the first one being the
  // pad before the container) and the dynamic-disk group on drive 3; groups
  // come in GUID order, so the LVM groups' numbers are not known beforehand.
  CliResult r = cli({"/list"});
  ASSERT_EQ(r.exit, 0);
  std::multiset<std::string> lines;
  std::istringstream listed(r.out);
  for (std::string line; std::getline(listed, line);) lines.insert(line);
  const std::string basic = "    \"basic\" (no role, readable)";
  EXPECT_EQ(lines, (std::multiset<std::string>{"lvm1", "lvm2", "disk3", "\tvolume2  1.00 Gb " + basic,
                                               "\tvolume2  1.00 Gb " + basic, "\tvolume1  1.00 Gb " + basic}))
      << r.out;

  const std::map<std::string, std::string> expected = expectedDigests();
  ASSERT_GT(expected.size(), 50u);
  const struct {
    std::vector<std::string> group;
    char letter;
  } mounts[] = {{{"lvm1", "volume2"}, 'F'}, {{"lvm2", "volume2"}, 'G'}, {{"disk3", "volume1"}, 'H'}};
  for (const auto& m : mounts) {
    std::vector<std::string> args{"/mount", m.group[0], m.group[1], std::string(1, m.letter)};
    r = cli(args);
    EXPECT_EQ(r.exit, 0) << m.group[0] << ": " << r.out;
    ASSERT_TRUE(mounted(m.letter)) << m.group[0];
    EXPECT_EQ(differences(expected, mountedDigests(letterDir(m.letter))), std::vector<std::string>{}) << m.group[0];
    EXPECT_EQ(countEntries(letterDir(m.letter) + "/dir3000"), 3001) << m.group[0];
    // Read-only all the way down.
    FILE* written = std::fopen((letterDir(m.letter) + "/new.txt").c_str(), "w");
    EXPECT_EQ(written, nullptr) << m.group[0];
    if (written) std::fclose(written);
  }
  r = cli({"/list"});
  EXPECT_NE(r.out.find("\tvolume2  1.00 Gb F:\\  read only  \"basic\" (no role, readable)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\tvolume1  1.00 Gb H:\\  read only  \"basic\" (no role, readable)\n"), std::string::npos)
      << r.out;

  for (char letter : {'F', 'G', 'H'}) {
    r = cli({"/umount", std::string(1, letter) + ":"});
    EXPECT_EQ(r.exit, 0) << letter << ": " << r.out;
    EXPECT_FALSE(mounted(letter)) << letter;
  }

  // Each volume kept its mount point in its settings: mounting everything
  // brings every one back at its own letter.
  r = cli({"/mount"});
  EXPECT_EQ(r.exit, 0) << r.out;
  for (char letter : {'F', 'G', 'H'}) {
    EXPECT_TRUE(mounted(letter)) << letter;
    EXPECT_TRUE(std::filesystem::exists(letterDir(letter) + "/hello.txt")) << letter;
  }
  r = cli({"/umount"});
  EXPECT_EQ(r.exit, 0) << r.out;
  for (char letter : {'F', 'G', 'H'}) EXPECT_FALSE(mounted(letter)) << letter;
}

TEST_F(VolumeGroupService, AGroupMissingADiskListsNothingOfItAndTheRestServes) {
  // Either half of the spanning volume group, beside a basic disk.
  for (const std::string& half : {disk("span-a.img"), disk("span-b.img")}) {
    SCOPED_TRACE(half);
    serve({kDemo, half});
    CliResult r = cli({"/list"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "disk0\n\tvolume1  1.00 Gb     \"Demo\" (no role, readable)\n");
    r = cli({"/mount", "disk0", "volume1", "f"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(letterDir('F') + "/README.txt"));
    r = cli({"/umount", "F:"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(m_root->stopService(), 0);
  }
}

// Path -> sha256 of every file with data that the writer's driver read back
// from one volume of the two-volume container, after dropping its caches.
std::map<std::string, std::string> guestDigests(int slot) {
  std::map<std::string, std::string> digests;
  std::ifstream in(TESSORY_SOURCE_DIR "/tools/apfs-fixtures/expected/two-volumes.guest");
  for (std::string line; std::getline(in, line);) {
    // "SLOT SHA256 MD5 PATH"
    std::istringstream fields(line);
    int at = -1;
    std::string digest, md5, path;
    fields >> at >> digest >> md5;
    std::getline(fields, path);
    // An empty file's digest: the mount lists only files with data.
    if (at == slot && digest != "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      digests[path.substr(1)] = digest;
  }
  return digests;
}

// Containers of several volumes in logical volumes: two in the LVs of one
// LVM2 group (beside each other on one PV) and one in a dynamic-disk volume.
// Each volume is listed with its name and role, is mounted on its own and
// reads back what the writer's driver read back; mounting everything takes
// only the volumes of user files (not the Mac's System, Preboot, Recovery or
// VM).
TEST_F(VolumeGroupService, EachVolumeOfAContainerInALogicalVolumeIsListedAndServed) {
  serve({disk("lvm-multi.img"), disk("ldm-two.img")});
  // Both containers' second volumes carry one UUID (their generator's), as a
  // copied container's volumes do: each is listed all the same.
  CliResult r = cli({"/list"});
  ASSERT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("lvm1\n"
                       "\tvolume1.0  1.00 Gb     \"System\" (no role, readable)\n"
                       "\tvolume1.1  1.00 Gb     \"Data\" (Data, readable)\n"
                       "\tvolume2.0  2.50 Gb     \"Macintosh HD\" (System, readable)\n"
                       "\tvolume2.1  2.50 Gb     \"Macintosh HD - Data\" (Data, readable)\n"
                       "\tvolume2.2  2.50 Gb     \"Preboot\" (Preboot, readable)\n"
                       "\tvolume2.3  2.50 Gb     \"Recovery\" (Recovery, readable)\n"
                       "\tvolume2.4  2.50 Gb     \"VM\" (VM, readable)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("disk1\n"
                       "\tvolume1.0  1.00 Gb     \"System\" (no role, readable)\n"
                       "\tvolume1.1  1.00 Gb     \"Data\" (Data, readable)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(groupsWithSharedGuids(listReply()), std::vector<std::u16string>{});

  // Each on its own letter, by number or by name; the sealed System volume too.
  const std::map<std::string, std::string> system = guestDigests(0), data = guestDigests(1);
  ASSERT_EQ(system.size(), 2u);
  ASSERT_GT(data.size(), 40u);
  const struct {
    std::vector<std::string> args;
    const std::map<std::string, std::string>* files;
  } mounts[] = {{{"lvm1", "volume1.0", "f"}, &system},      {{"lvm1", "Data", "g"}, &data},
                {{"disk1", "System", "h"}, &system},         {{"disk1", "volume1.1", "i"}, &data},
                {{"lvm1", "Macintosh HD", "j"}, nullptr},    {{"lvm1", "volume2.1", "k"}, nullptr}};
  for (const auto& m : mounts) {
    std::vector<std::string> args{"/mount"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    r = cli(args);
    const char letter = static_cast<char>(std::toupper(m.args[2][0]));
    EXPECT_EQ(r.exit, 0) << m.args[0] << " " << m.args[1] << ": " << r.out;
    ASSERT_TRUE(mounted(letter)) << m.args[1];
    // (A symbolic link shows as a file holding its target, which the guest's list leaves out.)
    if (m.files) {
      EXPECT_EQ(differences(*m.files, mountedDigests(letterDir(letter))), std::vector<std::string>{})
          << m.args[0] << " " << m.args[1];
    }
  }
  r = cli({"/umount"});
  EXPECT_EQ(r.exit, 0) << r.out;

  // Everything mounted at once: the volumes of user files only.
  r = cli({"/mount"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(mountedNames(), (std::multiset<std::string>{"Data", "Data", "Macintosh HD - Data", "System", "System"}));
  r = cli({"/umount"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(mountedNames(), std::multiset<std::string>{});
}

}  // namespace
}  // namespace service_test
