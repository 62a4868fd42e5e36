// The service as every local user reaches it, with a real polkitd deciding:
// an ordinary user lists volumes and snapshots freely, mounts without a password in an active local
// session and as its own, is refused everything else; without polkit nothing
// that changes anything gets through; a caller that is gone is never judged in
// its place; one user's flood does not keep others out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/Configuration.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/PipeNames.h"
#include "common/PipeRequest.h"
#include "common/Registry.h"
#include "platform/Authority.h"
#include "platform/DriveLetters.h"
#include "platform/NamedPipe.h"
#include "platform/Unicode.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "service/tests/FakeLogind.h"
#include "service/tests/PolkitHarness.h"

namespace service_test {
namespace {

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

class Authority : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FUSE();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a polkitd of its own, a user, a session";
    m_sha = sha256Of(kDemo);
    ASSERT_TRUE(user.valid()) << "useradd failed";
    ASSERT_TRUE(polkit.start()) << readText(polkit.dir() + "/polkitd.log");
    beforeStart();
    ASSERT_TRUE(root.startService());
  }
  virtual void beforeStart() {}
  void TearDown() override {
    if (m_sha.empty()) return;
    root.stopService();
    EXPECT_EQ(sha256Of(kDemo), m_sha) << "the served image changed";
  }

  CliResult run(const std::vector<std::string>& line) { return runCommand(line, root.path() + "/cli.out"); }
  CliResult cli(const std::vector<std::string>& args) {
    std::vector<std::string> line{kCli};
    line.insert(line.end(), args.begin(), args.end());
    return run(line);
  }
  CliResult cliAs(const TestUser& who, std::vector<std::string> args, bool inSession) {
    args.insert(args.begin(), kCli);
    return run(polkit.asUser(who, args, inSession));
  }
  // Sends one raw request as `who` (a client of its own, not tesscli) and
  // gives the status word of the reply as the exit status.
  int sendAs(const TestUser& who, const PipeRequest& request, uint32_t length, bool inSession) {
    const std::string requestFile = root.path() + "/request.bin";
    std::ofstream(requestFile, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(request.bytes().data()), length);
    const char* sendRaw =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.connect(sys.argv[1]); s.recv(1)\n"
        "s.send(open(sys.argv[2], 'rb').read()); r = s.recv(64)\n"
        "sys.exit(int.from_bytes(r[4:8], 'little'))\n";
    return run(polkit.asUser(who, {"/usr/bin/python3", "-c", sendRaw, platform::pipeSocketPath(kRequestPipeName),
                                   requestFile},
                             inSession))
        .exit;
  }
  // The first volume the service lists.
  std::pair<GUID, GUID> firstVolume() {
    std::vector<uint8_t> listed;
    if (!ServiceRoot::transact(ServiceRoot::listRequest(), listed)) return {};
    const auto volumes = ListReply::decode(listed);
    if (!volumes || volumes->groups.empty() || volumes->groups[0].volumes.empty()) return {};
    return {volumes->groups[0].record.groupGuid, volumes->groups[0].volumes[0].volumeGuid};
  }
  std::string letterDir(char letter) { return root.path() + "/media/tessory/" + letter; }
  bool mounted(char letter) { return platform::isMountPoint(letterDir(letter)); }

  TestUser user{"a"};
  PrivatePolkit polkit;
  ServiceRoot root{kDemo};
  std::string m_sha;
};

