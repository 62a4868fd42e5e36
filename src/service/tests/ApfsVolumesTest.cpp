// The real service over GPT disks whose APFS containers hold several
// volumes: one record per volume in the partition's group, each mounted,
// refused and remembered on its own, and the bad containers the generator
// makes (a hole in the volume array, two names alike, a damaged superblock or
// tree, a role no role has, a slot past the container's limit, a volume gone
// since it was listed). The served images never change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"
#include "service/tests/ListedVolumes.h"

namespace service_test {
namespace {

std::string diskImage(const std::string& name) { return std::string(TESSORY_APFS_VOLUME_DISKS) + "/" + name + ".img"; }

// The GUIDs the disk script gives the disk and partition of its n-th image.
std::u16string diskGuidText(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "{A1000000-0000-4000-8000-%012d}", n);
  return std::u16string(text, text + std::strlen(text));
}
std::u16string partitionGuidText(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "{A1000000-0000-4000-8001-%012d}", n);
  return std::u16string(text, text + std::strlen(text));
}
// The generator's volume UUIDs of slots 1 to 4.
const std::u16string kSlotUuid[] = {u"", u"{F38B5997-AFD0-5A72-B6FA-E8E3F180D5E3}",
                                    u"{34B1C8F2-6339-55C6-AF4A-4BE34424F4D9}",
                                    u"{5DCA61DA-4C2E-5112-A05F-2068D090F066}",
                                    u"{585028E0-1F98-5F28-AAC1-ABE522335B50}"};

constexpr uint32_t kApfsReadOnly = VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES;
constexpr uint32_t damaged(VolumeDamage why) {
  return VOLUME_STATE_APFS_DAMAGED | static_cast<uint32_t>(why) << kVolumeDamageShift;
}

const ListReply::Group* groupOn(const ListReply& list, uint16_t disk) {
  for (const auto& group : list.groups)
    if (group.record.diskNumber == disk) return &group;
  return nullptr;
}

uint32_t request(const PipeRequest& request, size_t length) {
  std::vector<uint8_t> message(request.bytes().begin(), request.bytes().begin() + length);
  std::vector<uint8_t> reply;
  if (!ServiceRoot::transact(message, reply) || reply.size() < 8) return 0xFFFFFFFF;
  return ByteReader(reply).u32(4);
}
uint32_t mount(const GUID& disk, const GUID& volume, std::u16string_view point = u"") {
  return request(PipeRequest::mount(disk, volume, true, point), kMountRequestLength);
}
uint32_t unmount(const GUID& disk, const GUID& volume) {
  return request(PipeRequest::unmount(disk, volume), kUnmountRequestLength);
}

HKEY serviceKey() {
  HKEY key = nullptr;
  platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey), platform::KEY_ALL_ACCESS, &key);
  return key;
}
std::u16string volumeValue(const std::u16string& disk, const std::u16string& volume, std::u16string_view name) {
  std::u16string value;
  HKEY key = serviceKey();
  regReadString(key, disk + u"\\" + volume, name, value);
  platform::RegCloseKey(key);
  return value;
}

class ApfsVolumes : public ::testing::Test {
 protected:
  void serve(const std::vector<std::string>& names) {
    std::string drives;
    for (const std::string& name : names) {
      drives += (drives.empty() ? "" : ":") + diskImage(name);
      m_digests[diskImage(name)] = sha256Of(diskImage(name));
    }
    root = std::make_unique<ServiceRoot>(drives);
  }
  void TearDown() override {
    if (!root) return;
    root->stopService();
    root.reset();
    for (const auto& [file, digest] : m_digests) EXPECT_EQ(sha256Of(file), digest) << file << " changed";
  }
  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return runCommand(args, root->path() + "/cli.out");
  }
  std::string letterDir(char letter) { return root->path() + "/media/tessory/" + letter; }
  bool mounted(char letter) { return platform::isMountPoint(letterDir(letter)); }
  int mountsUnder() {
    int n = 0;
    for (char letter = 'D'; letter <= 'Z'; ++letter) n += mounted(letter);
    return n;
  }

  std::unique_ptr<ServiceRoot> root;
  std::map<std::string, std::string> m_digests;
};

