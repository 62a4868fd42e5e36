// Metadata through the journal: a run of changes is cut at every device
// write in turn (every later write is lost, as in a crash), and the image
// left behind must replay, in e2fsck and in this driver, into a volume
// e2fsck -fn finds clean that holds everything flushed before the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "testhost/ImageDevice.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;

namespace {

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

// A device over an image that loses every write after the first `limit`.
class TornDevice : public testhost::ImageDevice {
 public:
  TornDevice(const std::string& path, long limit) : ImageDevice(path), m_limit(limit) {}
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override {
    if (m_limit >= 0 && m_writes >= m_limit) {
      ++m_writes;
      return 0;
    }
    ++m_writes;
    return m_inner.Write(offset, buffer, bytes, flags);
  }
  long Writes() const { return m_writes; }
  // The process is killed now: what it wrote stays, nothing more arrives.
  void Stop() { m_limit = m_writes; }

 private:
  long m_limit;
  long m_writes = 0;
};

Status WriteFile(CDir* dir, const std::string& name, u32 bytes, u8 seed) {
  CFSObject* object = nullptr;
  Status s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk && bytes) {
    std::vector<u8> data(bytes);
    for (u32 i = 0; i < bytes; ++i) data[i] = static_cast<u8>(i * 13 + seed);
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, data.data(), bytes);
  }
  if (object) object->Flush(true);
  return s;
}

// Folders grown over several blocks, files with data, a safe save (write a
// temporary file, flush, put it in the original's place), renames across
// folders, unlinks and a large file freed again. Answers the device's write
// count when the save's flush returned.
long Workload(CFileSystem* fs, TornDevice& device) {
  CDir* root = fs->GetRoot();
  MakeDir(root, "docs");
  WriteFile(root, "app.conf", 300, 1);
  fs->Flush(true);
  {
    testhost::OpenedPath docs(fs, "docs", true);
    if (!docs.object) return device.Writes();
    for (int i = 0; i < 24; ++i) WriteFile(docs.Dir(), "note-with-a-long-name-" + std::to_string(i), 700, 2);
    MakeDir(docs.Dir(), "sub");
    WriteFile(root, "big", 300000, 3);
  }
  WriteFile(root, "app.conf.tmp", 500, 4);
  fs->Flush(true);
  const std::string tmp = "app.conf.tmp", conf = "app.conf";
  root->Unlink(kEncodingUtf8, conf.data(), U(conf));
  root->Rename(kEncodingUtf8, tmp.data(), U(tmp), root, kEncodingUtf8, conf.data(), U(conf));
  fs->Flush(true);
  const long saved = device.Writes();
  {
    testhost::OpenedPath docs(fs, "docs", true);
    testhost::OpenedPath sub(fs, "docs/sub", true);
    if (!docs.object || !sub.object) return saved;
    for (int i = 0; i < 24; i += 3) {
      const std::string name = "note-with-a-long-name-" + std::to_string(i);
      docs.Dir()->Rename(kEncodingUtf8, name.data(), U(name), sub.Dir(), kEncodingUtf8, name.data(), U(name));
    }
    for (int i = 1; i < 24; i += 3) {
      const std::string name = "note-with-a-long-name-" + std::to_string(i);
      docs.Dir()->Unlink(kEncodingUtf8, name.data(), U(name));
    }
  }
  const std::string big = "big";
  root->Unlink(kEncodingUtf8, big.data(), U(big));
  WriteFile(root, "after", 9000, 5);
  return saved;
}

// The driver on a test device; its Init status comes back in `status`.
CFileSystem* MountOn(api::IDeviceRWBlock* device, testhost::Host& host, Status* status) {
  CFileSystem* fs = ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {device};
  u32 flags = 0;
  *status = fs->Init(devices, 1, 0, &flags);
  return fs;
}

// Runs the workload with the first `limit` writes kept (−1: all).
long RunCut(const std::string& image, long limit, long* saved) {
  TornDevice device(image, limit);
  testhost::Host host;
  Status status = kOk;
  CFileSystem* fs = MountOn(&device, host, &status);
  if (status == kOk) *saved = Workload(fs, device);
  fs->Release();
  return device.Writes();
}

