// The order in which the ext driver's writes reach the disk: at every moment
// between operations the image on disk (the driver never flushed) must hold
// every inode, bitmap bit and descriptor count that a directory entry on disk
// needs, so that a crash leaves no entry e2fsck would clear; and a flush of
// the file system leaves an image e2fsck finds clean.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ExtTestSupport.h"
#include "ext2fs/extfs/CExtFileSystem.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;

namespace {

using Opened = testhost::OpenedPath;

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

// A new file holding `bytes` bytes of a pattern.
Status MakeFile(CDir* dir, const std::string& name, u32 bytes) {
  CFSObject* object = nullptr;
  Status s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk && bytes) {
    std::vector<u8> data(bytes);
    for (u32 i = 0; i < bytes; ++i) data[i] = static_cast<u8>(i * 7 + name.size());
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, data.data(), bytes);
    if (s == kOk && done != bytes) s = kErrDeviceWrite;
  }
  if (object) object->Flush(true);
  return s;
}

// What e2fsck -fn says of the directory entries of the image as it is now;
// with orphans, also of inodes in use that no entry names. (An unlinked
// inode is released after its entry is gone, so until the next flush it is
// such an orphan, which e2fsck moves to lost+found: nothing is lost.)
std::string EntryProblems(const std::string& image, bool orphans = true) {
  Copy now(image, true);
  std::string found;
  std::istringstream in(Shell("e2fsck -fn '" + now.path + "'"));
  for (std::string line; std::getline(in, line);)
    if (line.find("Entry '") != std::string::npos || (orphans && line.find("nattached") != std::string::npos))
      found += line + "\n";
  return found;
}

// A writable image device that keeps every write it passes on, so a test can
// rebuild the disk as a crash after any one of them would have left it.
class RecordingDevice : public testhost::FileBlockDevice {
 public:
  explicit RecordingDevice(const std::string& path) : FileBlockDevice(path, 0, true) {}
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override {
    if (recording && offset && buffer)
      writes.emplace_back(*offset, std::string(static_cast<const char*>(buffer), bytes));
    return FileBlockDevice::Write(offset, buffer, bytes, flags);
  }
  // How many writes were recorded when each flush came: a disk may reorder
  // the writes between two flushes, never across one.
  std::uint32_t Flush(std::uint32_t flags) override {
    if (recording && (flushes.empty() || flushes.back() != writes.size())) flushes.push_back(writes.size());
    return FileBlockDevice::Flush(flags);
  }
  bool recording = false;
  std::vector<std::pair<std::uint64_t, std::string>> writes;
  std::vector<size_t> flushes;
};

