// Replaying logs that a crash, another tool or damage left: transaction
// numbers only move forward across mounts that die inside their first
// commit, and a damaged log is replayed no further than e2fsck replays it,
// with the volume then refused read-write as the kernel refuses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "extfs2/CJournal.h"
#include "unixfs/CFSObject.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Endian.h"
#include "unixfs/Crc.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;

namespace {

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

// A device whose process is killed inside its Nth flush: that flush never
// happens and nothing written afterwards reaches the image.
class DyingDevice : public testhost::FileBlockDevice {
 public:
  explicit DyingDevice(const std::string& path) : FileBlockDevice(path, 0, true) {}
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override {
    return m_dead ? 0 : FileBlockDevice::Write(offset, buffer, bytes, flags);
  }
  std::uint32_t Flush(std::uint32_t flags) override {
    if (m_dead || ++m_flushes == m_dieAt) {
      m_dead = true;
      return 0;
    }
    return FileBlockDevice::Flush(flags);
  }
  // Dies inside the flush `more` flushes from now.
  void DieInFlush(long more) { m_dieAt = m_flushes + more; }
  void Die() { m_dead = true; }

 private:
  long m_flushes = 0;
  long m_dieAt = -1;
  bool m_dead = false;
};

struct Session {
  explicit Session(const std::string& path) : device(path) {
    fs = ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Session() { fs->Release(); }
  ExtFS2::CExtSuperBlock* Sb() const { return static_cast<ExtFS2::CExtFsFileSystem*>(fs)->Ext(); }
  testhost::Host host;
  DyingDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

// Writes a file in the root folder, closes it and flushes the volume (fsync).
Status PutFile(CFileSystem* fs, const std::string& name, const std::string& text) {
  CFSObject* object = nullptr;
  Status s = fs->GetRoot()->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk) {
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, text.data(), U(text));
  }
  if (object) object->Flush(true);
  return s == kOk ? fs->Flush(true) : s;
}

// A safe save: a new file flushed, put in the old one's place, flushed again.
Status Save(CFileSystem* fs, const std::string& name, const std::string& text) {
  const std::string tmp = name + ".tmp";
  if (Status s = PutFile(fs, tmp, text); s != kOk) return s;
  CDir* root = fs->GetRoot();
  root->Unlink(kEncodingUtf8, name.data(), U(name));
  if (Status s = root->Rename(kEncodingUtf8, tmp.data(), U(tmp), root, kEncodingUtf8, name.data(), U(name)); s != kOk)
    return s;
  return fs->Flush(true);
}

std::string Text(int round, int save) {
  return "round " + std::to_string(round) + " save " + std::to_string(save) + "\n" +
         std::string(static_cast<size_t>(100 + 37 * save), static_cast<char>('a' + save % 26));
}

// The regular files of the root folder and their contents, as debugfs reads them.
std::map<std::string, std::string> DebugfsFiles(const std::string& image) {
  std::map<std::string, std::string> files;
  for (const std::string& name : DebugfsNames(image, "/"))
    if (name != "lost+found") files[name] = Stdout("debugfs -R 'cat \"/" + name + "\"' '" + image + "'");
  return files;
}

// The same through the kernel's mount of the image (which replays its log);
// nothing when the kernel refuses the volume, or when this is not root.
std::optional<std::map<std::string, std::string>> KernelFiles(const std::string& image, bool* refused) {
  *refused = false;
  if (geteuid() != 0) return std::nullopt;
  const std::string point = testing::TempDir() + "ext-kernel-" + std::to_string(getpid());
  std::filesystem::create_directories(point);
  if (ShellStatus("mount -o loop '" + image + "' '" + point + "'") != 0) {
    std::filesystem::remove(point);
    *refused = true;
    return std::nullopt;
  }
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(point))
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
    }
  ShellStatus("umount '" + point + "'");
  std::filesystem::remove(point);
  return files;
}

// A new volume made by mke2fs, removed afterwards.
struct Fresh {
  explicit Fresh(const std::string& options) {
    path = testing::TempDir() + "ext-replay-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".img";
    EXPECT_EQ(ShellStatus("mke2fs -q -F " + options + " '" + path + "' 16M"), 0);
  }
  ~Fresh() {
    if (!std::getenv("EXT_TEST_KEEP")) std::filesystem::remove(path);
  }
  std::string path;
  static inline int counter = 0;
};

