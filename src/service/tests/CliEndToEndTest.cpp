// tesscli against the real service serving the GPT demo disk: list, mount
// read-only, read through the mount, unmount, default owner and mode, the
// status texts, and the bad requests a client can send; the image never changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"

namespace service_test {
namespace {

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

// Each test gets a service root and a running service of its own, so mounts and stored defaults do
// not carry over between tests. Within one test they do carry over, and the order of the steps
// matters.
class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FUSE();
    // Hashed before the service starts, so the comparison in TearDown covers whatever the service
    // does from its first moment. A SHA-256 in hex is 64 digits, so a digest of another length
    // means the image could not be hashed.
    m_sha = sha256Of(kDemo);
    ASSERT_EQ(m_sha.size(), 64u);
    ASSERT_TRUE(root.startService());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed. An empty hash means SetUp left
    // before the service was started, and there is nothing to stop or compare.
    if (m_sha.empty()) return;
    // The stop comes before the hash, so that a write made while unmounting would still be caught.
    // Two tests have already stopped the service themselves, so this can be a second call.
    root.stopService();
    EXPECT_EQ(sha256Of(kDemo), m_sha) << "the served image changed";
  }

  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return runCommand(args, root.path() + "/cli.out");
  }

  // The letter goes into the path as given and Linux paths are case sensitive: pass capitals here,
  // even where the command line was given "f".
  std::string letterDir(char letter) { return root.path() + "/media/tessory/" + letter; }
  bool mounted(char letter) { return platform::isMountPoint(letterDir(letter)); }

  // A failed exchange is recorded but does not end the test, and the caller then gets an empty
  // list. Check the sizes before indexing, or use at(), which throws instead of reading past the
  // end.
  ListReply list() {
    std::vector<uint8_t> reply;
    EXPECT_TRUE(ServiceRoot::transact(ServiceRoot::listRequest(), reply));
    auto decoded = ListReply::decode(reply);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(ListReply{});
  }

  // Sends only the first `length` bytes of the request's fixed buffer. The replies compared below
  // are two little-endian 32-bit words, the request's code and then a status: {6, 0, 0, 0, 11, 0,
  // 0, 0} is code 6 with status 11.
  std::vector<uint8_t> raw(const PipeRequest& request, size_t length) {
    std::vector<uint8_t> message(request.bytes().begin(), request.bytes().begin() + length);
    std::vector<uint8_t> reply;
    EXPECT_TRUE(ServiceRoot::transact(message, reply));
    return reply;
  }

  ServiceRoot root{kDemo};
  std::string m_sha;
};

// Compared with the whole output, so any change to the usage text of tesscli, tabs and line ends
// included, has to be made here too.
const char kUsage[] =
    "Usage: \n\t/list - show ext tree(disk/volume)\n"
    "\t/mount [/ro - read only] [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - mount volume(s)\n"
    "\t/umount [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - unmount volume(s)\n\t/ugm [uid value] [gid value] [mode value]\n"
    "\t/unlock [/recovery - personal recovery key] [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - unlock an encrypted volume and mount it\n"
    "\t\tthe password is asked on the terminal, or read from standard input when that is not one\n"
    "\t/snapshots [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - list the snapshots of a volume: name, transaction id, creation time, state\n";