// The ext driver (or the legacy one) over a recording device of an image.
struct RecordedMount {
  explicit RecordedMount(const std::string& path, bool legacy = false) : device(path) {
    fs = legacy ? ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log)
                : ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    ::api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~RecordedMount() { Release(); }
  void Release() {
    if (fs) fs->Release();
    fs = nullptr;
  }
  testhost::Host host;
  RecordingDevice device;
  CFileSystem* fs = nullptr;
  Status status = kOk;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Writes = std::vector<std::pair<std::uint64_t, std::string>>;

void Store(const std::string& bytes, const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The image `before` with the first n recorded writes on it.
void Rebuild(const std::string& before, const Writes& writes, size_t n, const std::string& path) {
  std::string bytes = before;
  for (size_t i = 0; i < n; ++i) bytes.replace(writes[i].first, writes[i].second.size(), writes[i].second);
  Store(bytes, path);
}

// What a power cut may leave after the writes up to a flush: the writes before
// it, then any subset of those that followed (up to the next flush), in any
// order. Two writes whose order matters show it when the later one lands
// alone, so each cut keeps what one flush made durable and at most one write
// after it. Each cut lists the writes it keeps, in their order.
std::vector<std::vector<size_t>> PowerCuts(size_t writes, std::vector<size_t> flushes) {
  flushes.insert(flushes.begin(), 0);
  flushes.push_back(writes);
  std::vector<std::vector<size_t>> cuts;
  std::vector<size_t> durable;
  for (size_t e = 0; e + 1 < flushes.size(); ++e) {
    cuts.push_back(durable);
    for (size_t i = flushes[e]; i < flushes[e + 1] && flushes[e + 1] - flushes[e] > 1; ++i) {
      cuts.push_back(durable);
      cuts.back().push_back(i);
    }
    for (size_t i = flushes[e]; i < flushes[e + 1]; ++i) durable.push_back(i);
  }
  cuts.push_back(durable);
  return cuts;
}

// A file's bytes as debugfs dumps them; "missing" when the name is gone.
std::string Dumped(const std::string& image, const std::string& path) {
  const std::string out = image + ".dump";
  std::filesystem::remove(out);
  Shell("debugfs -R 'dump \"" + path + "\" " + out + "' '" + image + "'");
  if (!std::filesystem::exists(out)) return "missing";
  std::string bytes = Slurp(out);
  std::filesystem::remove(out);
  return bytes;
}

std::string Pattern(const std::string& name, u32 bytes) {
  std::string data(bytes, '\0');
  for (u32 i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + name.size());
  return data;
}

}  // namespace

// The safe save's last step, a rename of app.conf.tmp over app.conf, cut off
// after each of its writes (as a kill or a power cut would leave the disk,
// nothing flushed after): once e2fsck -fy has mended the image, app.conf
// holds the old or the new bytes, and the new bytes are never without a name.
// Done in two steps (unlink, then rename) the same check finds the window in
// which neither name exists where nothing but the order of the writes keeps
// the volume whole (ext2); with a journal both steps commit together.
TEST(ExtWriteOrder, ARenameOverANameLeavesOneOfItsVersionsAfterAnyWrite) {
  using Change = std::function<Status(CDir*)>;
  const std::string from = "app.conf.tmp", to = "app.conf";
  const struct {
    const char* how;
    Change change;
    bool atomic;
  } ways[] = {
      {"in one step",
       [&](CDir* root) {
         return root->RenameOver(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to), nullptr,
                                 nullptr, 0);
       },
       true},
      {"as an unlink and a rename",
       [&](CDir* root) {
         Status s = root->Unlink(kEncodingUtf8, to.data(), U(to));
         if (s == kOk) s = root->Rename(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to));
         return s;
       },
       false},
  };
  for (const char* fixture : {"ext2-1k", "ext4"}) {
    const bool journalled = std::string(fixture) != "ext2-1k";
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(fixture) + ", " + way.how);
      const bool atomic = way.atomic || journalled;
      Copy image(fixture);
      std::vector<std::pair<std::uint64_t, std::string>> writes;
      std::string before;
      {
        RecordedMount m(image.path);
        ASSERT_EQ(m.status, kOk);
        CDir* root = m.fs->GetRoot();
        ASSERT_EQ(MakeFile(root, to, 3000), kOk);
        ASSERT_EQ(MakeFile(root, from, 7000), kOk);
        ASSERT_EQ(m.fs->Flush(true), kOk);
        before = Slurp(image.path);
        m.device.recording = true;
        ASSERT_EQ(way.change(root), kOk);
        ASSERT_EQ(m.fs->Flush(true), kOk);
        m.Release();
        writes = m.device.writes;
      }
      ASSERT_FALSE(writes.empty());
      const std::string oldBytes = Pattern(to, 3000), newBytes = Pattern(from, 7000);
      int lost = 0;
      for (size_t n = 0; n <= writes.size(); ++n) {
        const std::string cut = image.path + ".cut";
        Rebuild(before, writes, n, cut);
        EXPECT_LT(ShellStatus("e2fsck -fy '" + cut + "'") >> 8, 4) << "after " << n << " writes";
        const std::string saved = Dumped(cut, "/" + to), temporary = Dumped(cut, "/" + from);
        // For a moment both names may lead to the new bytes: one name too many, never one too few.
        const bool whole = (saved == oldBytes && temporary == newBytes) ||
                           (saved == newBytes && (temporary == "missing" || temporary == newBytes));
        if (!whole) ++lost;
        if (atomic) {
          EXPECT_TRUE(whole) << "after " << n << " of " << writes.size() << " writes: app.conf "
                             << (saved == "missing" ? "missing" : std::to_string(saved.size()) + " bytes")
                             << ", app.conf.tmp "
                             << (temporary == "missing" ? "missing" : std::to_string(temporary.size()) + " bytes");
        }
        if (n == writes.size()) {
          EXPECT_EQ(saved, newBytes);
          EXPECT_EQ(FsckProblems(cut), "");
        }
        std::filesystem::remove(cut);
      }
      if (!atomic) {
        EXPECT_GT(lost, 0) << "the check must see the window of the two-step rename";
      }
    }
  }
}