TEST_F(Authority, OutsideAnActiveSessionAUserListsAndIsRefusedEveryChange) {
  CliResult listed = cliAs(user, {"/list"}, false);
  EXPECT_EQ(listed.exit, 0) << listed.out;
  EXPECT_EQ(listed.out, "disk0\n\tvolume1  1.00 Gb     \"Demo\" (no role, readable)\n");
  EXPECT_EQ(cliAs(user, {"/ugm"}, false).exit, 0);  // reading the owner and mode
  CliResult snapshots = cliAs(user, {"/snapshots", "disk0", "volume1"}, false);  // a volume's snapshots
  EXPECT_EQ(snapshots.exit, 0) << snapshots.out;
  EXPECT_EQ(snapshots.out, "");

  struct Case {
    std::vector<std::string> args;
  } refused[] = {
      {{"/mount", "disk0", "volume1", "f", "/ro"}},  // auth_admin outside an active session
      {{"/mount"}},                                  // every volume
      {{"/ugm", "uid", "0"}},
  };
  for (const Case& c : refused) {
    CliResult r = cliAs(user, c.args, false);
    EXPECT_EQ(r.exit, MOUNTER_NOT_AUTHORISED) << c.args[0] << " " << r.out;
    EXPECT_EQ(r.out, "Not authorised\n") << c.args[0];
  }
  EXPECT_FALSE(mounted('F'));
  EXPECT_FALSE(mounted('D'));
  // Nothing the refusal could have changed did: the stored owner is the default.
  EXPECT_NE(cli({"/ugm"}).out.find("Default UID:  65534"), std::string::npos);

  // Root's requests need no check.
  EXPECT_EQ(cli({"/mount", "disk0", "volume1", "f", "/ro"}).exit, 0);
  EXPECT_TRUE(mounted('F'));
  // A volume root mounted is another user's: unmounting it needs the
  // administrator, so the user is refused and it stays.
  CliResult other = cliAs(user, {"/umount", "f"}, false);
  EXPECT_EQ(other.exit, MOUNTER_NOT_AUTHORISED) << other.out;
  EXPECT_TRUE(mounted('F'));
  EXPECT_EQ(cli({"/umount", "f"}).exit, 0);
}

TEST_F(Authority, InAnActiveSessionAUserMountsAsItsOwnAndIsAskedForTheAdministratorElsewhere) {
  if (!polkit.addActiveSession(user)) GTEST_SKIP() << "the machine's cgroups cannot be written";
  CliResult r = cliAs(user, {"/mount", "disk0", "volume1", "f", "/ro"}, true);
  ASSERT_EQ(r.exit, 0) << r.out;
  ASSERT_TRUE(mounted('F'));

  // The user's own: owner, group, folders 0700, files 0600.
  struct stat top {};
  ASSERT_EQ(::stat(letterDir('F').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, user.uid());
  EXPECT_EQ(top.st_gid, user.gid());
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  bool sawFile = false;
  for (const auto& entry : std::filesystem::directory_iterator(letterDir('F'))) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid()) << entry.path();
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
      sawFile = true;
    }
  }
  EXPECT_TRUE(sawFile);
  // Another user (not in a session) cannot look in; the owner can.
  TestUser other("b");
  ASSERT_TRUE(other.valid());
  EXPECT_NE(run(polkit.asUser(other, {"/bin/ls", letterDir('F')}, false)).exit, 0);
  EXPECT_EQ(run(polkit.asUser(user, {"/bin/ls", letterDir('F')}, true)).exit, 0);
  // The other user may not unmount it (not even in a session of its own: the
  // administrator is asked, and no agent answers here).
  CliResult foreign = cliAs(other, {"/umount", "f"}, false);
  EXPECT_EQ(foreign.exit, MOUNTER_NOT_AUTHORISED) << foreign.out;
  EXPECT_TRUE(mounted('F'));

  // Settings and folder mount points ask for the administrator even here.
  CliResult settings = cliAs(user, {"/ugm", "uid", "0"}, true);
  EXPECT_EQ(settings.exit, MOUNTER_NOT_AUTHORISED) << settings.out;
  const auto [disk, volume] = firstVolume();
  ASSERT_FALSE(disk == GUID{});
  const std::string folder = root.path() + "/folder";
  std::filesystem::create_directories(folder);
  // tesscli names letters only; the request a client of its own could send.
  const PipeRequest onFolder = PipeRequest::mount(disk, volume, true, platform::utf8ToUtf16(folder));
  ASSERT_EQ(cli({"/umount", "f"}).exit, 0);
  EXPECT_EQ(sendAs(user, onFolder, kMountRequestLength, true), MOUNTER_NOT_AUTHORISED);
  EXPECT_FALSE(platform::isMountPoint(folder));
  ASSERT_EQ(cliAs(user, {"/mount", "disk0", "volume1", "f", "/ro"}, true).exit, 0);

  // Its own volume it unmounts without a password.
  CliResult unmounted = cliAs(user, {"/umount", "f"}, true);
  EXPECT_EQ(unmounted.exit, 0) << unmounted.out;
  EXPECT_FALSE(mounted('F'));

  // A volume root mounts keeps the stored default owner and mode.
  ASSERT_EQ(cli({"/mount", "disk0", "volume1", "g", "/ro"}).exit, 0);
  ASSERT_EQ(::stat(letterDir('G').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, 65534u);
  EXPECT_EQ(cli({"/umount", "g"}).exit, 0);
}