// Mounts that die inside their first commit, twice in a row, find nothing
// committed in the log. The transactions written after them must never take
// numbers that an earlier pass left at the same places in the log: a replay
// would go on into that pass's transactions and put old metadata over new.
TEST(ExtJournalReplay, MountsKilledInsideTheirFirstCommitNeverReuseANumber) {
  Fresh volume("-t ext4 -b 4096");
  constexpr int kSaves = 14;
  u32 lastOfFirstPass = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // The first mount leaves the file the saves replace; the second logs a
    // run of saves like the one the third pass makes.
    Session s(volume.path);
    ASSERT_EQ(s.status, kOk);
    for (int i = 0; i < (pass ? kSaves : 1); ++i) ASSERT_EQ(Save(s.fs, "app.conf", Text(1, i)), kOk);
  }
  // Every number the first pass used lies below the one its clean unmount left for the next.
  const std::string header = Shell("dumpe2fs -h '" + volume.path + "'");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(header, found, std::regex("Journal sequence: +(0x[0-9a-f]+)"))) << header;
  lastOfFirstPass = static_cast<u32>(std::stoul(found[1].str(), nullptr, 16)) - 1;
  for (int kill = 0; kill < 2; ++kill) {
    Session s(volume.path);
    ASSERT_EQ(s.status, kOk);
    s.device.DieInFlush(1);
    // Unlike any transaction of the first pass: its commit block cannot be
    // matched by one of that pass's left at the same place.
    const std::string folder = "lost-" + std::to_string(kill);
    MakeDir(s.fs->GetRoot(), folder);
    PutFile(s.fs, folder + "-file", "never committed");
  }
  EXPECT_NE(Shell("dumpe2fs -h '" + volume.path + "'").find("needs_recovery"), std::string::npos);
  // The same saves again, each flushed: the log's layout repeats the first pass's.
  {
    Session s(volume.path);
    ASSERT_EQ(s.status, kOk);
    EXPECT_TRUE(s.host.log.Contains("Begin recovering"));
    const u32 next = s.Sb()->Journal()->Sequence();
    EXPECT_GT(static_cast<i32>(next - lastOfFirstPass), 0) << next << " after " << lastOfFirstPass;
    for (int i = 0; i < kSaves / 2; ++i) ASSERT_EQ(Save(s.fs, "app.conf", Text(3, i)), kOk);
    ASSERT_EQ(PutFile(s.fs, "fresh", "fsync'd after the kills"), kOk);
    s.device.Die();
  }
  std::map<std::string, std::string> want{{"app.conf", Text(3, kSaves / 2 - 1)}, {"fresh", "fsync'd after the kills"}};
  Copy theirs(volume.path, true), kernel(volume.path, true);
  ShellStatus("e2fsck -fy '" + theirs.path + "'");
  EXPECT_EQ(DebugfsFiles(theirs.path), want) << "e2fsck's replay";
  EXPECT_EQ(FsckProblems(theirs.path), "");
  {
    Mounted ours(volume.path, true);
    ASSERT_EQ(ours.status, kOk);
    EXPECT_EQ(ours.flags, 0u);
  }
  EXPECT_EQ(DebugfsFiles(volume.path), want) << "this driver's replay";
  EXPECT_EQ(FsckProblems(volume.path), "");
  bool refused = false;
  if (auto files = KernelFiles(kernel.path, &refused)) {
    EXPECT_EQ(*files, want) << "the kernel's replay";
    EXPECT_EQ(FsckProblems(kernel.path), "");
  } else {
    EXPECT_FALSE(refused);
  }
}

// ---- damaged logs ----

constexpr u32 kBs = 4096;
// Home blocks of the three transactions debugfs logs (free in a 16 MiB volume).
constexpr u64 kHome[3] = {4000, 4001, 4002};

std::vector<u8> ReadAt(const std::string& path, u64 offset, u32 bytes) {
  std::vector<u8> data(bytes);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), bytes);
  return data;
}
void WriteAt(const std::string& path, u64 offset, const std::vector<u8>& data) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
void FlipByte(const std::string& path, u64 offset) {
  std::vector<u8> byte = ReadAt(path, offset, 1);
  byte[0] ^= 0x5A;
  WriteAt(path, offset, byte);
}

u64 Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return ~0ULL;
  return std::stoull(m[1].str(), nullptr, 0);
}

