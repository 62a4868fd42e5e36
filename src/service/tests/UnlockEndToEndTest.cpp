// The real service unlocking encrypted APFS volumes (the fixtures the engine's
// tests encrypt, each on a GPT disk): the empty secret's hint, a wrong
// password, the right one through tesscli on a terminal (the files read back
// with their sha256), the recovery key, the classified refusals, the keys gone at
// unmount; no trace of any secret in the service's files at full logging,
// the mounted volume's key in no memory a core dump holds; the images never
// change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "common/tests/ServiceHarness.h"
#include "platform/DriveLetters.h"
#include "platform/SecretInput.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "service/tests/MountedTree.h"

namespace service_test {
namespace {

const std::string kDisks = TESSORY_BINARY_DIR "/encrypted-disks";
const std::string kPassword = "correct horse battery";
const std::string kRecoveryKey = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
const std::string kWrongPassword = "incorrect mule staple";
const std::u16string kHint = u"the usual phrase";
// Drive order: the basic tree encrypted (its one volume), a volume whose key
// only a security chip holds, a volume whose keybag fails its checksum, a
// volume with a password record and no personal recovery record (each
// beside an unencrypted volume, which a plain mount serves).
const std::vector<std::string> kNames = {"gen-basic-encrypted", "gen-encrypted-no-records",
                                         "gen-encrypted-keybag-checksum", "gen-encrypted-no-recovery"};

std::string disk(const std::string& name) { return kDisks + "/" + name + ".img"; }

class UnlockService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string command = "bash '" TESSORY_SOURCE_DIR "/src/service/tests/make-encrypted-disks' '" + kDisks +
                          "' '" TESSORY_APFS_FIXTURES_DIR "'";
    for (const std::string& name : kNames) command += " " + name;
    const int rc = std::system(command.c_str());
    s_made = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    for (const std::string& name : kNames) s_digests[name] = sha256Of(disk(name));
  }