TEST_F(CliEndToEnd, ListMountReadUnmountAndDefaults) {
  CliResult r = cli({"/list"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "disk0\n\tvolume1  1.00 Gb     \"Demo\" (no role, readable)\n");

  r = cli({"/mount", "disk0", "volume1", "f", "/ro"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(mounted('F'));
  r = cli({"/list"});
  EXPECT_EQ(r.out, "disk0\n\tvolume1  1.00 Gb F:\\  read only  \"Demo\" (no role, readable)\n");

  // Listed and read through the mount.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(letterDir('F')))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no particular order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "README.txt", "notes-link"}));
  EXPECT_EQ(readText(letterDir('F') + "/README.txt").rfind("This volume was written", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(letterDir('F') + "/Documents/report.bin"), 40000u);
  // Read-only all the way down.
  FILE* w = std::fopen((letterDir('F') + "/new.txt").c_str(), "w");
  EXPECT_EQ(w, nullptr);
  if (w) std::fclose(w);

  r = cli({"/umount", "F:"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(mounted('F'));
  // The letter still leads to the volume after the unmount, so the answer is 12, not mounted. A
  // letter that no volume has had, such as "k:" in the next test, gets 10.
  r = cli({"/umount", "f:\\"});
  EXPECT_EQ(r.exit, 12);
  EXPECT_EQ(r.out, "Volume is not mounted\n");

  r = cli({"/ugm", "mode", "755"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  r = cli({"/ugm"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "Default UID:  65534\nDefault GID:  65534\nDefault Mode: 755\n");

  // Everything eligible, at its stored point.
  r = cli({"/mount"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(mounted('F'));
  r = cli({"/list"});
  // The bare /mount named neither a letter nor /ro, yet the volume is back on F, where it was
  // mounted earlier, and is listed as read only.
  EXPECT_EQ(r.out, "disk0\n\tvolume1  1.00 Gb F:\\  read only  \"Demo\" (no role, readable)\n");
  r = cli({"/umount"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_FALSE(mounted('F'));
}

TEST_F(CliEndToEnd, StatusTextsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // None of these may leave the volume mounted, and they must run before the mount below: "/umount
  // disk0 volume1" expects 12, which holds only while nothing is mounted.
  const Case cases[] = {
      {{"/mount", "disk7"}, 10, "Bad group\n"},
      {{"/mount", "disk0", "volume9"}, 11, "Bad volume\n"},
      {{"/umount", "disk0", "volume9"}, 11, "Bad volume\n"},
      {{"/umount", "k:"}, 10, "Bad group\n"},
      {{"/umount", "disk0", "volume1"}, 12, "Volume is not mounted\n"},
      {{"/mount", "f"}, 1, kUsage},
      {{"/mount", "/ro"}, 1, kUsage},
      {{"/unknown"}, 1, kUsage},
      {{}, 1, kUsage},
      {{"/fsck", "disk0"}, 0, ""},
      {{"/mkfs"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The case without arguments has no args[0] to name it by, hence the "(none)".
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CliResult r = cli(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
  }
  // The letter is taken: the next mount there is refused.
  ASSERT_EQ(cli({"/mount", "disk0", "volume1", "g"}).exit, 0);
  EXPECT_TRUE(mounted('G'));
  // The same volume is asked for at another letter while it is still on G. One volume is not
  // mounted twice, so the result is 2 even though h is free.
  CliResult again = cli({"/mount", "disk0", "volume1", "h"});
  EXPECT_EQ(again.exit, 2);
  EXPECT_EQ(again.out, "Mount error\n");

  EXPECT_EQ(root.stopService(), 0);
  EXPECT_FALSE(mounted('G'));
  // With no service to answer, tesscli itself reports 14.
  CliResult gone = cli({"/list"});
  EXPECT_EQ(gone.exit, 14);
  EXPECT_EQ(gone.out, "Can not connect to a service\n");
}

TEST_F(CliEndToEnd, BadRequestsAreAnsweredAndLeaveTheServiceServing) {
  ListReply listed = list();
  ASSERT_EQ(listed.groups.size(), 1u);
  ASSERT_EQ(listed.groups[0].volumes.size(), 1u);
  GUID disk = listed.groups[0].record.groupGuid, volume = listed.groups[0].volumes[0].volumeGuid;

  // Re-probe of an unknown disk with drive 0xFFFFFFFF: nothing to attach, {6, 0}.
  EXPECT_EQ(raw(PipeRequest::reprobe(GUID{1}, 1, 0xFFFFFFFF), kReprobeRequestLength),
            (std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}));
  // Re-probe of the known volume, and of a partition it does not have.
  EXPECT_EQ(raw(PipeRequest::reprobe(disk, 1, 0), kReprobeRequestLength), (std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}));
  // The disk is known here, so the lookup gets as far as the partition and the status is 11, where
  // the unknown disk above gave 0.
  EXPECT_EQ(raw(PipeRequest::reprobe(disk, 5, 0), kReprobeRequestLength), (std::vector<uint8_t>{6, 0, 0, 0, 11, 0, 0, 0}));

  // A mount point of 260 units without a NUL, and one that climbs out with "..".
  PipeRequest noNul = PipeRequest::mount(disk, volume, true, u"");
  // Each write fills two UTF-16 units with "A", so i steps by 2 and the byte offset is 2 * i. With
  // 260 units the last write is at i = 258, bytes 516 to 519, which leaves no room for a NUL.
  for (size_t i = 0; i < kMountPointUnits; i += 2) noNul.setU32At(PipeRequest::kMountPointOffset + 2 * i, 0x00410041);
  std::vector<uint8_t> reply = raw(noNul, kMountRequestLength);
  EXPECT_EQ(reply, (std::vector<uint8_t>{1, 0, 0, 0, 7, 0, 0, 0}));
  for (const std::u16string& point : std::vector<std::u16string>{u"F:\\..\\..\\etc", u"/tmp/../etc"}) {
    reply = raw(PipeRequest::mount(disk, volume, true, point), kMountRequestLength);
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 0, 0, 0, 7, 0, 0, 0}));
  }
  // Unknown group and volume.
  EXPECT_EQ(raw(PipeRequest::mount(GUID{7}, volume, true, u"F:\\"), kMountRequestLength),
            (std::vector<uint8_t>{1, 0, 0, 0, 10, 0, 0, 0}));
  EXPECT_EQ(raw(PipeRequest::unmount(disk, GUID{7}), kUnmountRequestLength),
            (std::vector<uint8_t>{2, 0, 0, 0, 11, 0, 0, 0}));
  // Codes 10 and 12 get no reply; the tree is rebuilt and everything mounted.
  // (Sent with the tests' patient wait for the instance, not a real client's 100 ms.)
  auto send = [](const PipeRequest& request, size_t length) {
    return ServiceRoot::send(std::vector<uint8_t>(request.bytes().begin(), request.bytes().begin() + length));
  };
  EXPECT_TRUE(send(PipeRequest::refresh(0), kRefreshRequestLength));
  // With no reply to look at, the effect is read from the next listing: refresh(0) leaves no
  // groups, refresh(1) brings the disk back, and only then has mountAll something to mount.
  EXPECT_EQ(list().groups.size(), 0u);
  EXPECT_TRUE(send(PipeRequest::refresh(1), kRefreshRequestLength));
  EXPECT_EQ(list().groups.size(), 1u);
  EXPECT_TRUE(send(PipeRequest::mountAll(), kMountAllRequestLength));
  EXPECT_TRUE(list().groups.at(0).volumes.at(0).mounted);
  EXPECT_TRUE(ServiceRoot::served());
}

TEST_F(CliEndToEnd, StopWithFilesOpenInsideAMountIsBoundedAndLeavesNoMount) {
  // Listening starts before the stop, so that notification 8, awaited below, cannot be missed.
  NotificationListener gui;
  ASSERT_TRUE(gui.ok());
  ASSERT_EQ(cli({"/mount", "disk0", "volume1", "f", "/ro"}).exit, 0);
  std::FILE* open1 = std::fopen((letterDir('F') + "/README.txt").c_str(), "r");
  std::FILE* open2 = std::fopen((letterDir('F') + "/Documents/report.bin").c_str(), "r");
  ASSERT_TRUE(open1 && open2);
  char buf[16];
  // Only open2 is read before the stop. open1 stays unread so that its first fread below has to go
  // to the mount and cannot be served from the stdio buffer.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, open2), sizeof buf);

  auto start = std::chrono::steady_clock::now();
  // Hang guards: the stop must not wait for the files' last close.
  EXPECT_EQ(root.stopService(120s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  EXPECT_TRUE(gui.waitFor(8));
  EXPECT_FALSE(mounted('F'));
  // The open files now fail instead of hanging.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, open1), 0u);
  std::fclose(open1);
  std::fclose(open2);
}

TEST_F(CliEndToEnd, AKilledServiceLeavesADeadMountThatTheNextOneDetaches) {
  ASSERT_EQ(cli({"/mount", "disk0", "volume1", "f", "/ro"}).exit, 0);
  ASSERT_TRUE(mounted('F'));
  root.killService();
  struct stat st {};
  EXPECT_NE(::stat(letterDir('F').c_str(), &st), 0);
  // A FUSE mount whose server process has died stays in the mount table, and access to it fails
  // with ENOTCONN. So mounted() is still true on the next line although stat fails.
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_TRUE(mounted('F'));

  ASSERT_TRUE(root.startService());
  // Checked without waiting: the dead mount has to be gone by the time startService returns.
  EXPECT_FALSE(mounted('F'));
  CliResult r = cli({"/mount", "disk0", "volume1", "f", "/ro"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  // Reading a file proves that the new mount is served, which mounted() alone would not, being
  // true of a dead mount as well.
  EXPECT_EQ(readText(letterDir('F') + "/README.txt").rfind("This volume was written", 0), 0u);
}

}  // namespace
}  // namespace service_test