// A volume whose log debugfs wrote: three committed transactions, each
// logging one block of its own pattern; the second also revokes a block no
// transaction logs. `kind` is "ext4" (checksums v3) or "ext3" (block map, no checksums).
struct LoggedVolume {
  explicit LoggedVolume(const std::string& kind) : volume("-t " + kind + " -b 4096") {
    for (int t = 0; t < 3; ++t) {
      patterns[t].assign(kBs, static_cast<u8>(0x31 + t));
      patterns[t][100] = static_cast<u8>(t);
      const std::string file = volume.path + ".t" + std::to_string(t);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(patterns[t].data()), kBs);
      const std::string revoke = t == 1 ? " -r 3990" : "";
      // (debugfs answers 1 after a script whatever happened: the log is checked below.)
      ShellStatus("debugfs -w '" + volume.path + "' -f - <<'X'\njo" + (kind == "ext4" ? " -c" : "") + "\njw -b " +
                  std::to_string(kHome[t]) + revoke + " " + file + "\njc\nX");
      std::filesystem::remove(file);
    }
    const std::string dump = Stdout("debugfs -R logdump '" + volume.path + "'");
    for (int t = 0; t < 3; ++t) {
      const std::string seq = std::to_string(t + 1);
      descriptor[t] = Number(dump, "sequence " + seq + ", type 1 \\(descriptor block\\) at block (\\d+)");
      commit[t] = Number(dump, "sequence " + seq + ", type 2 \\(commit block\\) at block (\\d+)");
    }
    revokeBlock = Number(dump, "sequence 2, type 5 \\(revoke table\\) at block (\\d+)");
    EXPECT_NE(commit[2], ~0ULL) << dump;
  }
  // The byte offset in the image of a block of the log.
  u64 LogByte(u64 logBlock) const {
    return Number(Stdout("debugfs -R 'bmap <8> " + std::to_string(logBlock) + "' '" + volume.path + "'"), "(\\d+)") *
           kBs;
  }
  // Which transactions' blocks are home in an image.
  std::string Home(const std::string& image) const {
    std::string found;
    for (int t = 0; t < 3; ++t)
      if (ReadAt(image, kHome[t] * kBs, kBs) == patterns[t]) found += "T" + std::to_string(t + 1);
    return found.empty() ? "-" : found;
  }
  Fresh volume;
  std::vector<u8> patterns[3];
  u64 descriptor[3]{}, commit[3]{}, revokeBlock = 0;
};