TEST_F(Authority, AUserUnlocksAnEncryptedVolumeForItselfAloneAndOnlyInASession) {
  if (!polkit.addActiveSession(user)) GTEST_SKIP() << "the machine's cgroups cannot be written";
  const std::string disks = TESSORY_BINARY_DIR "/encrypted-disks", name = "gen-basic-encrypted";
  ASSERT_EQ(std::system(("bash '" TESSORY_SOURCE_DIR "/src/service/tests/make-encrypted-disks' '" + disks +
                         "' '" TESSORY_APFS_FIXTURES_DIR "' " + name)
                            .c_str()),
            0);
  const std::string encrypted = disks + "/" + name + ".img", digest = sha256Of(encrypted);
  // The same service root, serving the encrypted disk as disk1 beside the demo disk.
  root.stopService();
  ::setenv("TESSORY_DRIVES", (kDemo + ":" + encrypted).c_str(), 1);
  ASSERT_TRUE(root.startService());
  const std::string password = root.path() + "/password";
  std::ofstream(password) << "correct horse battery\n";
  ::chmod(password.c_str(), 0644);
  auto unlockAs = [&](const TestUser& who, bool inSession) {
    return run(polkit.asUser(who, {"/bin/sh", "-c", kCli + " /unlock disk1 volume1 <" + password}, inSession));
  };

  // Outside an active session: refused before anything is read or tried.
  CliResult r = unlockAs(user, false);
  EXPECT_EQ(r.exit, MOUNTER_NOT_AUTHORISED);
  EXPECT_EQ(r.out, "Not authorised\n");
  // In one: mounted for that user alone, folders 0700 and files 0600.
  r = unlockAs(user, true);
  ASSERT_EQ(r.exit, 0) << r.out;
  ASSERT_EQ(r.out.rfind("Mounted on ", 0), 0u) << r.out;
  const char letter = r.out.at(11);
  ASSERT_TRUE(mounted(letter));
  struct stat top {};
  ASSERT_EQ(::stat(letterDir(letter).c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, user.uid());
  EXPECT_EQ(top.st_gid, user.gid());
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((letterDir(letter) + "/hello.txt").c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0600u);
  // Another user cannot look in; the one who unlocked can, and root can.
  TestUser other("b");
  ASSERT_TRUE(other.valid());
  EXPECT_NE(run(polkit.asUser(other, {"/bin/cat", letterDir(letter) + "/hello.txt"}, false)).exit, 0);
  EXPECT_EQ(run(polkit.asUser(user, {"/bin/cat", letterDir(letter) + "/hello.txt"}, true)).exit, 0);
  EXPECT_FALSE(readText(letterDir(letter) + "/hello.txt").empty());
  EXPECT_EQ(cli({"/umount", std::string(1, letter)}).exit, 0);

  // A user who keeps guessing is held back after a few wrong passwords, the
  // right one included, while root is not.
  std::ofstream(password) << "a guess\n";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unlockAs(user, true).exit, MOUNTER_WRONG_PASSWORD) << i;
  std::ofstream(password) << "correct horse battery\n";
  r = unlockAs(user, true);
  EXPECT_EQ(r.exit, MOUNTER_UNLOCK_PAUSED);
  EXPECT_EQ(r.out, "Too many wrong passwords: wait half a minute before trying again\n");
  r = runCommand({"/bin/sh", "-c", kCli + " /unlock disk1 volume1 <" + password}, root.path() + "/cli.out");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(cli({"/umount", "disk1"}).exit, 0);
  EXPECT_EQ(sha256Of(encrypted), digest) << "the encrypted image changed";
}