// A disk with a volatile write cache: writes wait in the cache (and are read
// from there) until a flush takes them to the image; a power cut loses them.
class CachedDevice : public testhost::ImageDevice {
 public:
  explicit CachedDevice(const std::string& path) : ImageDevice(path) {}
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    if (std::uint32_t s = m_inner.Read(offset, buffer, bytes, flags); s != 0) return s;
    for (const auto& [at, data] : m_cache) {
      const std::uint64_t from = std::max(at, *offset), to = std::min(at + data.size(), *offset + bytes);
      if (from < to) std::memcpy(static_cast<u8*>(buffer) + (from - *offset), data.data() + (from - at), to - from);
    }
    return 0;
  }
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t) override {
    if (!m_powered) return 0;
    const auto* p = static_cast<const u8*>(buffer);
    m_cache.emplace_back(*offset, std::vector<u8>(p, p + bytes));
    return 0;
  }
  std::uint32_t Flush(std::uint32_t flags) override {
    if (!m_powered) return 0;
    ++m_flushes;
    for (const auto& [at, data] : m_cache) {
      std::uint64_t where = at;
      if (std::uint32_t s = m_inner.Write(&where, data.data(), static_cast<std::uint32_t>(data.size()), 0); s != 0)
        return s;
    }
    m_cache.clear();
    return m_inner.Flush(flags);
  }
  // The power goes: what waits in the cache is lost, and nothing is written any more.
  void Cut() {
    m_cache.clear();
    m_powered = false;
  }
  long Flushes() const { return m_flushes; }
  bool Powered() const { return m_powered; }

 private:
  std::vector<std::pair<std::uint64_t, std::vector<u8>>> m_cache;
  bool m_powered = true;
  long m_flushes = 0;
};

std::string Pattern(u32 bytes, char seed) {
  std::string text(bytes, ' ');
  for (u32 i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

Status PutFile(CDir* dir, const std::string& name, const std::string& text) {
  CFSObject* object = nullptr;
  Status s = dir->OpenFile(kEncodingUtf8, name.data(), U(name), &object, nullptr);
  if (s != kOk) s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk) {
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, text.data(), U(text));
  }
  if (object) object->Flush(true);
  return s;
}

// A device that counts the reads reaching it.
class CountingDevice : public testhost::ImageDevice {
 public:
  using ImageDevice::ImageDevice;
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    if (buffer) ++m_reads;
    return m_inner.Read(offset, buffer, bytes, flags);
  }
  long Reads() const { return m_reads; }

 private:
  long m_reads = 0;
};

// What a stop left, replayed both ways: by e2fsck on `theirs`, and by this
// driver's mount of `ours` (a copy made before).
void ReplayBothWays(const std::string& theirs, const std::string& ours) {
  ShellStatus("e2fsck -E journal_only -y '" + theirs + "'");
  Mounted m(ours, true);
  ASSERT_EQ(m.status, kOk);
}

}  // namespace

TEST(ExtJournalCommit, ACutAtAnyWriteReplaysIntoACleanVolumeHoldingWhatWasFlushed) {
  // 4 KiB blocks with metadata checksums (v3 tags, 64-bit), and an ext3
  // volume of 1 KiB blocks without (32-bit tags).
  for (const char* fixture : {"ext4", "ext3"}) {
    SCOPED_TRACE(fixture);
    long saved = 0;
    long total = 0;
    {
      Copy whole(fixture);
      total = RunCut(whole.path, -1, &saved);
      ASSERT_EQ(FsckProblems(whole.path), "");
      EXPECT_EQ(Shell("dumpe2fs -h '" + whole.path + "' 2>&1").find("needs_recovery"), std::string::npos);
      EXPECT_EQ(DebugfsNames(whole.path, "/").count("app.conf"), 1u);
    }
    ASSERT_GT(total, 10);
    for (long cut = 0; cut <= total; ++cut) {
      SCOPED_TRACE("writes kept: " + std::to_string(cut) + " of " + std::to_string(total));
      Copy theirs(fixture);
      long ignored = 0;
      RunCut(theirs.path, cut, &ignored);
      Copy ours(theirs.path, true);
      ShellStatus("e2fsck -E journal_only -y '" + theirs.path + "'");
      ASSERT_EQ(FsckProblems(theirs.path), "");
      {
        Mounted m(ours.path, true);
        ASSERT_EQ(m.status, kOk);
      }
      ASSERT_EQ(FsckProblems(ours.path), "");
      if (cut >= saved) {
        for (const std::string& path : {theirs.path, ours.path}) {
          const std::set<std::string> names = DebugfsNames(path, "/");
          EXPECT_EQ(names.count("app.conf"), 1u) << path;
          EXPECT_EQ(names.count("app.conf.tmp"), 0u) << path;
          EXPECT_EQ(StatField(path, "/app.conf", "Size"), 500u) << path;
        }
      }
    }
  }
}