// A log damaged in one way, replayed here, by e2fsck -fy and by the kernel's
// mount (as root). This driver writes home only transactions that e2fsck
// writes too, stops where the damage starts, and refuses to write a volume
// whose journal it cannot trust, saying why; the kernel refuses those too.
TEST(ExtJournalReplay, DamagedLogsReplayNoFurtherThanE2fsckAndAreRefusedReadWrite) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(const LoggedVolume&)> damage;
    const char* ours;     // transactions home after this driver's mount
    bool writable;        // whether that mount may write
    const char* e2fsck;   // transactions home after e2fsck -fy
    bool kernelMounts;
    const char* why;      // a line of this driver's log
  };
  const auto jsbPatch = [](const LoggedVolume& v, u32 offset, u32 value) {
    const u64 at = v.LogByte(0);
    std::vector<u8> sb = ReadAt(v.volume.path, at, 1024);
    StoreBe32(sb.data() + offset, value);
    StoreBe32(sb.data() + 0xFC, 0);
    StoreBe32(sb.data() + 0xFC, Crc32cBlock(sb.data()));
    WriteAt(v.volume.path, at, sb);
  };
  const Case cases[] = {
      {"sound log", "ext4", [](const LoggedVolume&) {}, "T1T2T3", true, "T1T2T3", true, "Begin recovering"},
      {"sound ext3 log", "ext3", [](const LoggedVolume&) {}, "T1T2T3", true, "T1T2T3", true, "Begin recovering"},
      {"commit checksum", "ext4", [](const LoggedVolume& v) { FlipByte(v.volume.path, v.LogByte(v.commit[1]) + 17); },
       "T1", false, "T1", false, "transaction 2 fails its commit checksum"},
      {"descriptor tail", "ext4",
       [](const LoggedVolume& v) { FlipByte(v.volume.path, v.LogByte(v.descriptor[1]) + kBs - 2); }, "-", false, "-",
       false, "transaction 2 has a descriptor or revoke block that fails"},
      {"revoke tail", "ext4", [](const LoggedVolume& v) { FlipByte(v.volume.path, v.LogByte(v.revokeBlock) + kBs - 2); },
       "-", false, "-", false, "transaction 2 has a descriptor or revoke block that fails"},
      {"logged block", "ext4",
       [](const LoggedVolume& v) { FlipByte(v.volume.path, v.LogByte(v.descriptor[1] + 1) + 500); }, "T1", false, "T1T3",
       false, "transaction 2 logs a block that fails its checksum"},
      {"sequence gap", "ext4",
       [](const LoggedVolume& v) {
         const u64 at = v.LogByte(v.descriptor[1]) + 8;
         std::vector<u8> seq(4);
         StoreBe32(seq.data(), 7);
         WriteAt(v.volume.path, at, seq);
       },
       "T1", true, "T1", true, "Begin recovering"},
      // After the last commit, a sound descriptor of the next transaction that
      // never committed, naming a block past the volume's end: not replayed, no harm.
      {"uncommitted stray descriptor", "ext4",
       [](const LoggedVolume& v) {
         std::vector<u8> block(kBs, 0);
         StoreBe32(block.data(), 0xC03B3998);
         StoreBe32(block.data() + 4, 1);
         StoreBe32(block.data() + 8, 4);
         StoreBe32(block.data() + 12, 0xFFFFFF00);
         StoreBe32(block.data() + 16, 0xA);  // the last tag, same UUID
         const std::vector<u8> jsb = ReadAt(v.volume.path, v.LogByte(0), 1024);
         const u32 seed = Crc32c(0xFFFFFFFFu, jsb.data() + 0x30, 16);
         StoreBe32(block.data() + kBs - 4, Crc32c(seed, block.data(), kBs));
         WriteAt(v.volume.path, v.LogByte(v.commit[2] + 1), block);
       },
       "T1T2T3", true, "T1T2T3", true, "Begin recovering"},
      {"journal superblock checksum", "ext4", [](const LoggedVolume& v) { FlipByte(v.volume.path, v.LogByte(0) + 0x300); },
       "-", false, "-", false, "superblock checksum"},
      // e2fsck mends the superblock and replays; the kernel refuses.
      {"log starting at block 0", "ext4", [&](const LoggedVolume& v) { jsbPatch(v, 0x14, 0); }, "-", false, "T1T2T3",
       false, "Journal area"},
      {"journal inode checksum", "ext4",
       [](const LoggedVolume& v) {
         const std::string where = Stdout("debugfs -R 'imap <8>' '" + v.volume.path + "'");
         FlipByte(v.volume.path, Number(where, "block (\\d+)") * kBs + Number(where, "offset (0x[0-9a-f]+)") + 0x7C);
       },
       "-", false, "-", false, "the journal inode 8 fails its checksum"},
      // A hole past the transactions: e2fsck and the kernel replay them
      // all, and the kernel would read the hole once the log reached it.
      {"hole in an ext3 log", "ext3",
       [](const LoggedVolume& v) { ShellStatus("debugfs -w -R 'sif <8> block[11] 0' '" + v.volume.path + "'"); }, "-",
       false, "T1T2T3", true, "is a hole in the journal inode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedVolume logged(c.kind);
    c.damage(logged);
    Copy theirs(logged.volume.path, true), kernel(logged.volume.path, true);
    ShellStatus("e2fsck -fy '" + theirs.path + "'");
    const std::string e2fsck = logged.Home(theirs.path);
    {
      Mounted ours(logged.volume.path, true);
      ASSERT_EQ(ours.status, kOk);
      EXPECT_TRUE(ours.host.log.Contains(c.why));
      const bool readOnly = static_cast<CUnixFileSystem*>(ours.fs)->IsReadOnly();
      EXPECT_EQ(readOnly, !c.writable);
      if (readOnly) {
        EXPECT_EQ(ours.flags, ExtFS2::kOutRecoverPending | ExtFS2::kOutReadOnlySupport);
        EXPECT_EQ(MakeDir(ours.fs->GetRoot(), "refused"), kErrReadOnly);
      }
    }
    const std::string home = logged.Home(logged.volume.path);
    EXPECT_EQ(home, c.ours);
    EXPECT_EQ(e2fsck, c.e2fsck);
    // Nothing this driver writes home is left out by e2fsck.
    for (const std::string t : {"T1", "T2", "T3"}) {
      if (home.find(t) != std::string::npos) {
        EXPECT_NE(e2fsck.find(t), std::string::npos) << t;
      }
    }
    bool refused = false;
    if (KernelFiles(kernel.path, &refused) || refused) {
      EXPECT_EQ(!refused, c.kernelMounts);
    }
  }
}

}  // namespace