// Settings of the service and of a volume go through the service for a
// desktop user: refused, nothing is stored; a record the service cannot take
// stores nothing either; allowed by the administrator's rule, each field is
// stored and the service acts on it.
TEST_F(Authority, SettingsAreStoredOnlyWhenPolkitAllowsThem) {
  if (!polkit.addActiveSession(user)) GTEST_SKIP() << "the machine's cgroups cannot be written";
  const auto [disk, volume] = firstVolume();
  ASSERT_FALSE(disk == GUID{});
  const std::u16string service = productSubkey(kServiceSubkey);
  const std::u16string volumeKey = service + u"\\" + guidToString(disk) + u"\\" + guidToString(volume);
  // What a reader of the registry sees, all fields in one line.
  auto stored = [&] {
    std::string seen;
    for (std::u16string_view name : {kValueReadOnly, kValueAutoMount, kValueLogging, kValueAutoUpdate}) {
      uint32_t value = 9;
      regReadDword(platform::HKEY_LOCAL_MACHINE, service, name, value);
      seen += std::to_string(value) + " ";
    }
    std::u16string text = u"-";
    regReadString(platform::HKEY_LOCAL_MACHINE, service, kValueCheckUpdatePeriod, text);
    seen += platform::utf16ToUtf8(text) + " |";
    for (std::u16string_view name : {kValueVolumeReadOnly, kValueNoAutomount, kValueMountPoint}) {
      text = u"-";
      regReadString(platform::HKEY_LOCAL_MACHINE, volumeKey, name, text);
      seen += " " + platform::utf16ToUtf8(text);
    }
    return seen;
  };
  const std::string before = stored();
  const std::string timer = root.path() + "/etc/systemd/user/ZERO\\x20Virirod.timer";

  PipeRequest ofService = PipeRequest::settings(GUID{}, GUID{});
  ofService.setSettingsFlag(SETTING_READ_ONLY, true);
  ofService.setSettingsFlag(SETTING_AUTOMOUNT, true);
  ofService.setSettingsFlag(SETTING_AUTO_UPDATE, true);
  ASSERT_TRUE(ofService.setSettingsText(u"PT24H"));
  PipeRequest ofVolume = PipeRequest::settings(disk, volume);
  ofVolume.setSettingsFlag(SETTING_READ_ONLY, true);
  ofVolume.setSettingsFlag(SETTING_AUTOMOUNT, false);
  ASSERT_TRUE(ofVolume.setSettingsText(u"H:\\"));

  // No rule: both need the administrator, whom no agent asks here.
  EXPECT_EQ(sendAs(user, ofService, kSettingsRequestLength, true), MOUNTER_NOT_AUTHORISED);
  EXPECT_EQ(sendAs(user, ofVolume, kSettingsRequestLength, true), MOUNTER_NOT_AUTHORISED);
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(std::filesystem::exists(timer));

  polkit.allow(user, "com.corvane.tessory.service-settings");
  polkit.allow(user, "com.corvane.tessory.volume-settings");
  polkit.stopPolkitd();
  ASSERT_TRUE(polkit.startPolkitd());

  // Records the service takes from no one: each changes nothing.
  auto withBytes = [](PipeRequest request, uint8_t fields, uint8_t values) {
    std::array<uint8_t, kPipeRequestSize> bytes = request.bytes();
    bytes[PipeRequest::kSettingsFieldsOffset] = fields;
    bytes[PipeRequest::kSettingsValuesOffset] = values;
    return PipeRequest::fromMessage(bytes);
  };
  PipeRequest badPeriod = PipeRequest::settings(GUID{}, GUID{});
  badPeriod.setSettingsText(u"every day");
  PipeRequest relativePoint = PipeRequest::settings(disk, volume);
  relativePoint.setSettingsText(u"media/h");
  GUID elsewhere{};
  elsewhere.Data1 = 0x1234;
  PipeRequest unknownVolume = PipeRequest::settings(disk, elsewhere);
  unknownVolume.setSettingsFlag(SETTING_READ_ONLY, true);
  struct Bad {
    const char* what;
    PipeRequest request;
    int status;
  } bad[] = {
      {"no field", withBytes(ofService, 0, 0), MOUNTER_INVALID_PARAMETERS},
      {"a field no one knows", withBytes(ofService, 0x21, 0x01), MOUNTER_INVALID_PARAMETERS},
      {"a value without its field", withBytes(ofService, SETTING_READ_ONLY, 0x03), MOUNTER_INVALID_PARAMETERS},
      {"logging of a volume", withBytes(ofVolume, SETTING_LOGGING, SETTING_LOGGING), MOUNTER_INVALID_PARAMETERS},
      {"a period that is none", badPeriod, MOUNTER_INVALID_PARAMETERS},
      {"a relative mount point", relativePoint, MOUNTER_BAD_MOUNT_POINT},
      {"a volume not there", unknownVolume, MOUNTER_BAD_VOLUME},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(sendAs(user, b.request, kSettingsRequestLength, true), b.status) << b.what;
    EXPECT_EQ(stored(), before) << b.what;
  }

  // Allowed: stored as the service and the GUI read them, and acted on.
  ASSERT_EQ(sendAs(user, ofService, kSettingsRequestLength, true), MOUNTER_OK);
  ASSERT_EQ(sendAs(user, ofVolume, kSettingsRequestLength, true), MOUNTER_OK);
  EXPECT_EQ(stored(), "1 1 9 1 PT24H | 1 0 H:\\");
  EXPECT_TRUE(std::filesystem::exists(timer)) << "the scheduled update check";
  // Mounting every volume takes the stored mount point now.
  ASSERT_EQ(cli({"/mount"}).exit, 0);
  EXPECT_TRUE(mounted('H'));
  ASSERT_EQ(cli({"/umount", "h"}).exit, 0);
  PipeRequest noAutomount = PipeRequest::settings(disk, volume);
  noAutomount.setSettingsFlag(SETTING_AUTOMOUNT, true);
  ASSERT_EQ(sendAs(user, noAutomount, kSettingsRequestLength, true), MOUNTER_OK);
  ASSERT_EQ(cli({"/mount"}).exit, 0);
  EXPECT_FALSE(mounted('H'));
  EXPECT_FALSE(mounted('D'));
  // The owner and mode, allowed too, are stored (they apply from the next mount).
  EXPECT_EQ(cliAs(user, {"/ugm", "uid", "1000", "gid", "1000", "mode", "0600"}, true).exit, 0);
  EXPECT_NE(cli({"/ugm"}).out.find("Default UID:  1000"), std::string::npos) << cli({"/ugm"}).out;
  // The scheduled check goes with its switch.
  PipeRequest noUpdates = PipeRequest::settings(GUID{}, GUID{});
  noUpdates.setSettingsFlag(SETTING_AUTO_UPDATE, false);
  ASSERT_EQ(sendAs(user, noUpdates, kSettingsRequestLength, true), MOUNTER_OK);
  EXPECT_FALSE(std::filesystem::exists(timer));
}