// An fsync must hold when the disk's write cache loses everything written
// after its last flush: whatever the commit writes after its own final flush
// has to be in the log already. Each step ends in a flush; the power is cut
// right after the Nth one returns, and what that flush covered must be there
// after e2fsck's replay and after ours.
TEST(ExtJournalCommit, AFlushHoldsWhenTheDisksWriteCacheIsLostRightAfterIt) {
  struct Step {
    const char* what;
    std::function<void(CDir*)> change;
    std::map<std::string, std::string> files;  // what the volume holds once the step's flush returned
  };
  const std::string a1 = Pattern(5000, 1), a2 = Pattern(5000, 2), b = Pattern(300, 3), c = Pattern(70000, 4);
  const std::vector<Step> steps = {
      {"a new file", [&](CDir* root) { PutFile(root, "a", a1); }, {{"a", a1}}},
      {"its data rewritten in place", [&](CDir* root) { PutFile(root, "a", a2); }, {{"a", a2}}},
      {"a second file and a larger one",
       [&](CDir* root) {
         PutFile(root, "b", b);
         PutFile(root, "c", c);
       },
       {{"a", a2}, {"b", b}, {"c", c}}},
      {"b saved over a",
       [&](CDir* root) {
         const std::string from = "b", to = "a";
         root->RenameOver(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to), nullptr, nullptr, 0);
       },
       {{"a", b}, {"c", c}}},
      {"c removed",
       [&](CDir* root) {
         const std::string name = "c";
         root->Unlink(kEncodingUtf8, name.data(), U(name));
       },
       {{"a", b}}},
  };
  for (const char* fixture : {"ext4", "ext3"}) {
    const std::set<std::string> fixtureNames = DebugfsNames(FixturePath(fixture), "/");
    for (size_t cutAfter = 0; cutAfter < steps.size(); ++cutAfter) {
      SCOPED_TRACE(std::string(fixture) + ", power cut after: " + steps[cutAfter].what);
      Copy theirs(fixture);
      long flushes = 0;
      {
        CachedDevice device(theirs.path);
        testhost::Host host;
        Status status = kOk;
        CFileSystem* fs = MountOn(&device, host, &status);
        ASSERT_EQ(status, kOk);
        for (size_t i = 0; i <= cutAfter; ++i) {
          steps[i].change(fs->GetRoot());
          const long before = device.Flushes();
          ASSERT_EQ(fs->Flush(true), kOk);
          flushes = device.Flushes() - before;
        }
        device.Cut();
        fs->Release();
      }
      // A journalled flush costs the log's two flushes and no third.
      EXPECT_GE(flushes, 1);
      EXPECT_LE(flushes, 2);
      Copy ours(theirs.path, true);
      ReplayBothWays(theirs.path, ours.path);
      for (const std::string& path : {theirs.path, ours.path}) {
        EXPECT_EQ(FsckProblems(path), "") << path;
        std::set<std::string> expected = fixtureNames;
        for (const auto& [name, text] : steps[cutAfter].files) {
          expected.insert(name);
          EXPECT_EQ(Stdout("debugfs -R 'cat /" + name + "' '" + path + "'"), text) << path << ": " << name;
        }
        EXPECT_EQ(DebugfsNames(path, "/"), expected) << path;
      }
    }
  }
}

// A kill between two commits loses what the second would have logged, and
// must leave the first whole. Blocks that the lost part freed (a removed
// file's data, a removed folder's blocks) are still the committed volume's,
// so new file data written straight to the disk may not land on them before
// their release is committed.
TEST(ExtJournalCommit, BlocksFreedSinceTheLastCommitKeepTheirContentsThroughAKill) {
  const std::string old = Pattern(20000, 5), fresh = Pattern(90000, 9);
  for (const char* fixture : {"ext4", "ext3"}) {
    SCOPED_TRACE(fixture);
    Copy theirs(fixture);
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) names.push_back("a-rather-long-name-for-one-entry-" + std::to_string(i));
    {
      // Committed and home, out of the log: a clean unmount empties it.
      Mounted m(theirs.path, true);
      ASSERT_EQ(m.status, kOk);
      ASSERT_EQ(PutFile(m.fs->GetRoot(), "old", old), kOk);
      ASSERT_EQ(MakeDir(m.fs->GetRoot(), "d"), kOk);
      testhost::OpenedPath d(m.fs, "d", true);
      ASSERT_TRUE(d.object);
      for (const std::string& name : names) ASSERT_EQ(WriteFile(d.Dir(), name, 0, 0), kOk);
    }
    {
      TornDevice device(theirs.path, -1);
      testhost::Host host;
      Status status = kOk;
      CFileSystem* fs = MountOn(&device, host, &status);
      ASSERT_EQ(status, kOk);
      CDir* root = fs->GetRoot();
      {
        testhost::OpenedPath d(fs, "d", true);
        ASSERT_TRUE(d.object);
        for (const std::string& name : names) ASSERT_EQ(d.Dir()->Unlink(kEncodingUtf8, name.data(), U(name)), kOk);
      }
      for (const std::string name : {"old", "d"}) ASSERT_EQ(root->Unlink(kEncodingUtf8, name.data(), U(name)), kOk);
      ASSERT_EQ(PutFile(root, "new", fresh), kOk);
      device.Stop();
      fs->Release();
    }
    Copy ours(theirs.path, true);
    ReplayBothWays(theirs.path, ours.path);
    for (const std::string& path : {theirs.path, ours.path}) {
      EXPECT_EQ(FsckProblems(path), "") << path;
      EXPECT_EQ(DebugfsNames(path, "/").count("new"), 0u) << path;
      EXPECT_TRUE(Stdout("debugfs -R 'cat /old' '" + path + "'") == old) << path << ": /old does not hold what it did";
      EXPECT_EQ(DebugfsNames(path, "/d").size(), names.size()) << path;
    }
  }
}