// Drives: 0 a Mac's disk, 1 the same with its Data volume encrypted, 2 a hole
// at slot 1, 3 two volumes named alike, 4 a second superblock that fails its
// checksum, 5 a role no role has, 6 a fourth volume in a container with room
// for three, 7 a first volume whose tree lies past the container's end.
TEST_F(ApfsVolumes, EachVolumeIsItsOwnRecordAndAnUnreadableOneIsRefusedAlone) {
  REQUIRE_FUSE();
  serve({"mac", "mac-locked-data", "hole", "same-names", "bad-second-super", "unknown-role", "past-limit",
         "block-out-of-range"});
  ASSERT_TRUE(root->startService());
  const ListReply list = listReply();

  struct Volume {
    uint8_t slot;
    std::u16string label;
    uint16_t role;
    uint32_t state;  // besides the read-only bits
    MounterError mount;
  };
  const uint8_t kSystem = VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE;
  struct Disk {
    int line;  // the disk script's number
    std::vector<Volume> volumes;
  } disks[] = {
      {1, {{0, u"Macintosh HD", 0x1, 0, MOUNTER_OK},
           {1, u"Macintosh HD - Data", 0x40, 0, MOUNTER_OK},
           {2, u"Preboot", 0x10, 0, MOUNTER_OK},
           {3, u"Recovery", 0x4, 0, MOUNTER_OK},
           {4, u"VM", 0x8, 0, MOUNTER_OK}}},
      {2, {{0, u"Macintosh HD", 0x1, 0, MOUNTER_OK},
           {1, u"Macintosh HD - Data", 0x40, VOLUME_STATE_APFS_LOCKED, MOUNTER_VOLUME_LOCKED},
           {2, u"Preboot", 0x10, 0, MOUNTER_OK},
           {3, u"Recovery", 0x4, 0, MOUNTER_OK},
           {4, u"VM", 0x8, 0, MOUNTER_OK}}},
      {3, {{0, u"First", 0, 0, MOUNTER_OK}, {2, u"Third", 0, 0, MOUNTER_OK}}},
      {4, {{0, u"First", 0, 0, MOUNTER_OK}, {1, u"Same", 0, 0, MOUNTER_OK}, {2, u"Same", 0, 0, MOUNTER_OK}}},
      {5, {{0, u"First", 0, 0, MOUNTER_OK},
           {1, u"", 0, damaged(VOLUME_DAMAGE_SUPERBLOCK), MOUNTER_VOLUME_DAMAGED},
           {2, u"Third", 0, 0, MOUNTER_OK}}},
      {6, {{0, u"First", 0, 0, MOUNTER_OK}, {1, u"Odd", 0x3C0, 0, MOUNTER_OK}}},
      {7, {{0, u"First", 0, 0, MOUNTER_OK},
           {1, u"Second", 0, 0, MOUNTER_OK},
           {2, u"Third", 0, 0, MOUNTER_OK},
           {3, u"", 0, damaged(VOLUME_DAMAGE_SUPERBLOCK), MOUNTER_VOLUME_DAMAGED}}},
      {8, {{0, u"First", 0, damaged(VOLUME_DAMAGE_TREE), MOUNTER_VOLUME_DAMAGED}, {1, u"Second", 0, 0, MOUNTER_OK}}},
  };
  ASSERT_EQ(list.groups.size(), std::size(disks));
  for (const Disk& disk : disks) {
    SCOPED_TRACE(disk.line);
    const ListReply::Group* group = groupOn(list, static_cast<uint16_t>(disk.line - 1));
    ASSERT_TRUE(group);
    EXPECT_EQ(guidToString(group->record.groupGuid), diskGuidText(disk.line));
    ASSERT_EQ(group->volumes.size(), disk.volumes.size());
    for (size_t i = 0; i < disk.volumes.size(); ++i) {
      const Volume& want = disk.volumes[i];
      const VolumeRecord& got = group->volumes[i];
      SCOPED_TRACE(want.slot);
      EXPECT_EQ(got.apfsSlot, want.slot);
      EXPECT_EQ(got.label, want.label);
      EXPECT_EQ(got.apfsRole, want.role);
      const bool system = want.role != 0 && want.role != 0x40;
      EXPECT_EQ(got.apfsFlags, system ? kSystem : uint8_t{VOLUME_APFS_PRESENT});
      EXPECT_EQ(got.stateBits, kApfsReadOnly | want.state);
      EXPECT_EQ(got.partitionNumber, 1);
      EXPECT_EQ(got.fsKind, FS_APFS);
      // Slot 0 keeps the partition's GUID; the others are known by their UUIDs.
      if (want.slot == 0)
        EXPECT_EQ(guidToString(got.volumeGuid), partitionGuidText(disk.line));
      else if (want.label.empty())
        EXPECT_NE(guidToString(got.volumeGuid), partitionGuidText(disk.line));  // no UUID to read
      else
        EXPECT_EQ(guidToString(got.volumeGuid), kSlotUuid[want.slot]);
      // An unreadable volume is refused with its own status and nothing is mounted.
      if (want.mount != MOUNTER_OK) {
        EXPECT_EQ(mount(group->record.groupGuid, got.volumeGuid, u"P:\\"), want.mount);
        EXPECT_FALSE(mounted('P'));
      }
    }
  }
  // No two records of a disk share a GUID (the generator gives every
  // container the same volume UUIDs, which the groups keep apart), and none
  // was mounted by the refusals.
  const ListReply after = listReply();
  EXPECT_EQ(groupsWithSharedGuids(after), std::vector<std::u16string>{});
  for (const auto& group : after.groups)
    for (const auto& volume : group.volumes) EXPECT_EQ(volume.mounted, 0);

  // tesscli: names, roles and states; a volume by its number or its name.
  CliResult r = cli({"/list"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("disk0\n"
                       "\tvolume1.0  2.50 Gb     \"Macintosh HD\" (System, readable)\n"
                       "\tvolume1.1  2.50 Gb     \"Macintosh HD - Data\" (Data, readable)\n"
                       "\tvolume1.2  2.50 Gb     \"Preboot\" (Preboot, readable)\n"
                       "\tvolume1.3  2.50 Gb     \"Recovery\" (Recovery, readable)\n"
                       "\tvolume1.4  2.50 Gb     \"VM\" (VM, readable)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\tvolume1.1  1.50 Gb     \"Odd\" (role 0x3c0, readable)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tvolume1.3  1.50 Gb     \"\" (no role, damaged: its superblock is missing or fails its checks)"),
            std::string::npos)
      << r.out;
  // The sealed System volume is read (its seal checked as it is read).
  r = cli({"/mount", "disk0", "volume1.0", "q"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(mounted('Q'));
  EXPECT_EQ(cli({"/umount", "q"}).exit, 0);
  r = cli({"/mount", "disk1", "macintosh hd - data"});
  EXPECT_EQ(r.exit, MOUNTER_VOLUME_LOCKED);
  EXPECT_EQ(r.out, "The volume is encrypted: unlock it with its password\n");
  r = cli({"/mount", "disk3", "Same"});
  EXPECT_EQ(r.exit, MOUNTER_BAD_VOLUME);
  EXPECT_EQ(r.out.rfind("More than one volume is named \"Same\"", 0), 0u) << r.out;
  EXPECT_EQ(mountsUnder(), 0);

  // The others of a damaged container are served: by name, then by number.
  r = cli({"/mount", "disk4", "Third", "h"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(mounted('H'));
  r = cli({"/mount", "disk7", "volume1.1", "i"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(mounted('I'));
  r = cli({"/mount", "disk3", "volume1.2", "j"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(cli({"/umount", "disk4", "volume1.2"}).exit, 0);
  EXPECT_FALSE(mounted('H'));
  EXPECT_TRUE(mounted('I') && mounted('J'));
  r = cli({"/umount", "Second"});  // on two disks
  EXPECT_EQ(r.exit, MOUNTER_BAD_VOLUME);
  EXPECT_EQ(r.out.rfind("More than one volume is named \"Second\"", 0), 0u) << r.out;
  EXPECT_EQ(cli({"/umount", "disk7", "Second"}).exit, 0);
  EXPECT_FALSE(mounted('I'));
}

// Both volumes of one container at once, each on its own letter with its own
// settings, which a restart keeps; automount takes only volumes of user files.
TEST_F(ApfsVolumes, VolumesOfOneContainerMountAndRememberOnTheirOwn) {
  REQUIRE_FUSE();
  serve({"basic-clone", "mac"});
  ASSERT_TRUE(root->startService());
  ASSERT_EQ(cli({"/mount", "disk0", "basic", "f"}).exit, 0);
  CliResult r = cli({"/mount", "disk0", "Clone", "g"});
  ASSERT_EQ(r.exit, 0) << r.out;
  ASSERT_TRUE(mounted('F') && mounted('G'));
  // The same tree read through each volume's own maps.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(letterDir('G'))) names.push_back(entry.path().filename());
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    if (!std::filesystem::is_regular_file(letterDir('F') + "/" + name)) continue;
    EXPECT_EQ(readText(letterDir('G') + "/" + name), readText(letterDir('F') + "/" + name)) << name;
  }
  const std::u16string disk = diskGuidText(9), slot0 = partitionGuidText(9), slot1 = kSlotUuid[1];
  EXPECT_EQ(volumeValue(disk, slot0, kValueMountPoint), u"F:\\");
  EXPECT_EQ(volumeValue(disk, slot1, kValueMountPoint), u"G:\\");
  EXPECT_EQ(volumeValue(disk, slot1, kValueVolumeLabel), u"Clone");
  // One unmounted alone.
  ASSERT_EQ(cli({"/umount", "G:"}).exit, 0);
  EXPECT_FALSE(mounted('G'));
  EXPECT_TRUE(mounted('F'));
  EXPECT_EQ(root->stopService(), 0);

  // Automount after a restart: the clone wants G: again, the first volume
  // is kept out; on the Mac's disk only the Data volume is mounted.
  {
    HKEY key = serviceKey();
    ASSERT_EQ(regWriteString(key, disk + u"\\" + slot0, kValueNoAutomount, u"1"), 0u);
    platform::RegCloseKey(key);
  }
  ASSERT_TRUE(turnAutoMountOn());
  ASSERT_TRUE(root->startService());
  const ListReply list = listReply();
  std::map<std::u16string, std::u16string> mountedAt;
  for (const auto& group : list.groups)
    for (const auto& volume : group.volumes)
      if (volume.mounted) mountedAt[volume.label] = volume.mountPoint;
  EXPECT_EQ(mountedAt, (std::map<std::u16string, std::u16string>{{u"Clone", u"G:\\"}, {u"Macintosh HD - Data", u"D:\\"}}));
  EXPECT_TRUE(mounted('G') && mounted('D'));
  EXPECT_EQ(mountsUnder(), 2);
}

// Whether someone holds a block device exclusively, as a kernel mount would.
bool heldExclusively(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == EBUSY;
}

// A read-only loop device over an image (empty when none could be
// attached), detached however the test ends, after the service that reads
// it has let go of it.
struct LoopDevice {
  LoopDevice(const std::string& image, const std::string& options, std::unique_ptr<ServiceRoot>& root) : root(root) {
    device = commandOutput("losetup -f --show -r " + options + " '" + image + "' 2>/dev/null");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.rfind("/dev/loop", 0) != 0) device.clear();
  }
  ~LoopDevice() {
    if (device.empty()) return;
    root.reset();
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
  }
  std::string device;
  std::unique_ptr<ServiceRoot>& root;
};

// A GPT disk on a loop device, its partition's node made by partx: the
// container's volumes share the partition's exclusive hold, which lasts until
// the last of them is unmounted, whichever order they leave in.
TEST_F(ApfsVolumes, ThePartitionStaysHeldUntilTheLastVolumeOfItsContainerIsUnmounted) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  const std::string image = diskImage("basic-clone");
  const std::string digest = sha256Of(image);
  const LoopDevice loop(image, "-P", root);
  if (loop.device.empty()) GTEST_SKIP() << "no free loop device";
  const std::string device = loop.device;
  const std::string partition = device + "p1";
  // The kernel's own scan may have added it already.
  commandOutput("partx -a " + device + " 2>/dev/null");
  for (int i = 0; i < 100 && !std::filesystem::exists(partition); ++i) ::usleep(20000);
  if (!std::filesystem::exists(partition)) GTEST_SKIP() << "the kernel made no node for the loop device's partition";
  root = std::make_unique<ServiceRoot>(device);
  ASSERT_TRUE(root->startService());
  ASSERT_FALSE(heldExclusively(partition));

  const struct {
    const char* firstOut;
    char firstLetter, lastLetter;
  } orders[] = {{"F:", 'F', 'G'}, {"G:", 'G', 'F'}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.firstOut);
    CliResult r = cli({"/mount", "disk0", "basic", "f"});
    ASSERT_EQ(r.exit, 0) << r.out;
    r = cli({"/mount", "disk0", "Clone", "g"});
    ASSERT_EQ(r.exit, 0) << r.out;
    ASSERT_TRUE(mounted('F') && mounted('G'));
    EXPECT_TRUE(heldExclusively(partition));
    ASSERT_EQ(cli({"/umount", order.firstOut}).exit, 0);
    EXPECT_FALSE(mounted(order.firstLetter));
    ASSERT_TRUE(mounted(order.lastLetter));
    EXPECT_TRUE(heldExclusively(partition)) << "free while a volume of its container is still mounted";
    ASSERT_EQ(cli({"/umount", std::string(1, order.lastLetter) + ":"}).exit, 0);
    EXPECT_FALSE(heldExclusively(partition)) << "still held with no volume mounted";
  }
  EXPECT_EQ(root->stopService(), 0);
  EXPECT_EQ(sha256Of(image), digest);
}

// The disk under a loop device changes between a list and a mount (its
// backing file swapped, as one disk is put in another's place): a request for
// a volume listed before is refused as gone, never served by whatever volume
// its slot holds now, and the refusal lists the container again as it is.
// The partition's own volume (slot 0, known by the partition's GUID) is
// checked by its UUID as the others are; a volume listed as damaged, whose
// slot now holds a readable one, is gone too.
TEST_F(ApfsVolumes, AVolumeWhoseSlotWasReusedSinceItWasListedIsRefusedAsGone) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  const char* images[] = {"three-volumes", "reused-slots", "bad-second-super"};
  for (const char* name : images) {
    m_digests[diskImage(name)] = sha256Of(diskImage(name));
    ASSERT_EQ(std::filesystem::file_size(diskImage(name)), std::filesystem::file_size(diskImage(images[0])))
        << "a loop device takes a backing file of its own size only";
  }
  const LoopDevice loop(diskImage(images[0]), "", root);
  if (loop.device.empty()) GTEST_SKIP() << "no free loop device";
  root = std::make_unique<ServiceRoot>(loop.device);
  ASSERT_TRUE(root->startService());
  const auto swapTo = [&](const char* name) {
    const int device = ::open(loop.device.c_str(), O_RDONLY | O_CLOEXEC);
    const int image = ::open(diskImage(name).c_str(), O_RDONLY | O_CLOEXEC);
    const int rc = device >= 0 && image >= 0 ? ::ioctl(device, LOOP_CHANGE_FD, image) : -1;
    const int error = errno;
    if (image >= 0) ::close(image);
    if (device >= 0) ::close(device);
    return rc == 0 ? std::string() : std::string(std::strerror(error));
  };
  const auto labels = [](const ListReply& list) {
    std::vector<std::u16string> out;
    for (const auto& volume : list.groups.at(0).volumes) out.push_back(volume.label);
    return out;
  };

  const struct {
    const char* image;
    size_t asked;  // the record's place in the listing before the swap
    uint32_t status;
    std::vector<std::u16string> after;  // listed after the answer (and a rescan when it mounted)
  } steps[] = {
      // Slots 0 and 1 deleted and made again under other names and UUIDs.
      {"reused-slots", 0, MOUNTER_VOLUME_VANISHED, {u"Other", u"Newer", u"Third"}},
      {"three-volumes", 1, MOUNTER_VOLUME_VANISHED, {u"First", u"Second", u"Third"}},
      // Slot 2 untouched by the swap is served; the rescan then lists slot 1 as damaged.
      {"bad-second-super", 2, MOUNTER_OK, {u"First", u"", u"Third"}},
      {"three-volumes", 1, MOUNTER_VOLUME_VANISHED, {u"First", u"Second", u"Third"}},
  };
  ListReply list = listReply();
  ASSERT_EQ(list.groups.size(), 1u);
  ASSERT_EQ(labels(list), (std::vector<std::u16string>{u"First", u"Second", u"Third"}));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.image);
    const GUID disk = list.groups.at(0).record.groupGuid;
    const VolumeRecord asked = list.groups.at(0).volumes.at(step.asked);
    ASSERT_EQ(swapTo(step.image), "");
    EXPECT_EQ(mount(disk, asked.volumeGuid, u"F:\\"), step.status);
    if (step.status == MOUNTER_OK) {
      EXPECT_TRUE(mounted('F'));
      EXPECT_EQ(unmount(disk, asked.volumeGuid), MOUNTER_OK);
      EXPECT_EQ(request(PipeRequest::reprobe(disk, 1, 0), kReprobeRequestLength), 0u);
    }
    EXPECT_EQ(mountsUnder(), 0);
    list = listReply();
    ASSERT_EQ(list.groups.size(), 1u);
    EXPECT_EQ(labels(list), step.after);
    // Asked again, the volume chosen from the old listing is still gone.
    if (step.status == MOUNTER_VOLUME_VANISHED && step.asked != 0) {
      EXPECT_EQ(mount(disk, asked.volumeGuid, u"F:\\"), MOUNTER_VOLUME_VANISHED);
      EXPECT_EQ(mountsUnder(), 0);
    }
  }
  // What the last listing shows is served.
  const GUID disk = list.groups.at(0).record.groupGuid;
  EXPECT_EQ(mount(disk, list.groups.at(0).volumes.at(1).volumeGuid, u"F:\\"), MOUNTER_OK);
  EXPECT_EQ(mount(disk, list.groups.at(0).volumes.at(0).volumeGuid, u"G:\\"), MOUNTER_OK);
  EXPECT_TRUE(mounted('F') && mounted('G'));

  // With the partition's own volume mounted, its listing is not read again:
  // a volume refused as gone stays gone, not brought back by the old listing.
  EXPECT_EQ(unmount(disk, list.groups.at(0).volumes.at(1).volumeGuid), MOUNTER_OK);
  ASSERT_EQ(swapTo("reused-slots"), "");
  EXPECT_EQ(mount(disk, list.groups.at(0).volumes.at(1).volumeGuid, u"F:\\"), MOUNTER_VOLUME_VANISHED);
  EXPECT_EQ(labels(listReply()), (std::vector<std::u16string>{u"First", u"Third"}));
  EXPECT_FALSE(mounted('F'));
  EXPECT_EQ(root->stopService(), 0);
}

// A volume deleted from its container after it was listed: its mount is
// refused as gone, before and after the service looks at the disk again.
TEST_F(ApfsVolumes, AVolumeThatVanishedIsRefusedAsGone) {
  REQUIRE_FUSE();
  char dir[] = "/tmp/tessory-vanish-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  // Removed however the test ends, after the service that reads it.
  struct Removed {
    std::string dir;
    std::unique_ptr<ServiceRoot>& root;
    ~Removed() {
      root.reset();
      std::filesystem::remove_all(dir);
    }
  } removed{dir, root};
  const std::string copy = std::string(dir) + "/disk.img";
  ASSERT_EQ(std::system(("cp --sparse=always '" + diskImage("three-volumes") + "' '" + copy + "'").c_str()), 0);
  root = std::make_unique<ServiceRoot>(copy);
  ASSERT_TRUE(root->startService());
  ListReply list = listReply();
  ASSERT_EQ(list.groups.size(), 1u);
  ASSERT_EQ(list.groups[0].volumes.size(), 3u);
  const GUID disk = list.groups[0].record.groupGuid;
  const GUID second = list.groups[0].volumes[1].volumeGuid, third = list.groups[0].volumes[2].volumeGuid;
  EXPECT_EQ(guidToString(second), kSlotUuid[1]);

  // The same disk, its second volume deleted.
  ASSERT_EQ(std::system(("cp --sparse=always '" + diskImage("three-volumes-less-one") + "' '" + copy + "'").c_str()),
            0);
  EXPECT_EQ(mount(disk, second, u"F:\\"), MOUNTER_VOLUME_VANISHED);
  EXPECT_FALSE(mounted('F'));
  EXPECT_EQ(listReply().groups.at(0).volumes.size(), 2u);
  // A rescan of the partition, then a refresh of the whole tree.
  EXPECT_EQ(request(PipeRequest::reprobe(disk, 1, 0), kReprobeRequestLength), 0u);
  EXPECT_EQ(mount(disk, second, u"F:\\"), MOUNTER_VOLUME_VANISHED);
  EXPECT_EQ(unmount(disk, second), MOUNTER_VOLUME_VANISHED);
  for (uint32_t action : {0u, 1u}) {
    const PipeRequest refresh = PipeRequest::refresh(action);
    EXPECT_TRUE(ServiceRoot::send(
        std::vector<uint8_t>(refresh.bytes().begin(), refresh.bytes().begin() + kRefreshRequestLength)));
  }
  list = listReply();
  ASSERT_EQ(list.groups.size(), 1u);
  EXPECT_EQ(list.groups[0].volumes.size(), 2u);
  EXPECT_EQ(mount(disk, second, u"F:\\"), MOUNTER_VOLUME_VANISHED);
  EXPECT_FALSE(mounted('F'));
  // A GUID never listed is no volume; the volume left is served.
  GUID never = second;
  never.Data1 ^= 1;
  EXPECT_EQ(mount(disk, never, u"F:\\"), MOUNTER_BAD_VOLUME);
  EXPECT_EQ(mount(disk, third, u"F:\\"), MOUNTER_OK);
  EXPECT_TRUE(mounted('F'));
  EXPECT_EQ(unmount(disk, third), MOUNTER_OK);
}

// The snapshot lines of `output`: those the tools and tesscli print of a snapshot.
std::vector<std::string> snapshotLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);)
    if (line.find("\txid ") != std::string::npos) lines.push_back(line);
  return lines;
}