TEST_F(Authority, WithoutPolkitChangesAreRefusedAndListingGoesOn) {
  polkit.stopPolkitd();
  ASSERT_FALSE(PrivatePolkit::polkitOnBus());
  CliResult r = cliAs(user, {"/mount", "disk0", "volume1", "f", "/ro"}, false);
  EXPECT_EQ(r.exit, MOUNTER_AUTHORITY_UNREACHABLE) << r.out;
  EXPECT_EQ(r.out, "The authorisation service (polkit) cannot be reached\n");
  EXPECT_FALSE(mounted('F'));
  EXPECT_EQ(cliAs(user, {"/list"}, false).exit, 0);
  // Root is not held up by the missing polkit.
  EXPECT_EQ(cli({"/mount", "disk0", "volume1", "f", "/ro"}).exit, 0);
  EXPECT_EQ(cli({"/umount", "f"}).exit, 0);
  // Back again, it is asked again.
  ASSERT_TRUE(polkit.startPolkitd());
  EXPECT_EQ(cliAs(user, {"/mount", "disk0", "volume1", "f", "/ro"}, false).exit, MOUNTER_NOT_AUTHORISED);
}

TEST_F(Authority, AFloodOfOneUsersRequestsDoesNotKeepOthersOut) {
  // Several processes of the user send refused changes (mount every volume)
  // back to back, each on a connection of its own, and take the pipe again
  // the moment it is free, for as long as the others are served.
  std::vector<pid_t> flooders;
  const char* flood =
      "import socket, sys\n"
      "request = (0).to_bytes(4, 'little') + (564).to_bytes(4, 'little') + bytes(556)\n"
      "while True:\n"
      "    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
      "    try:\n"
      "        s.connect(sys.argv[1]); s.recv(1); s.send(request); s.recv(64)\n"
      "    except OSError:\n"
      "        pass\n"
      "    s.close()\n";
  const std::string pipe = platform::pipeSocketPath(kRequestPipeName);
  for (int i = 0; i < 4; ++i)
    flooders.push_back(
        spawnProgram(polkit.asUser(user, {"/usr/bin/python3", "-c", flood, pipe}, false), "/dev/null"));
  std::this_thread::sleep_for(500ms);
  TestUser other("c");
  ASSERT_TRUE(other.valid());
  // Another user's listing and root's mount and unmount each get through: a
  // client that finds the pipe busy tries again, as the GUI does.
  auto throughWithin = [&](const std::function<int()>& attempt) {
    int status = MOUNTER_CANT_CONNECT;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         status == MOUNTER_CANT_CONNECT && std::chrono::steady_clock::now() < deadline;)
      status = attempt();
    return status;
  };
  EXPECT_EQ(throughWithin([&] { return cliAs(other, {"/list"}, false).exit; }), 0);
  EXPECT_EQ(throughWithin([&] { return cli({"/mount", "disk0", "volume1", "g", "/ro"}).exit; }), 0);
  EXPECT_TRUE(mounted('G'));
  EXPECT_EQ(throughWithin([&] { return cli({"/umount", "g"}).exit; }), 0);
  for (pid_t pid : flooders) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    waitExit(pid, 10s);
  }
  EXPECT_FALSE(mounted('F'));  // none of the flood got through
}