// The writes of a small tree (a folder grown over several blocks, hashed where
// the volume indexes folders, files with data, renames and unlinks), checked
// on disk after each step without any flush; then flushed and checked whole.
TEST(ExtWriteOrder, EntriesNeverReachTheDiskBeforeWhatTheyName) {
  for (const char* fixture : {"ext2-1k", "ext3", "ext4", "ext4-32", "ext4-multigroup"}) {
    SCOPED_TRACE(fixture);
    Copy image(fixture);
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    CDir* root = m.fs->GetRoot();
    ASSERT_EQ(MakeDir(root, "work"), kOk);
    EXPECT_EQ(EntryProblems(image.path), "") << "after mkdir";
    {
      Opened work(m.fs, "work", true);
      ASSERT_NE(work.object, nullptr);
      ASSERT_EQ(MakeFile(work.Dir(), "a.txt", 5000), kOk);
      EXPECT_EQ(EntryProblems(image.path), "") << "after the first file";
      for (int i = 0; i < 120; ++i) {
        const std::string name = "file-with-a-longish-name-" + std::to_string(i);
        ASSERT_EQ(MakeFile(work.Dir(), name, i % 3 ? 0 : 1500), kOk) << name;
        if (i % 40 == 39) {
          EXPECT_EQ(EntryProblems(image.path), "") << "after " << name;
        }
      }
      const std::string from = "file-with-a-longish-name-6", to = "renamed-6";
      ASSERT_EQ(work.Dir()->Rename(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to)), kOk);
      EXPECT_EQ(EntryProblems(image.path), "") << "after a rename to another folder";
      const std::string gone = "file-with-a-longish-name-9";
      ASSERT_EQ(work.Dir()->Unlink(kEncodingUtf8, gone.data(), U(gone)), kOk);
      EXPECT_EQ(EntryProblems(image.path, false), "") << "after an unlink";
    }
    ASSERT_EQ(m.fs->Flush(true), kOk);
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(StatField(image.path, "/work/a.txt", "Size"), 5000u);
    EXPECT_EQ(StatField(image.path, "/renamed-6", "Size"), 1500u);
  }
}

namespace {

void SaveSurvivesAPowerCutAtAnyPoint(bool legacy) {
  const std::string from = "app.conf.tmp", to = "app.conf";
  // Small, so that each cut is quick to write and check.
  const std::string made = testing::TempDir() + "ext2-power-cut-" + std::to_string(getpid()) + ".img";
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext2 -b 1024 '" + made + "' 1M"), 0);
  Copy image(made, true);
  std::filesystem::remove(made);
  std::string before;
  Writes writes;
  std::vector<size_t> flushes;
  {
    RecordedMount m(image.path, legacy);
    ASSERT_EQ(m.status, kOk);
    CFileSystem* fs = m.fs;
    RecordingDevice& device = m.device;
    fs->SetDirty(true);
    EXPECT_NE(Shell("dumpe2fs -h '" + image.path + "'").find("not clean"), std::string::npos)
        << "the mark must be on the disk before any change";
    CDir* root = fs->GetRoot();
    ASSERT_EQ(MakeFile(root, to, 3000), kOk);
    ASSERT_EQ(fs->Flush(true), kOk);
    before = Slurp(image.path);
    device.recording = true;
    ASSERT_EQ(MakeFile(root, from, 7000), kOk);
    ASSERT_EQ(root->RenameOver(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to), nullptr,
                               nullptr, 0),
              kOk);
    ASSERT_EQ(fs->Flush(true), kOk);
    device.recording = false;
    fs->SetDirty(false);
    m.Release();
    writes = device.writes;
    flushes = device.flushes;
  }
  EXPECT_EQ(Shell("dumpe2fs -h '" + image.path + "'").find("not clean"), std::string::npos);
  const std::string oldBytes = Pattern(to, 3000), newBytes = Pattern(from, 7000);
  const std::vector<std::vector<size_t>> cuts = PowerCuts(writes.size(), flushes);
  const std::string cut = image.path + ".cut", dump = cut + ".dump";
  for (size_t n = 0; n < cuts.size(); ++n) {
    std::string bytes = before;
    for (size_t i : cuts[n]) bytes.replace(writes[i].first, writes[i].second.size(), writes[i].second);
    Store(bytes, cut);
    std::filesystem::remove(dump);
    // e2fsck -fy reports what it found before mending it.
    const std::string repair = Shell("e2fsck -fy '" + cut + "'; echo \"exit $?\"; debugfs -R 'dump \"/" + to + "\" " +
                                     dump + "' '" + cut + "'");
    EXPECT_EQ(repair.find("Entry '"), std::string::npos) << "cut " << n << " of " << cuts.size() << ":\n" << repair;
    EXPECT_LT(std::stoi(repair.substr(repair.rfind("exit ") + 5)), 4) << "cut " << n << ":\n" << repair;
    const std::string saved = std::filesystem::exists(dump) ? Slurp(dump) : "missing";
    EXPECT_TRUE(saved == oldBytes || saved == newBytes)
        << "cut " << n << " of " << cuts.size() << ": app.conf "
        << (saved == "missing" ? "missing" : std::to_string(saved.size()) + " bytes");
  }
  std::filesystem::remove(cut);
  std::filesystem::remove(dump);
}

}  // namespace

// The safe save on a volume without a journal (the new file written, then
// renamed over the old one), cut by a power failure anywhere: the disk keeps
// what came before the last flush and any part of what followed. Once e2fsck
// -fy has mended it, app.conf holds its old or its new bytes, and before the
// repair no entry names an inode the disk does not hold. The volume says it
// is in use for as long as it is mounted. Both drivers.
TEST(ExtWriteOrder, ASaveOnExt2SurvivesAPowerCutAtAnyPoint) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy driver" : "ext driver");
    SaveSurvivesAPowerCutAtAnyPoint(legacy);
  }
}