SnapshotsReply snapshotsReply(const GUID& disk, const GUID& volume, uint32_t first) {
  const PipeRequest asked = PipeRequest::snapshots(disk, volume, first);
  std::vector<uint8_t> reply;
  EXPECT_TRUE(ServiceRoot::transact(
      std::vector<uint8_t>(asked.bytes().begin(), asked.bytes().begin() + kSnapshotsRequestLength), reply));
  auto decoded = SnapshotsReply::decode(reply);
  EXPECT_TRUE(decoded) << reply.size() << " bytes";
  return decoded.value_or(SnapshotsReply{});
}

// Drives: 0 a volume with three snapshots, 1 the same with its second snapshot's superblock copy
// damaged, 2 with a snapshot tree that loops, 3 a Mac's disk whose Data volume is locked. The
// service lists each volume's snapshots from its container, mounted or not, exactly as the tools
// list them from the image: a damaged snapshot with its reason, a tree read in part said so.
TEST_F(ApfsVolumes, SnapshotsAreListedAsTheToolsListThemMountedOrNot) {
  REQUIRE_FUSE();
  serve({"snapshots", "snap-bad-copy", "snap-tree-loop", "mac-locked-data"});
  ASSERT_TRUE(root->startService());
  const ListReply list = listReply();
  ASSERT_EQ(list.groups.size(), 4u);
  const ListReply::Group* first = groupOn(list, 0);
  ASSERT_TRUE(first);
  const GUID disk = first->record.groupGuid, volume = first->volumes.at(0).volumeGuid;

  // The request itself: the whole list at once, or from any index on.
  SnapshotsReply all = snapshotsReply(disk, volume, 0);
  EXPECT_EQ(all.status, 0u);
  EXPECT_EQ(all.total, 3u);
  EXPECT_EQ(all.flags, 0u);
  ASSERT_EQ(all.records.size(), 3u);
  const char* names[] = {"before-edits", "com.apple.TimeMachine.2024-05-01-103000.backup",
                         "com.apple.TimeMachine.2024-05-02-103000.backup"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all.records[i].name, names[i]);
    EXPECT_EQ(all.records[i].state, SnapshotRecord::READABLE);
    EXPECT_EQ(all.records[i].flags, SnapshotRecord::BY_NAME);
    EXPECT_NE(all.records[i].createTime, 0u);
    if (i) {
      EXPECT_GT(all.records[i].xid, all.records[i - 1].xid);
    }
  }
  EXPECT_GT(all.volumeXid, all.records[2].xid);
  const SnapshotsReply rest = snapshotsReply(disk, volume, 1);
  EXPECT_EQ(rest.first, 1u);
  ASSERT_EQ(rest.records.size(), 2u);
  EXPECT_EQ(rest.records[0].xid, all.records[1].xid);
  EXPECT_EQ(snapshotsReply(disk, volume, 3).records.size(), 0u);
  EXPECT_EQ(snapshotsReply(disk, volume, 4).status, uint32_t{MOUNTER_INVALID_PARAMETERS});
  GUID never = volume;
  never.Data1 ^= 1;
  EXPECT_EQ(snapshotsReply(disk, never, 0).status, uint32_t{MOUNTER_BAD_VOLUME});

  struct Case {
    std::string volume;  // tesscli's words
    std::string image;   // the container the tool reads
    int exit;
  } cases[] = {
      {"disk0 volume1", "snapshots", 0},
      {"disk1 volume1", "gen-snap-bad-copy", 0},
      {"disk2 volume1", "gen-snap-tree-loop", MOUNTER_VOLUME_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string fixture = TESSORY_APFS_FIXTURES_DIR "/" + c.image + ".img";
    const CliResult tool = runCommand({TESSORY_APFS_LS, fixture, "--snapshots"}, root->path() + "/tool.out");
    const std::vector<std::string> expected = snapshotLines(tool.out);
    // The tool fails as tesscli does; the looping tree yields nothing before its fault.
    EXPECT_EQ(tool.exit != 0, c.exit != 0) << tool.out;
    if (c.exit == 0) {
      ASSERT_EQ(expected.size(), 3u) << tool.out;
    }
    const CliResult listed = cli({"/snapshots", c.volume.substr(0, 5), c.volume.substr(6)});
    EXPECT_EQ(listed.exit, c.exit) << listed.out;
    EXPECT_EQ(snapshotLines(listed.out), expected) << listed.out;
    if (c.exit == MOUNTER_VOLUME_DAMAGED) {
      EXPECT_NE(listed.out.find("snapshot tree cannot be read whole"), std::string::npos) << listed.out;
    }
  }
  // The damaged snapshot is listed with its reason, the others as they are.
  const std::vector<std::string> damaged = snapshotLines(cli({"/snapshots", "disk1", "volume1"}).out);
  ASSERT_EQ(damaged.size(), 3u);
  EXPECT_NE(damaged[1].find("\tdamaged: "), std::string::npos) << damaged[1];
  EXPECT_NE(damaged[0].find("\treadable"), std::string::npos) << damaged[0];

  // Mounted, the same lines.
  const std::vector<std::string> unmountedLines = snapshotLines(cli({"/snapshots", "disk0", "volume1"}).out);
  ASSERT_EQ(mount(disk, volume, u"P:\\"), MOUNTER_OK);
  ASSERT_TRUE(mounted('P'));
  const CliResult whileMounted = cli({"/snapshots", "disk0", "volume1"});
  EXPECT_EQ(whileMounted.exit, 0) << whileMounted.out;
  EXPECT_EQ(snapshotLines(whileMounted.out), unmountedLines);
  EXPECT_EQ(unmount(disk, volume), MOUNTER_OK);

  // A locked volume says so; the readable volume beside it has none.
  const CliResult locked = cli({"/snapshots", "disk3", "volume1.1"});
  EXPECT_EQ(locked.exit, MOUNTER_VOLUME_LOCKED) << locked.out;
  EXPECT_EQ(locked.out, mounterErrorMessage(MOUNTER_VOLUME_LOCKED) + "\n");
  const CliResult none = cli({"/snapshots", "disk3", "volume1.0"});
  EXPECT_EQ(none.exit, 0) << none.out;
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace service_test