// Automatic mounting on, and logind (of the test) on the private bus.
class AuthorityAcrossSleep : public Authority {
 protected:
  void beforeStart() override {
    ASSERT_TRUE(turnAutoMountOn());
    ASSERT_TRUE(logind.start());
  }
  FakeLogind logind;
};

// A volume a user mounted is mounted again for that user after a sleep, not
// as the service's own (which every user may read); one the service mounted
// on its own stays the service's.
TEST_F(AuthorityAcrossSleep, AUsersVolumeIsStillTheirsAfterAWakeUp) {
  if (!polkit.addActiveSession(user)) GTEST_SKIP() << "the machine's cgroups cannot be written";
  ASSERT_TRUE(waitFor([&] { return mounted('D'); })) << "not mounted at arrival";
  struct stat top {};
  ASSERT_EQ(::stat(letterDir('D').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, 65534u) << "the service's own mount";
  // The service's own volume the user may unmount; then it is theirs.
  ASSERT_EQ(cliAs(user, {"/umount", "d"}, true).exit, 0);
  ASSERT_EQ(cliAs(user, {"/mount", "disk0", "volume1", "f", "/ro"}, true).exit, 0);
  ASSERT_EQ(::stat(letterDir('F').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, user.uid());

  logind.prepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return !mounted('F'); }));
  logind.prepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return mounted('F'); }));
  ASSERT_EQ(::stat(letterDir('F').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, user.uid());
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  // Unmounted on request, it is no one's any more: the next automatic mount
  // is the service's own.
  ASSERT_EQ(cliAs(user, {"/umount", "f"}, true).exit, 0);
  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return mounted('F'); }));
  ASSERT_EQ(::stat(letterDir('F').c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, 65534u);
}

// The check itself, for callers that cannot be made to vanish on cue through
// the pipe: a reaped child, and a pid that now names a process started later.
TEST(AuthorityCheck, ACallerThatIsGoneOrWhosePidWasReusedIsNeverJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a polkitd of its own";
  PrivatePolkit polkit;
  ASSERT_TRUE(polkit.start());
  platform::AuthorityCheck check;
  check.timeout = 10s;

  platform::PipeCaller self;
  self.pid = static_cast<uint32_t>(::getpid());
  self.uid = 0;
  self.startTime = platform::processStartTime(self.pid);
  self.known = true;
  ASSERT_NE(self.startTime, 0u);
  EXPECT_EQ(platform::checkAuthorisation(self, "com.corvane.tessory.unmount-others", check),
            platform::Authorisation::Allowed);

  platform::PipeCaller reused = self;  // same pid, another process's start time
  reused.startTime = self.startTime + 1;
  EXPECT_EQ(platform::checkAuthorisation(reused, "com.corvane.tessory.mount", check),
            platform::Authorisation::CallerGone);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  platform::PipeCaller gone;
  gone.pid = static_cast<uint32_t>(child);
  gone.startTime = platform::processStartTime(gone.pid);  // read while it may still run
  gone.known = true;
  waitExit(child, 10s);
  EXPECT_EQ(platform::processStartTime(gone.pid), 0u);
  EXPECT_EQ(platform::checkAuthorisation(gone, "com.corvane.tessory.mount", check),
            platform::Authorisation::CallerGone);

  polkit.stopPolkitd();
  EXPECT_EQ(platform::checkAuthorisation(self, "com.corvane.tessory.mount", check),
            platform::Authorisation::Unreachable);
}

}  // namespace
}  // namespace service_test
