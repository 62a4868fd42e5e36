/*
 * Runs the command line client against a FakeService listening on the request pipe and checks exit
 * codes, printed text and the requests that arrived. For verbs that name a disk or volume, the
 * client first asks for the list, finds the GUIDs for the typed numbers or names in it, and sends
 * those in a second request. The tests script the service through its public fields before a run
 * and read its log afterwards. That log grows for as long as the service lives, so several tests
 * compare its size before and after a run. The last test starts the built program itself.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CTessCli.h"
#include "cli/tests/FakeService.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "platform/SecretInput.h"
#include "platform/Unicode.h"
#include "platform/tests/TempRoot.h"

namespace {

using Args = std::vector<std::string>;

// Data1 holds the whole number and keeps the ids apart; the last byte holds only its low 8 bits,
// so guid(300) ends in 44. The ids used here start at 100, so none equals GUID{}, which a request
// carries when no group or volume is chosen.
GUID guid(uint32_t n) {
  GUID g;
  g.Data1 = n;
  g.Data4[7] = static_cast<uint8_t>(n);
  return g;
}

// Marked as APFS but without VOLUME_APFS_PRESENT, so the list shows a plain "volume1" with no
// slot, name or state. Tests that need those set the fields on the returned record.
VolumeRecord volume(uint16_t partition, uint64_t bytes, uint32_t id, std::u16string mountPoint = u"",
                    bool mounted = false, bool readOnly = false) {
  VolumeRecord v;
  v.partitionNumber = partition;
  v.totalBytes = bytes;
  v.volumeGuid = guid(id);
  v.mountPoint = std::move(mountPoint);
  v.mounted = mounted;
  v.readOnly = readOnly;
  v.fsKind = FS_APFS;
  return v;
}

// volumeCount is left alone because FakeService::listMessage() fills it from the size of
// `volumes`.
ListReply::Group group(uint16_t kind, uint16_t disk, uint32_t id, std::vector<VolumeRecord> volumes) {
  ListReply::Group g;
  g.record.groupKind = kind;
  g.record.diskNumber = disk;
  g.record.groupGuid = guid(id);
  g.volumes = std::move(volumes);
  return g;
}

// Gives each test a running service with four groups. Tests change `service` directly, and the
// changes last until the test ends or the service is replaced.
class TessCliTest : public ::testing::Test {
 protected:
  // Both LVM groups carry disk number 0, so "lvm1" and "lvm2" can only come from their order in
  // the list. The mount point "e:\" is in lower case for the unmount test that types "E:\". Also
  // called in the middle of a test to start over with a new service.
  void SetUp() override {
    service = std::make_unique<FakeService>();
    service->groups = {
        group(GROUP_GPT_DISK, 0, 100,
              {volume(1, 3ULL << 30, 101, u"F:\\", true, true), volume(2, 500ULL << 20, 102, u"G:\\")}),
        group(GROUP_LVM, 0, 200, {volume(1, 1ULL << 30, 201)}),
        group(GROUP_MBR_DISK, 1, 300, {volume(2, 1536ULL << 20, 302, u"e:\\", true)}),
        group(GROUP_LVM, 0, 400, {volume(7, 0, 401)}),
    };
  }

  // Clears the text first, so `out` holds the output of the latest run only. Each run gets its own
  // client with no secret source set; the tests that answer password prompts build their client
  // themselves.
  int run(const Args& args) {
    out.str("");
    CTessCli cli(kRequestPipeName, out);
    return cli.run(args);
  }

  // The one mount or unmount request the service got after its list request.
  PipeRequest lastRequest(uint32_t code) {
    auto requests = service->requests();
    // An ASSERT cannot be used in a function that returns a value, so an empty log is reported
    // here and the next line returns before back() is called on it.
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return PipeRequest();
    EXPECT_EQ(requests.back().code(), code);
    return requests.back();
  }

  // Declared before `service` so that it is destroyed after it: the service is shut down while the
  // temporary root still exists.
  TempRoot root;
  std::unique_ptr<FakeService> service;
  std::ostringstream out;
};

// Compared as a whole, tabs and line ends included, so a change to the client's usage text has to
// be made here as well.
const char kUsage[] =
    "Usage: \n"
    "\t/list - show ext tree(disk/volume)\n"
    "\t/mount [/ro - read only] [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - mount volume(s)\n"
    "\t/umount [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - unmount volume(s)\n"
    "\t/ugm [uid value] [gid value] [mode value]\n"
    "\t/unlock [/recovery - personal recovery key] [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - unlock an encrypted volume and mount it\n"
    "\t\tthe password is asked on the terminal, or read from standard input when that is not one\n"
    "\t/snapshots [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - list the snapshots of a volume: name, transaction id, creation time, state\n";

// Ends with a line break so that the expected snapshot names can be appended directly.
const char kTooOldForSnapshots[] =
    "The service is older than this tesscli: it gives no transaction ids or creation times."
    " The names follow, as the mounted volume shows them.\n";

// Sizes are in units of 2^30 bytes with two decimals: 500 << 20 bytes is 500 / 1024 = 0.488,
// printed as 0.49. The verb is matched ignoring case.
TEST_F(TessCliTest, ListPrintsGroupsAndVolumes) {
  EXPECT_EQ(run({"/LIST"}), 0);
  EXPECT_EQ(out.str(),
            "disk0\n"
            "\tvolume1  3.00 Gb F:\\  read only\n"
            "\tvolume2  0.49 Gb   \n"  // not mounted: no mount point
            "lvm1\n"
            "\tvolume1  1.00 Gb   \n"
            "disk1\n"
            "\tvolume2  1.50 Gb e:\\  \n"
            "lvm2\n"
            "\tvolume7  0.00 Gb   \n");
  EXPECT_EQ(service->codes(), (std::vector<uint32_t>{REQUEST_LIST}));
  EXPECT_EQ(service->requests()[0].length(), kListRequestLength);

  // An empty list is a success that prints nothing, whereas a status in the list reply becomes
  // both the exit code and the message.
  service->groups.clear();
  EXPECT_EQ(run({"/list"}), 0);
  EXPECT_EQ(out.str(), "");
  service->listStatus = 5;
  EXPECT_EQ(run({"/list"}), 5);
  EXPECT_EQ(out.str(), "Error in working the Dokan driver\n");
}

// A service that cannot list snapshots: /snapshots says so and lists the folders under a mounted
// volume's .snapshots, the folder its mount serves every snapshot in; a volume without snapshots
// lists none, one not mounted is refused.
TEST_F(TessCliTest, SnapshotsOfAnOlderServiceAreTheMountedVolumesSnapshotsFolder) {
  // The fake now answers {REQUEST_SNAPSHOTS, MOUNTER_NOT_IMPLEMENTED}, the reply that makes the
  // client fall back to reading folders.
  service->canListSnapshots = false;
  const std::string note = kTooOldForSnapshots;
  // A real directory used as the mount point in the records below, so the client can read its
  // .snapshots folder. The expected output has the names in sorted order, which a directory does
  // not promise by itself.
  const std::string mounted = root.path() + "/mnt";
  for (const char* name : {"com.apple.TimeMachine.2024-05-01-103000.backup", "before-edits"})
    std::filesystem::create_directories(mounted + "/.snapshots/" + name);
  VolumeRecord withSnapshots = volume(3, 1ULL << 30, 103, platform::utf8ToUtf16(mounted), true, true);
  withSnapshots.stateBits = VOLUME_STATE_HAS_SNAPSHOTS;
  VolumeRecord notMounted = volume(4, 1ULL << 30, 104);
  notMounted.stateBits = VOLUME_STATE_HAS_SNAPSHOTS;
  // An APFS container's second volume, its own record, chosen by slot or by name.
  VolumeRecord slotVolume = volume(5, 1ULL << 30, 105, platform::utf8ToUtf16(mounted), true, true);
  slotVolume.apfsSlot = 1;
  slotVolume.apfsFlags = VOLUME_APFS_PRESENT;
  slotVolume.label = u"Backups";
  slotVolume.stateBits = VOLUME_STATE_HAS_SNAPSHOTS;
  // Shares partition 5 with slotVolume and keeps slot 0, so "volume5" without a slot means this
  // one. It is not mounted, yet the expected exit is 0: having no snapshots counts before not
  // being mounted. volume4, which has the snapshot bit, is refused instead.
  VolumeRecord slotZero = volume(5, 1ULL << 30, 106);
  slotZero.apfsFlags = VOLUME_APFS_PRESENT;
  service->groups[0].volumes.push_back(withSnapshots);
  service->groups[0].volumes.push_back(notMounted);
  service->groups[0].volumes.push_back(slotZero);
  service->groups[0].volumes.push_back(slotVolume);
  // The note appears only once a volume has been found. The rows ending in MOUNTER_BAD_VOLUME
  // print the error alone, because the lookup in the list fails before the service is asked about
  // snapshots.
  struct Case {
    Args args;
    int exit;
    std::string says;
  } cases[] = {
      {{"/snapshots", "disk0", "volume3"}, 0, note + "before-edits\ncom.apple.TimeMachine.2024-05-01-103000.backup\n"},
      {{"/snapshots", "disk0", "volume1"}, 0, note},  // mounted, no snapshots
      {{"/snapshots", "disk0", "volume4"}, MOUNTER_NOT_MOUNTED, note + mounterErrorMessage(MOUNTER_NOT_MOUNTED) + "\n"},
      {{"/snapshots", "disk0", "volume9"}, MOUNTER_BAD_VOLUME, mounterErrorMessage(MOUNTER_BAD_VOLUME) + "\n"},
      {{"/snapshots", "disk0"}, MOUNTER_BAD_VOLUME, mounterErrorMessage(MOUNTER_BAD_VOLUME) + "\n"},
      {{"/snapshots", "disk0", "volume5.1"}, 0, note + "before-edits\ncom.apple.TimeMachine.2024-05-01-103000.backup\n"},
      {{"/snapshots", "backups"}, 0, note + "before-edits\ncom.apple.TimeMachine.2024-05-01-103000.backup\n"},
      {{"/snapshots", "disk0", "volume5"}, 0, note},  // slot 0: no snapshots
      {{"/snapshots", "disk0", "volume5.2"}, MOUNTER_BAD_VOLUME, mounterErrorMessage(MOUNTER_BAD_VOLUME) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run(c.args), c.exit);
    EXPECT_EQ(out.str(), c.says);
  }
}

// Local time as the tools print it, here two hours east of UTC; put back when the test ends.
class LocalTimeZone {
 public:
  // In a POSIX TZ string the sign is reversed: "UTC-2" is two hours ahead of UTC and prints as
  // +0200. The old value is copied because setenv may invalidate the pointer getenv returned. The
  // setting applies to the whole process, and tzset makes the time functions take it up.
  explicit LocalTimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) m_was = was;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalTimeZone() {
    // Being unset and being set to an empty text are different states, hence the optional.
    if (m_was)
      setenv("TZ", m_was->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_was;
};

// createTime is in nanoseconds since 1970. The default, 1714559400 seconds, is 2024-05-01 10:30:00
// UTC, which the expected lines show as 12:30 or 10:30 depending on the zone of the test.
SnapshotRecord snapshot(uint64_t xid, std::string name, uint64_t createTime = 1714559400000000000ULL) {
  SnapshotRecord s;
  s.xid = xid;
  s.name = std::move(name);
  s.createTime = createTime;
  s.flags = SnapshotRecord::BY_NAME;
  return s;
}

// /snapshots asks the service, reply after reply, for every snapshot of the volume it names,
// mounted or not, and prints each as the tools do: name, transaction id, creation time in local
// time, state with the reason of a damaged one. Texts from the pipe cannot break the lines.
TEST_F(TessCliTest, SnapshotsAreListedWithTransactionAndTimeOverSeveralReplies) {
  LocalTimeZone zone("UTC-2");
  // 150 snapshots at 64 to a reply arrive as 64, 64 and 22, so the client has to ask from 0, 64
  // and 128.
  service->perReply = 64;
  for (uint32_t i = 0; i < 150; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "com.apple.TimeMachine.%03u.backup", i);
    service->snapshotList.push_back(snapshot(100 + i, name));
  }
  // Entry 1 covers the reason after "damaged:" and the "-" printed for a creation time of 0. Entry
  // 2 has a line break and an escape character in its name, each of which must come out as "?"; a
  // line break passed through would make 151 lines.
  service->snapshotList[1].state = SnapshotRecord::DAMAGED;
  service->snapshotList[1].reason = "its superblock copy fails its checksum";
  service->snapshotList[1].createTime = 0;
  service->snapshotList[2].name = "two\nlines\x1b[2J";
  ASSERT_EQ(run({"/snapshots", "disk0", "volume2"}), 0);
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // An ASSERT, because the checks below index up to lines[149].
  ASSERT_EQ(lines.size(), 150u);
  EXPECT_EQ(lines[0], "com.apple.TimeMachine.000.backup\txid 100\t2024-05-01 12:30:00 +0200\treadable");
  EXPECT_EQ(lines[1], "com.apple.TimeMachine.001.backup\txid 101\t-\tdamaged: its superblock copy fails its checksum");
  EXPECT_EQ(lines[2], "two?lines?[2J\txid 102\t2024-05-01 12:30:00 +0200\treadable");
  EXPECT_EQ(lines[149], "com.apple.TimeMachine.149.backup\txid 249\t2024-05-01 12:30:00 +0200\treadable");
  // The list, then three replies of the volume chosen, each from where the last ended.
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 4u);
  // requests[0] is the list, so replies are counted from 1 and i - 1 gives the starting index.
  // guid(102) is a volume that is not mounted, which does not matter when the service does the
  // listing.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].code(), REQUEST_SNAPSHOTS);
    EXPECT_EQ(requests[i].length(), kSnapshotsRequestLength);
    EXPECT_EQ(requests[i].diskGuid(), guid(100));
    EXPECT_EQ(requests[i].volumeGuid(), guid(102));
    EXPECT_EQ(requests[i].snapshotsFirst(), 64 * (i - 1));
  }

  // None, and a volume the service refuses (locked).
  service->snapshotList.clear();
  // No snapshots is a success with no output; a refused volume gives its status as the exit code
  // and its message as the text.
  EXPECT_EQ(run({"/snapshots", "disk0", "volume2"}), 0);
  EXPECT_EQ(out.str(), "");
  service->snapshotsStatus = MOUNTER_VOLUME_LOCKED;
  EXPECT_EQ(run({"/snapshots", "disk0", "volume2"}), MOUNTER_VOLUME_LOCKED);
  EXPECT_EQ(out.str(), mounterErrorMessage(MOUNTER_VOLUME_LOCKED) + "\n");
}

// Replies that decode but do not continue the listing, and a listing the service could read only
// in part: each ends /snapshots with a status, never a loop or a crash.
TEST_F(TessCliTest, SnapshotRepliesThatDoNotFollowOnAreRefused) {
  // Builds a well-formed reply whose entry at index n is named "s<n>" with xid n + 1. MORE_FOLLOW
  // is set when entries remain: page(4, 0, 2, 9) has it since 2 < 4, page(4, 2, 2, 9) does not.
  auto page = [](uint32_t total, uint32_t first, uint32_t count, uint64_t xid, uint16_t flags = 0) {
    SnapshotsReply reply;
    reply.total = total;
    reply.first = first;
    reply.volumeXid = xid;
    reply.flags = flags | (first + count < total ? SnapshotsReply::MORE_FOLLOW : 0);
    for (uint32_t i = 0; i < count; ++i) reply.records.push_back(snapshot(first + i + 1, "s" + std::to_string(first + i)));
    if (flags & SnapshotsReply::INCOMPLETE) reply.treeStatus = 0xC0000010;
    return reply.encode();
  };
  // Captured by reference in the two rows about a changing volume, where it counts replies and so
  // supplies a different volumeXid.
  int calls = 0;
  // A volumeXid that differs from the previous reply's makes the client start again from index 0.
  // With a change at every reply, each attempt takes two requests, and it gives up after three
  // attempts, hence 6. With one change, the replies carry 1, 2, 2, 2: the second breaks the first
  // attempt and the next two complete it, hence 4. An empty reply with MORE_FOLLOW set would
  // repeat forever if it were not refused.
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(uint32_t)> reply;
    int exit;
    std::string ends;  // the output's last line
    int requests;      // code-17 requests sent
  } cases[] = {
      {"another first than asked", [&](uint32_t) { return page(4, 1, 3, 9); }, 18, "Transaction error", 1},
      {"no progress", [&](uint32_t first) { return page(4, first, 0, 9); }, 18, "Transaction error", 1},
      {"not a snapshots reply", [&](uint32_t) { return FakeService::statusMessage(REPLY_LIST, 0); }, 18,
       "Transaction error", 1},
      {"truncated", [&](uint32_t first) { auto b = page(4, first, 2, 9); b.pop_back(); return b; }, 18,
       "Transaction error", 1},
      {"refused before it was handled", [&](uint32_t) { return FakeService::statusMessage(17, 25); }, 25,
       mounterErrorMessage(25), 1},
      {"a volume that changes at every reply", [&](uint32_t first) { return page(4, first, 2, ++calls); }, 18,
       "The volume changed while its snapshots were listed; try again.", 6},
      {"a volume that changed once", [&](uint32_t first) { return page(4, first, 2, ++calls < 2 ? 1 : 2); }, 0,
       "s3\txid 4\t2024-05-01 10:30:00 +0000\treadable", 4},
      {"a tree read in part", [&](uint32_t first) { return page(2, first, 2, 9, SnapshotsReply::INCOMPLETE); }, 28,
       "The volume's snapshot tree cannot be read whole (status 0xc0000010): the snapshots before the fault are listed.",
       1},
  };
  LocalTimeZone zone("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share the counter; without the reset, the "changed once" row would start past its
    // change.
    calls = 0;
    service->snapshotPage = c.reply;
    const size_t before = service->requests().size();
    EXPECT_EQ(run({"/snapshots", "disk0", "volume2"}), c.exit);
    // Takes off the final line break and keeps what follows the last one left. For a single line
    // rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    std::string last = out.str();
    if (!last.empty()) last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, c.ends);
    EXPECT_EQ(service->requests().size() - before, static_cast<size_t>(c.requests) + 1);  // and the list
  }
}

// Numbers are looked up in the list and travel as GUIDs: disk1 is guid(300) and its volume2 is
// guid(302). A part that was not typed travels as GUID{} or an empty mount point.
TEST_F(TessCliTest, MountFindsGroupAndVolumeInTheList) {
  EXPECT_EQ(run({"/mount", "disk1", "volume2", "f", "/ro"}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(service->codes(), (std::vector<uint32_t>{REQUEST_LIST, REQUEST_MOUNT}));
  PipeRequest r = lastRequest(REQUEST_MOUNT);
  EXPECT_EQ(r.length(), kMountRequestLength);
  EXPECT_EQ(r.diskGuid(), guid(300));
  EXPECT_EQ(r.volumeGuid(), guid(302));
  EXPECT_TRUE(r.readOnly());
  EXPECT_EQ(r.mountPoint(), u"F:\\");

  // The n-th LVM group, all its volumes, the service chooses the mount point.
  EXPECT_EQ(run({"/mount", "lvm", "2"}), 0);
  // The second LVM group in the list is the one with id 400, although its record carries disk
  // number 0.
  r = lastRequest(REQUEST_MOUNT);
  EXPECT_EQ(r.diskGuid(), guid(400));
  EXPECT_EQ(r.volumeGuid(), GUID{});
  EXPECT_FALSE(r.readOnly());
  EXPECT_EQ(r.mountPoint(), u"");

  // No argument: every eligible volume, with no list asked first.
  size_t before = service->requests().size();
  EXPECT_EQ(run({"/mount"}), 0);
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().code(), REQUEST_MOUNT);
  EXPECT_EQ(requests.back().diskGuid(), GUID{});
  EXPECT_EQ(requests.back().volumeGuid(), GUID{});
}

// Rows with mountSent false fail inside the client, either in the parser (usage, exit 1) or in the
// lookup (10 or 11). The others show the service's status passed on as the exit code, with a
// general text for a status that has no message of its own.
TEST_F(TessCliTest, MountFailures) {
  struct Case {
    Args args;
    uint32_t serviceStatus;
    int exit;
    std::string text;
    bool mountSent;
  } cases[] = {
      {{"/mount", "disk5"}, 0, 10, "Bad group\n", false},
      {{"/mount", "lvm3"}, 0, 10, "Bad group\n", false},
      {{"/mount", "disk0", "volume9"}, 0, 11, "Bad volume\n", false},
      {{"/mount", "disk0", "volume2", "q"}, 3, 3, "Bad drive letter\n", true},
      {{"/mount", "disk0"}, 24, 24, "The volume's file system features are not supported\n", true},
      {{"/mount", "disk0"}, 19, 19, "Unknown error = 19\n", true},
      {{"/mount", "f"}, 0, 1, kUsage, false},
      {{"/mount", "/ro"}, 0, 1, kUsage, false},
      {{"/mount", "disk", "x"}, 0, 1, kUsage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    service->mountStatus = c.serviceStatus;
    size_t before = service->requests().size();
    EXPECT_EQ(run(c.args), c.exit);
    EXPECT_EQ(out.str(), c.text);
    auto requests = service->requests();
    // The size is compared as well because a usage error sends nothing: back() would then still be
    // the mount request of an earlier row.
    EXPECT_EQ(requests.size() > before && requests.back().code() == REQUEST_MOUNT, c.mountSent);
  }
}

// What /unlock was asked and answered: the secrets handed over one by one
// (none left: the source gives nothing), and the prompts shown.
struct ScriptedSecrets {
  std::vector<std::string> answers;
  std::vector<std::string> prompts;
  // The returned function holds a pointer to this object, so the object must outlive the client
  // that uses it. Prompts are recorded before the answers are checked, so a prompt that gets no
  // answer is still seen. Returning false with `error` set ends the questions.
  CTessCli::SecretSource source() {
    return [this](const std::string& prompt, int, platform::SecretText& out, std::string& error) {
      prompts.push_back(prompt);
      if (answers.empty()) {
        error = "no password was typed";
        return false;
      }
      for (char c : answers.front()) out.push(static_cast<uint8_t>(c));
      answers.erase(answers.begin());
      return true;
    };
  }
};

// The client first sends an empty secret, which the fake answers as locked together with the hint;
// only then does it prompt. So {"wrong", "right"} makes three unlock requests, not two. After
// three wrong answers it stops with 35, and the fourth answer, "right", is never asked for. A
// volume missing from the list gives no unlock request and no prompt.
TEST_F(TessCliTest, UnlockShowsTheHintRetriesAWrongPasswordAndSaysWhereItMounted) {
  struct Case {
    Args args;
    std::vector<std::string> answers;
    int exit;
    std::string out;
    std::vector<std::string> prompts;
    // With "/recovery" the first, empty request already carries kind 1, hence {1, 1} for a single
    // answer.
    std::vector<uint8_t> kinds;  // byte 40 of each unlock request
  };
  // From the second try on, "Wrong password" is put in front of the prompt; after the last try it
  // goes to the output instead.
  const std::string ask = "Hint: the cat's name\nPassword: ";
  const Case cases[] = {
      {{"/unlock", "disk1", "volume2"}, {"wrong", "right"}, 0, "Mounted on G:\\\n",
       {ask, "Wrong password\n" + ask}, {0, 0, 0}},
      {{"/unlock", "disk1", "volume2"}, {"a", "b", "c", "right"}, 35, "Wrong password\n",
       {ask, "Wrong password\n" + ask, "Wrong password\n" + ask}, {0, 0, 0, 0}},
      {{"/unlock", "/recovery", "disk", "1", "volume", "2"}, {"RK-1"}, 0, "Mounted on G:\\\n",
       {"Hint: the cat's name\nPersonal recovery key: "}, {1, 1}},
      {{"/unlock", "disk1", "volume2"}, {}, 30,
       "no password was typed\nThe volume is encrypted: unlock it with its password\n", {ask}, {0}},
      {{"/unlock", "disk1", "volume9"}, {"right"}, 11, "Bad volume\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + std::to_string(c.answers.size()) : "");
    // The reset has to come before SetUp(), whose assignment would otherwise build the new service
    // while the old one still held the pipe name. It also empties the request log, so `kinds`
    // covers this row only.
    service.reset();  // a fresh service: the volume is locked again
    SetUp();
    ScriptedSecrets secrets{c.answers, {}};
    out.str("");
    CTessCli cli(kRequestPipeName, out);
    cli.setSecretSource(secrets.source());
    EXPECT_EQ(cli.run(c.args), c.exit);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(secrets.prompts, c.prompts);
    std::vector<uint8_t> kinds;
    for (const PipeRequest& r : service->requests())
      if (r.code() == REQUEST_UNLOCK) {
        EXPECT_EQ(r.length(), kUnlockRequestLength);
        EXPECT_EQ(r.diskGuid(), guid(300));
        EXPECT_EQ(r.volumeGuid(), guid(302));
        kinds.push_back(r.secretKind());
      }
    EXPECT_EQ(kinds, c.kinds);
  }
}

// The request with the empty secret brings the refusal back, so the user is not asked for a
// password that could not help. The prepared answer "right" must remain unused, which the empty
// prompt list shows.
TEST_F(TessCliTest, UnlockRefusalsComeBeforeAnyPasswordIsAsked) {
  struct Case {
    bool canUnlock;
    uint32_t refusal;
    int exit;
    std::string out;
  };
  // The first row is the {14, 8} reply of a service without the unlock handler: exit code 8, but
  // with a text of its own instead of the usual one for that status.
  const Case cases[] = {
      {false, 0, 8, "The service cannot unlock encrypted volumes: it is older than this tesscli. Update the service.\n"},
      {true, MOUNTER_KEY_IN_SECURITY_CHIP, 36,
       "The volume's key is held by the security chip of the Mac it came from: it can only be opened on that Mac\n"},
      {true, MOUNTER_NOT_ENCRYPTED, 39, "The volume is not encrypted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    service->canUnlock = c.canUnlock;
    service->unlockRefusal = c.refusal;
    ScriptedSecrets secrets{{"right"}, {}};
    out.str("");
    CTessCli cli(kRequestPipeName, out);
    cli.setSecretSource(secrets.source());
    EXPECT_EQ(cli.run(Args{"/unlock", "disk1", "volume2"}), c.exit);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(secrets.prompts.empty());
  }
  // A mount point, a missing volume: the usage.
  for (const Args& args : {Args{"/unlock", "disk1"}, Args{"/unlock", "disk1", "volume2", "f"},
                           Args{"/unlock", "disk1", "volume2", "/ro"}}) {
    // These arguments are already refused by the parser, so the plain run() without a secret
    // source is enough.
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out.str(), kUsage);
  }
}

// A mount point is looked up in the list and gives both GUIDs, of the group and of the volume. A
// group alone leaves the volume at GUID{}, and no argument leaves both so.
TEST_F(TessCliTest, UnmountChoosesGuidsByMode) {
  struct Case {
    Args args;
    GUID group, volume;
  } cases[] = {
      {{"/umount"}, GUID{}, GUID{}},
      {{"/umount", "disk1"}, guid(300), GUID{}},
      {{"/umount", "lvm1"}, guid(200), GUID{}},
      {{"/umount", "disk0", "volume2"}, guid(100), guid(102)},
      {{"/umount", "E:\\"}, guid(300), guid(302)},  // stored as "e:\", compared ignoring case
      {{"/umount", "g"}, guid(100), guid(102)},     // not mounted, still found by its text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "all");
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(out.str(), "");
    PipeRequest r = lastRequest(REQUEST_UNMOUNT);
    EXPECT_EQ(r.length(), kUnmountRequestLength);
    EXPECT_EQ(r.diskGuid(), c.group);
    EXPECT_EQ(r.volumeGuid(), c.volume);
  }
  // A disk or drive letter not found in the list ends with 10, a volume not found with 11. The
  // last case is a refusal by the service, whose status 12 is passed on.
  EXPECT_EQ(run({"/umount", "disk7"}), 10);
  EXPECT_EQ(out.str(), "Bad group\n");
  EXPECT_EQ(run({"/umount", "disk1", "volume1"}), 11);
  EXPECT_EQ(out.str(), "Bad volume\n");
  EXPECT_EQ(run({"/umount", "k:"}), 10);
  service->unmountStatus = 12;
  EXPECT_EQ(run({"/umount", "disk1"}), 12);
  EXPECT_EQ(out.str(), "Volume is not mounted\n");
}

// A Mac's disk: one APFS container in partition 2, its volumes in slots 0,
// 1, 2 and 4 (slot 3 deleted), and a plain ext4 partition beside it.
VolumeRecord apfsVolume(uint8_t slot, uint16_t role, std::u16string name, uint32_t state, uint32_t id) {
  // Always partition 2, so volumes built here for one disk differ by slot only. The system role
  // flag is set for roles other than 0 and 0x40, the two listed as "no role" and "Data".
  VolumeRecord v = volume(2, 5ULL << 30, id);
  v.apfsSlot = slot;
  v.apfsFlags = VOLUME_APFS_PRESENT | (role == 0x40 || role == 0 ? 0 : VOLUME_APFS_SYSTEM_ROLE);
  v.apfsRole = role;
  v.label = std::move(name);
  v.stateBits = 3 | state;
  return v;
}

TEST_F(TessCliTest, ApfsVolumesAreListedAndChosenByNumberOrName) {
  VolumeRecord ext = volume(1, 1ULL << 30, 501);
  ext.fsKind = FS_EXT4;
  ext.label = u"Data";  // a label is a name too
  // Three arrangements: disk0 has a plain partition beside a container with a gap in its slots,
  // disk1 has names that differ only in case or not at all, and disk2 has a container with a
  // single volume.
  service->groups = {
      group(GROUP_GPT_DISK, 0, 500,
            {ext, apfsVolume(0, 0x1, u"Macintosh HD", VOLUME_STATE_APFS_SEALED, 510),
             apfsVolume(1, 0x40, u"Macintosh HD - Data", VOLUME_STATE_HAS_SNAPSHOTS, 511),
             apfsVolume(2, 0x3C0, u"Odd", 0, 512),
             apfsVolume(4, 0, u"Broken",
                        VOLUME_STATE_APFS_DAMAGED | uint32_t{VOLUME_DAMAGE_SUPERBLOCK} << kVolumeDamageShift, 514)}),
      group(GROUP_MBR_DISK, 1, 600,
            {apfsVolume(0, 0, u"same", VOLUME_STATE_APFS_LOCKED, 601),
             apfsVolume(1, 0, u"Same", VOLUME_STATE_APFS_LOCKED | VOLUME_STATE_APFS_KEY_IN_CHIP, 602),
             apfsVolume(2, 0, u"Same", 0, 603)}),
      group(GROUP_GPT_DISK, 2, 700, {apfsVolume(0, 0, u"Alone", 0, 701)}),
  };
  // Kept apart from the full text because the unknown-name check at the end uses it again. The
  // label of the ext4 partition is not printed, although it can be typed as a name.
  const std::string volumes0 =
      "\tvolume1  1.00 Gb   \n"
      "\tvolume2.0  5.00 Gb     \"Macintosh HD\" (System, sealed)\n"
      "\tvolume2.1  5.00 Gb     \"Macintosh HD - Data\" (Data, readable, snapshots)\n"
      "\tvolume2.2  5.00 Gb     \"Odd\" (role 0x3c0, readable)\n"
      "\tvolume2.4  5.00 Gb     \"Broken\" (no role, damaged: its superblock is missing or fails its checks)\n";
  // A container with several volumes is numbered "volume2.N"; the single one on disk2 appears as
  // "volume2", though "volume2.0" is accepted for it too.
  EXPECT_EQ(run({"/list"}), 0);
  EXPECT_EQ(out.str(), "disk0\n" + volumes0 +
                           "disk1\n"
                           "\tvolume2.0  5.00 Gb     \"same\" (no role, locked)\n"
                           "\tvolume2.1  5.00 Gb     \"Same\" (no role, locked: key in a security chip)\n"
                           "\tvolume2.2  5.00 Gb     \"Same\" (no role, readable)\n"
                           "disk2\n"
                           "\tvolume2  5.00 Gb     \"Alone\" (no role, readable)\n");

  // A name is compared as a whole: "data" finds the ext4 partition labelled "Data", not "Macintosh
  // HD - Data". Expected values are the ids handed to guid().
  struct Case {
    Args args;
    uint32_t group, volume;
  } chosen[] = {
      {{"/mount", "disk0", "volume2.1", "f"}, 500, 511},
      {{"/mount", "disk0", "volume2"}, 500, 510},  // the older form: slot 0
      {{"/mount", "disk0", "volume", "2.4"}, 500, 514},
      {{"/mount", "disk0", "Macintosh HD - Data"}, 500, 511},
      {{"/mount", "disk0", "macintosh hd - DATA"}, 500, 511},  // the case of ASCII letters aside
      {{"/mount", "disk0", "volume", "data"}, 500, 501},
      {{"/mount", "Odd"}, 500, 512},  // no disk: any disk's volume
      {{"/mount", "disk1", "same"}, 600, 601},  // exact first, though "Same" differs only in case
      {{"/mount", "disk2", "volume2.0"}, 700, 701},
      {{"/umount", "disk0", "volume2.2"}, 500, 512},
      {{"/umount", "Macintosh HD"}, 500, 510},
      {{"/unmount", "disk1", "volume2.2"}, 600, 603},
  };
  for (const Case& c : chosen) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(out.str(), "");
    PipeRequest r = lastRequest(c.args[0] == "/mount" ? REQUEST_MOUNT : REQUEST_UNMOUNT);
    EXPECT_EQ(r.diskGuid(), guid(c.group));
    EXPECT_EQ(r.volumeGuid(), guid(c.volume));
  }

  // "SAME" fits all three volumes of disk1 when case is ignored and none exactly, so it is
  // ambiguous. "Same" fits two exactly, so preferring the exact spelling does not settle it. Slot
  // 3 is absent from the list and must not fall back to a neighbour.
  struct Refusal {
    Args args;
    std::string out;
  } refused[] = {
      {{"/mount", "disk0", "Nothing"}, "No volume of disk0 is named \"Nothing\". The volumes are:\n" +
                                           std::string("\tdisk0 volume1  1.00 Gb   \n") +
                                           "\tdisk0 volume2.0  5.00 Gb     \"Macintosh HD\" (System, sealed)\n"},
      {{"/mount", "disk1", "SAME"}, "More than one volume is named \"SAME\": give its number instead."},
      {{"/umount", "Same"}, "More than one volume is named \"Same\": give its number instead."},
      {{"/mount", "disk0", "volume2.3"}, "Bad volume\n"},  // the deleted slot
      {{"/mount", "disk2", "volume2.1"}, "Bad volume\n"},
  };
  for (const Refusal& c : refused) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const size_t before = service->requests().size();
    EXPECT_EQ(run(c.args), 11);
    // `out` in a row is only the beginning of the expected text. The next check covers the end:
    // "Bad volume" and its line break are 11 characters.
    EXPECT_EQ(out.str().substr(0, c.out.size()), c.out);
    EXPECT_EQ(out.str().substr(out.str().size() - 11), "Bad volume\n");
    EXPECT_EQ(service->requests().size(), before + 1) << "only the list is asked for";
  }
  // An unknown name lists every volume of the disk, and only those.
  run({"/mount", "disk0", "Nothing"});
  // Looks for the last volume of disk0 with its disk prefix, which shows that the listing runs to
  // the end; the next line shows that it stops at that disk.
  EXPECT_NE(out.str().find("\tdisk0 " + volumes0.substr(volumes0.find("volume2.4"))), std::string::npos);
  EXPECT_EQ(out.str().find("disk1"), std::string::npos);
}

// Values not typed are sent as -1, and the fake leaves those unchanged, so the second read shows
// the new mode beside the old uid and gid. The mode is printed in octal. The fake answers a set
// with -1 three times, and the client prints none of it.
TEST_F(TessCliTest, UgmReadsAndSets) {
  EXPECT_EQ(run({"/ugm"}), 0);
  EXPECT_EQ(out.str(), "Default UID:  1000\nDefault GID:  100\nDefault Mode: 644\n");
  EXPECT_EQ(run({"/ugm", "mode", "755"}), 0);
  EXPECT_EQ(out.str(), "");
  PipeRequest r = lastRequest(REQUEST_UGM);
  EXPECT_EQ(r.length(), kUgmRequestLength);
  EXPECT_EQ(r.uid(), -1);
  EXPECT_EQ(r.gid(), -1);
  EXPECT_EQ(r.mode(), 0755);
  EXPECT_EQ(run({"/ugm"}), 0);
  EXPECT_EQ(out.str(), "Default UID:  1000\nDefault GID:  100\nDefault Mode: 755\n");
  EXPECT_EQ(run({"/ugm", "mode"}), 1);
  EXPECT_EQ(out.str(), kUsage);
}

// A missing or unknown verb, or one without its slash, gives the usage and exit code 1. /fsck and
// /mkfs are accepted with exit code 0 and do nothing. None of these runs may reach the service,
// which the empty log shows at the end.
TEST_F(TessCliTest, VerbsWithoutWork) {
  for (const Args& args : {Args{}, Args{"/format"}, Args{"list"}}) {
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out.str(), kUsage);
  }
  EXPECT_EQ(run({"/fsck", "disk0", "whatever"}), 0);
  EXPECT_EQ(run({"/MKFS"}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(service->requests().empty());
}

// A reply must be of the kind that belongs to the request and long enough for it; otherwise the
// result is 18, whatever status the bytes hold. In the /umount row a status of 8 under a foreign
// kind does not count as "not implemented".
TEST_F(TessCliTest, RepliesOfTheWrongShapeAreTransactionErrors) {
  struct Case {
    Args args;
    std::vector<uint8_t> reply;
  } cases[] = {
      {{"/list"}, FakeService::statusMessage(REPLY_MOUNT, 0)},
      {{"/list"}, {0, 0, 0, 0}},  // too short for a status
      {{"/list"}, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},  // counts a group it does not hold
      {{"/mount"}, FakeService::statusMessage(REPLY_UNMOUNT, 0)},
      {{"/umount"}, FakeService::statusMessage(4, 8)},
      {{"/ugm"}, FakeService::statusMessage(REPLY_UGM, 0)},  // a ugm reply needs 20 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The bytes replace all later replies, the list included, so the verbs run without arguments;
    // /mount then sends its request without asking for the list first.
    service->setRawReply(c.reply);
    EXPECT_EQ(run(c.args), 18);
    EXPECT_EQ(out.str(), "Transaction error\n");
  }
  // A service without the handler answers {code, 8}.
  service->setRawReply(FakeService::statusMessage(REPLY_MOUNT, 8));
  EXPECT_EQ(run({"/mount"}), 8);
  EXPECT_EQ(out.str(), "Wanted functional is not implemented\n");
}

// Not a fixture test, because the first half needs the pipe to have no service behind it. The same
// client is used for both halves, so a failed connection must not spoil the next run.
TEST(TessCliPipe, NoServiceAndNoReply) {
  TempRoot root;
  std::ostringstream out;
  CTessCli cli(kRequestPipeName, out);
  EXPECT_EQ(cli.run(Args{"/list"}), 14);
  EXPECT_EQ(out.str(), "Can not connect to a service\n");
  {
    // The silent service reads the request and writes nothing, so the client waits until the idle
    // time closes the connection. 200 ms keeps that short, against a default of 10 seconds.
    FakeService service(std::chrono::milliseconds(200));
    service.setSilent(true);  // the connection closes without a reply
    out.str("");
    EXPECT_EQ(cli.run(Args{"/umount"}), 16);
    EXPECT_EQ(out.str(), "Service does not response\n");
  }
}

// A shell sees only the low 8 bits of an exit code: 256 would arrive as 0, a success, and
// 0xA0001001 as 1, the code used for usage errors. Values above 255 therefore become 255.
TEST(TessCliExitCode, StatusesTheShellCannotCarryStayFailures) {
  EXPECT_EQ(CTessCli::exitCode(0), 0);
  EXPECT_EQ(CTessCli::exitCode(14), 14);
  EXPECT_EQ(CTessCli::exitCode(255), 255);
  EXPECT_EQ(CTessCli::exitCode(256), 255);
  EXPECT_EQ(CTessCli::exitCode(0xA0001001), 255);
}

// The program itself: standard output and exit code.
TEST_F(TessCliTest, ProgramPrintsToStandardOutputAndExitsWithTheStatus) {
  // The program is a separate process, so TESSORY_ROOT has to give it this test's root to reach
  // the fake service. Standard error is merged into the output and compared with it. Returns the
  // exit code, or -1 when the shell could not be started or did not exit normally.
  auto runProgram = [&](const std::string& args, std::string& output) {
    std::string command = "TESSORY_ROOT='" + root.path() + "' " TESSORY_BINARY_DIR "/bin/tesscli " + args + " 2>&1";
    output.clear();
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    // Called after the output has been read to its end. pclose returns a wait status, not the exit
    // code, so the code has to be taken out with the macros.
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  EXPECT_EQ(runProgram("/list", output), 0);
  EXPECT_EQ(output.substr(0, 6), "disk0\n");
  EXPECT_EQ(runProgram("/mount disk3", output), 10);
  EXPECT_EQ(output, "Bad group\n");
  // The text carries the full status while the exit code is capped at 255.
  service->mountStatus = 256;
  EXPECT_EQ(runProgram("/mount", output), 255);
  EXPECT_EQ(output, "Unknown error = 256\n");
  EXPECT_EQ(runProgram("", output), 1);
  EXPECT_EQ(output, kUsage);
  // Destroying the fake shuts its server down and joins its thread, so nothing answers on the pipe
  // when the program starts next.
  service.reset();
  EXPECT_EQ(runProgram("/ugm", output), 14);
  EXPECT_EQ(output, "Can not connect to a service\n");
}

}  // namespace