  void SetUp() override {
    REQUIRE_FUSE();
    ASSERT_TRUE(s_made) << "the encrypted disks were not made in " << kDisks;
    std::string drives;
    for (const std::string& name : kNames) {
      if (!drives.empty()) drives += ':';
      drives += disk(name);
      ASSERT_EQ(s_digests[name].size(), 64u) << "no digest of " << name;
    }
    m_root = std::make_unique<ServiceRoot>(drives);
    // A copy of its own writes its log beside it, inside this test's root.
    std::filesystem::create_directories(m_root->path() + "/bin");
    m_service = m_root->path() + "/bin/corvane_service";
    std::filesystem::copy_file(kService, m_service);
    ASSERT_TRUE(m_root->startService(m_service));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ServiceRoot::transact(bytesOf(PipeRequest::logging(true), kLoggingRequestLength), reply));
    ListReply list = listed();
    ASSERT_EQ(list.groups.size(), kNames.size());
    // Slot 0 of each container is the encrypted volume; a second, readable
  // volume stands beside it in two of them.
  for (const auto& group : list.groups) {
    ASSERT_GE(group.volumes.size(), 1u);
    EXPECT_EQ(group.volumes[0].apfsSlot, 0);
  }
  }

  void TearDown() override {
    if (m_root) m_root->stopService();
    m_root.reset();
    for (const auto& [name, digest] : s_digests) EXPECT_EQ(sha256Of(disk(name)), digest) << name << " changed";
  }

  static std::vector<uint8_t> bytesOf(const PipeRequest& request, size_t length) {
    return std::vector<uint8_t>(request.bytes().begin(), request.bytes().begin() + static_cast<std::ptrdiff_t>(length));
  }

  ListReply listed() {
    std::vector<uint8_t> reply;
    EXPECT_TRUE(ServiceRoot::transact(ServiceRoot::listRequest(), reply));
    return ListReply::decode(reply).value_or(ListReply{});
  }

  // Drive `drive`'s encrypted volume (slot 0), as the list reply gives the disks (in GUID order).
  std::pair<GUID, GUID> volumeOnDrive(uint16_t drive) {
    for (const auto& group : listed().groups)
      if (group.record.diskNumber == drive) return {group.record.groupGuid, group.volumes.at(0).volumeGuid};
    ADD_FAILURE() << "no disk " << drive;
    return {};
  }

  UnlockReply unlock(uint16_t drive, const std::string& secret, UnlockSecretKind kind = UNLOCK_PASSWORD) {
    auto [group, volume] = volumeOnDrive(drive);
    PipeRequest request = PipeRequest::unlock(group, volume, kind);
    EXPECT_TRUE(request.setSecretUtf8(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    std::vector<uint8_t> reply;
    EXPECT_TRUE(ServiceRoot::transact(bytesOf(request, kUnlockRequestLength), reply));
    EXPECT_EQ(reply.size(), UnlockReply::kSize);
    return UnlockReply::decode(reply).value_or(UnlockReply{0xFFFFFFFF, u""});
  }

  bool mountedVolume(uint16_t drive, std::u16string* point = nullptr) {
    for (const auto& group : listed().groups)
      if (group.record.diskNumber == drive && group.volumes.at(0).mounted) {
        if (point) *point = group.volumes.at(0).mountPoint;
        return true;
      }
    return false;
  }

  // tesscli with `input` on its standard input (a file, not a terminal).
  CliResult cli(const std::vector<std::string>& args, const std::string& input) {
    const std::string in = m_root->path() + "/cli.in", out = m_root->path() + "/cli.out";
    std::ofstream(in) << input;
    std::string line = "'" + kCli + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    CliResult r;
    r.exit = waitExit(spawnProgram({"/bin/sh", "-c", line + " <'" + in + "'"}, out), 60s);
    r.out = readText(out);
    std::filesystem::remove(in);
    return r;
  }

  std::string letterDir(char16_t letter) { return m_root->path() + "/media/tessory/" + static_cast<char>(letter); }

  static bool s_made;
  static std::map<std::string, std::string> s_digests;
  std::unique_ptr<ServiceRoot> m_root;
  std::string m_service;
};

bool UnlockService::s_made = false;
std::map<std::string, std::string> UnlockService::s_digests;

// Every byte sequence a secret could leave behind, in the encodings it travels in.
std::vector<std::string> tracesOf(const std::string& secret) {
  std::string utf16;
  for (char c : secret) utf16 += {c, '\0'};
  return {secret, utf16};
}

// Files under `dir` holding any of `needles`.
std::vector<std::string> filesHolding(const std::string& dir, const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path() == std::filesystem::path(dir) / "bin/corvane_service") continue;
    const std::string content = readText(entry.path().string());
    for (const std::string& needle : needles)
      if (content.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(UnlockService, PasswordRetryRecoveryKeyAndTheKeysGoAtUnmount) {
  // No secret: the hint alone, nothing tried.
  UnlockReply r = unlock(0, "");
  EXPECT_EQ(r.status, MOUNTER_VOLUME_LOCKED);
  EXPECT_EQ(r.hint, kHint);
  // A plain mount of it says it is locked.
  std::vector<uint8_t> reply;
  const auto [group, volume] = volumeOnDrive(0);
  ASSERT_TRUE(ServiceRoot::transact(bytesOf(PipeRequest::mount(group, volume, true, u""), kMountRequestLength), reply));
  EXPECT_EQ(StatusReply::decode(reply).value_or(StatusReply{}).status, MOUNTER_VOLUME_LOCKED);

  // A wrong password changes nothing; the retry works.
  r = unlock(0, kWrongPassword);
  EXPECT_EQ(r.status, MOUNTER_WRONG_PASSWORD);
  EXPECT_EQ(r.hint, kHint);
  EXPECT_FALSE(mountedVolume(0));
  CliResult c = cli({"/unlock", "disk0", "volume1"}, kWrongPassword + "\n");
  EXPECT_EQ(c.exit, MOUNTER_WRONG_PASSWORD);
  EXPECT_EQ(c.out, "Wrong password\n");
  // On a terminal: the hint with the question, echo off, asked again after a wrong one.
  c = runCommand({"/usr/bin/python3", TESSORY_SOURCE_DIR "/src/service/tests/unlock-on-a-terminal", kPassword,
                  std::string(kHint.begin(), kHint.end()), kCli, "/unlock", "disk0", "volume1"},
                 m_root->path() + "/pty.out");
  EXPECT_EQ(c.exit, 0) << c.out;
  std::u16string point;
  ASSERT_TRUE(mountedVolume(0, &point));
  const std::string dir = letterDir(point.at(0));
  ASSERT_TRUE(platform::isMountPoint(dir));

  // Root unlocked it: root's alone, with the stored owner and mode at their defaults.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  const std::map<std::string, std::string> expected = expectedDigests();
  ASSERT_GT(expected.size(), 50u);
  EXPECT_EQ(differences(expected, mountedDigests(dir)), std::vector<std::string>{});

  // Mounted already: said so, nothing else done.
  EXPECT_EQ(unlock(0, kPassword).status, MOUNTER_ALREADY_UNLOCKED);
  // Unmounted, its keys are gone: no secret means locked again, for a mount
  // as for an unlock.
  c = cli({"/umount", std::string(1, static_cast<char>(point[0])) + ":"}, "");
  EXPECT_EQ(c.exit, 0) << c.out;
  EXPECT_FALSE(mountedVolume(0));
  EXPECT_EQ(unlock(0, "").status, MOUNTER_VOLUME_LOCKED);
  c = cli({"/mount", "disk0", "volume1"}, "");
  EXPECT_EQ(c.exit, MOUNTER_VOLUME_LOCKED);
  EXPECT_EQ(c.out, "The volume is encrypted: unlock it with its password\n");

  // The personal recovery key; a wrong one is a wrong secret too.
  EXPECT_EQ(unlock(0, "ABCD-EFGH-JKLM-NPQR-STUV-WXYA", UNLOCK_RECOVERY_KEY).status, MOUNTER_WRONG_PASSWORD);
  r = unlock(0, kRecoveryKey, UNLOCK_RECOVERY_KEY);
  EXPECT_EQ(r.status, MOUNTER_OK);
  ASSERT_TRUE(mountedVolume(0, &point));
  EXPECT_TRUE(std::filesystem::exists(letterDir(point.at(0)) + "/hello.txt"));

  // The secrets, right and wrong, are nowhere in the service's memory once
  // answered (each copy was wiped), nor in its files (its log at full
  // logging, its registry), while it runs and after it stops.
  std::vector<std::string> needles;
  for (const std::string& s : {kPassword, kRecoveryKey, kWrongPassword})
    for (const std::string& t : tracesOf(s)) needles.push_back(t);
  // The mounted volume's hint stands for what the scan must find: it lives
  // in the engine's heap as long as the mount.
  std::string command = "python3 '" TESSORY_SOURCE_DIR "/src/service/tests/find-in-memory' " +
                        std::to_string(m_root->pid()), none;
  static const char kHex[] = "0123456789abcdef";
  for (const std::string& needle : needles) {
    command += ' ';
    for (unsigned char byte : needle) command += {kHex[byte >> 4], kHex[byte & 15]};
    none += "0\n";
  }
  command += " 74686520757375616c20706872617365";  // "the usual phrase"
  const std::string counts = commandOutput(command);
  EXPECT_EQ(counts.substr(0, none.size()), none) << "copies of a secret in the service's memory";
  EXPECT_NE(counts.substr(none.size()), "0\n") << "the scan found not even the hint";
  EXPECT_FALSE(counts.substr(none.size()).empty());
  // The volume key of the mounted volume (its generator derives it from the
  // image's name) is in memory a core dump leaves out, both XTS halves.
  const std::string keyCounts = commandOutput(
      "python3 '" TESSORY_SOURCE_DIR "/src/service/tests/find-in-memory' --dumpable " + std::to_string(m_root->pid()) +
      " 8d4f0d068ab701dca161440fbec1a708 bf644fb4472df075e3e3fe8ee632085a 74686520757375616c20706872617365");
  EXPECT_EQ(keyCounts.substr(0, 4), "0\n0\n") << "the volume key in memory a core dump holds";
  EXPECT_NE(keyCounts.substr(4), "0\n") << "the scan of dumpable memory found not even the hint";
  EXPECT_EQ(filesHolding(m_root->path() + "/bin", needles), std::vector<std::string>{});
  EXPECT_EQ(m_root->stopService(), 0);
  EXPECT_EQ(filesHolding(m_root->path(), needles), std::vector<std::string>{});
  EXPECT_FALSE(platform::isMountPoint(letterDir(point.at(0))));
}

TEST_F(UnlockService, VolumesThatCannotBeUnlockedSayWhy) {
  const struct {
    uint16_t drive;
    std::string secret;
    UnlockSecretKind kind;
    uint32_t status;
  } cases[] = {
      {1, "", UNLOCK_PASSWORD, MOUNTER_KEY_IN_SECURITY_CHIP},
      {1, kPassword, UNLOCK_PASSWORD, MOUNTER_KEY_IN_SECURITY_CHIP},
      {2, "", UNLOCK_PASSWORD, MOUNTER_KEYBAG_DAMAGED},
      {2, kPassword, UNLOCK_PASSWORD, MOUNTER_KEYBAG_DAMAGED},
      {0, kPassword, static_cast<UnlockSecretKind>(7), MOUNTER_INVALID_PARAMETERS},
      // No recovery record: said with or without the key, and never taken for a wrong key.
      {3, "", UNLOCK_RECOVERY_KEY, MOUNTER_NO_RECOVERY_KEY},
      {3, kRecoveryKey, UNLOCK_RECOVERY_KEY, MOUNTER_NO_RECOVERY_KEY},
      {3, "", UNLOCK_PASSWORD, MOUNTER_VOLUME_LOCKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "drive " << c.drive << " kind " << int{c.kind} << " secret '" << c.secret << "'");
    EXPECT_EQ(unlock(c.drive, c.secret, c.kind).status, c.status);
    EXPECT_FALSE(mountedVolume(c.drive));
  }
  // tesscli prints the classified text, without asking for a password.
  CliResult r = cli({"/unlock", "disk1", "volume1"}, kPassword + "\n");
  EXPECT_EQ(r.exit, MOUNTER_KEY_IN_SECURITY_CHIP);
  EXPECT_EQ(r.out, mounterErrorMessage(MOUNTER_KEY_IN_SECURITY_CHIP) + "\n");
  // Asked for the recovery key of a volume that has none, it says so before it asks.
  r = cli({"/unlock", "/recovery", "disk3", "volume1"}, kRecoveryKey + "\n");
  EXPECT_EQ(r.exit, MOUNTER_NO_RECOVERY_KEY);
  EXPECT_EQ(r.out, mounterErrorMessage(MOUNTER_NO_RECOVERY_KEY) + "\n");
  // Its password still opens it.
  r = cli({"/unlock", "disk3", "volume1"}, kPassword + "\n");
  EXPECT_EQ(r.exit, MOUNTER_OK) << r.out;
  EXPECT_TRUE(mountedVolume(3));
  // An unknown volume.
  r = cli({"/unlock", "disk0", "volume9"}, kPassword + "\n");
  EXPECT_EQ(r.exit, MOUNTER_BAD_VOLUME);
}

}  // namespace
}  // namespace service_test