// While a transaction holds the newest copy of every block a read meets, the
// read needs nothing from the disk (a folder's blocks are read again for each
// name made in it); a read that also meets a block the transaction does not
// hold gets that one from the disk.
TEST(ExtJournalCommit, ReadsTakeStagedBlocksFromTheTransactionAndTheRestFromTheDisk) {
  Copy copy("ext4");
  {
    CountingDevice device(copy.path);
    testhost::Host host;
    Status status = kOk;
    CFileSystem* fs = MountOn(&device, host, &status);
    ASSERT_EQ(status, kOk);
    ExtFS2::CExtSuperBlock* sb = static_cast<ExtFS2::CExtFsFileSystem*>(fs)->Ext();
    ASSERT_TRUE(sb->Journalling());
    const u32 bs = sb->BlockSize();
    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(3, &first, &got, 0), kOk);
    ASSERT_EQ(got, 3u);
    // On the disk three blocks of one pattern; the first and the last staged with others.
    const std::string onDisk = Pattern(3 * bs, 1), staged0 = Pattern(bs, 2), staged2 = Pattern(bs, 3);
    std::uint64_t at = first * bs;
    ASSERT_EQ(device.Write(&at, onDisk.data(), 3 * bs, 0), 0u);
    ASSERT_EQ(sb->WriteBlocks(first, staged0.data(), 1), kOk);
    ASSERT_EQ(sb->WriteBlocks(first + 2, staged2.data(), 1), kOk);
    const std::string newest = staged0 + onDisk.substr(bs, bs) + staged2;
    struct Case {
      const char* what;
      u32 from, bytes;
      bool fromDisk;
    };
    const Case cases[] = {
        {"a staged block", 0, bs, false},
        {"a piece inside a staged block", 2 * bs + 100, 300, false},
        {"the block between them", bs, bs, true},
        {"a staged block and one byte of the next", 0, bs + 1, true},
        {"the last byte of the middle block and the staged one after", 2 * bs - 1, bs + 1, true},
        {"all three, from inside the first to inside the last", 100, 3 * bs - 200, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string read(c.bytes, '\0');
      const long before = device.Reads();
      ASSERT_EQ(sb->ReadBytes(first * bs + c.from, read.data(), c.bytes), kOk);
      EXPECT_TRUE(read == newest.substr(c.from, c.bytes)) << "not the newest contents";
      EXPECT_EQ(device.Reads() > before, c.fromDisk);
    }
    ASSERT_EQ(sb->FreeBlocks(first, 3), kOk);

    // Names just made in a new folder are found again without the disk.
    ASSERT_EQ(MakeDir(fs->GetRoot(), "d"), kOk);
    {
      testhost::OpenedPath d(fs, "d", true);
      ASSERT_TRUE(d.object);
      std::vector<std::string> names;
      for (int i = 0; i < 60; ++i) names.push_back("a-name-long-enough-to-fill-blocks-" + std::to_string(i));
      for (const std::string& name : names) ASSERT_EQ(WriteFile(d.Dir(), name, 0, 0), kOk);
      const long before = device.Reads();
      for (const std::string& name : names) {
        u64 id = 0;
        EXPECT_EQ(d.Dir()->LookupId(kEncodingUtf8, name.data(), U(name), &id, false), kOk) << name;
      }
      EXPECT_EQ(device.Reads(), before);
    }
    ASSERT_EQ(fs->Flush(true), kOk);
    fs->Release();
  }
  EXPECT_EQ(FsckProblems(copy.path), "");
  EXPECT_EQ(DebugfsNames(copy.path, "/d").size(), 60u);
}
