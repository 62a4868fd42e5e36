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
#include <map>
#include <sstream>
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

// Regular files of a `ls -p` listing of debugfs (lines /inode/mode/uid/gid/name/size/)
// that share their inode with another: "a b" for each such pair.
std::string SharedNames(const std::string& listing) {
  std::map<std::string, std::string> names;
  std::string shared;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t slash; (slash = line.find('/', start)) != std::string::npos; start = slash + 1)
      fields.push_back(line.substr(start, slash - start));
    if (fields.size() < 7 || !fields[0].empty() || fields[2].rfind("100", 0) != 0) continue;
    std::string& first = names[fields[1]];
    if (!first.empty()) shared += first + " " + fields[5] + "\n";
    if (first.empty()) first = fields[5];
  }
  return shared;
}

// debugfs dumping `path` to `out`, then listing the root.
std::string DumpAndList(const std::string& image, const std::string& path, const std::string& out) {
  return "printf '%s\\n' 'dump \"" + path + "\" " + out + "' 'ls -p /' | debugfs -f - '" + image + "'";
}

}  // namespace

// The safe save's last step, a rename of app.conf.tmp over app.conf, cut off
// after each of its writes (as a kill or a power cut would leave the disk,
// nothing flushed after): once e2fsck -fy has mended the image, app.conf
// holds the old or the new bytes, and app.conf.tmp never names them as well.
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
        // Never two names for the new bytes: the next save's truncation of
        // its temporary file would empty app.conf. Without a journal the
        // new bytes may lose their name for a moment (e2fsck keeps them in
        // lost+found): the rename had not answered.
        const bool whole = (saved == oldBytes && temporary == newBytes) || (saved == newBytes && temporary == "missing") ||
                           (!journalled && saved == oldBytes && temporary == "missing");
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

// What `name` in the root holds, read through the mount; "missing" when absent.
std::string ReadBack(CFileSystem* fs, const std::string& name) {
  Opened file(fs, name);
  u64 size = 0;
  if (file.status != kOk || file.File()->GetSize(&size, nullptr, nullptr) != kOk) return "missing";
  std::string bytes(static_cast<size_t>(size), '\0');
  const u64 at = 0;
  u32 done = 0;
  EXPECT_EQ(file.File()->Read(&at, &done, bytes.data(), static_cast<u32>(size)), kOk);
  bytes.resize(done);
  return bytes;
}

// The application's next safe save over a volume a cut left (and e2fsck
// mended): app.conf.tmp opened with O_TRUNC (made when it is not there),
// written, flushed, renamed over app.conf. What app.conf holds once the
// truncation is on the disk (as a kill there leaves it) and after the save,
// and what is left of app.conf.tmp.
struct NextSave {
  std::string truncated, saved, temporary;
};
NextSave SaveAgain(const std::string& image, bool legacy, const std::string& bytes) {
  const std::string from = "app.conf.tmp", to = "app.conf";
  NextSave seen;
  RecordedMount m(image, legacy);
  EXPECT_EQ(m.status, kOk);
  if (m.status != kOk) return seen;
  CDir* root = m.fs->GetRoot();
  CFSObject* object = nullptr;
  if (root->OpenFile(kEncodingUtf8, from.data(), U(from), &object, nullptr) == kOk) {
    const u64 empty = 0;
    EXPECT_EQ(static_cast<CFile*>(object)->SetSize(&empty, 0, nullptr), kOk);
  } else {
    EXPECT_EQ(root->CreateFile(kEncodingUtf8, from.data(), U(from), &object), kOk);
    if (!object) return seen;
  }
  EXPECT_EQ(m.fs->Flush(true), kOk);
  seen.truncated = ReadBack(m.fs, to);
  u64 at = 0;
  u32 done = 0;
  EXPECT_EQ(static_cast<CFile*>(object)->Write(&at, &done, bytes.data(), U(bytes)), kOk);
  EXPECT_EQ(object->Flush(true), kOk);
  EXPECT_EQ(root->RenameOver(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to), nullptr,
                             nullptr, 0),
            kOk);
  EXPECT_EQ(m.fs->Flush(true), kOk);
  seen.saved = ReadBack(m.fs, to);
  seen.temporary = ReadBack(m.fs, from);
  return seen;
}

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
  const std::string oldBytes = Pattern(to, 3000), newBytes = Pattern(from, 7000), nextBytes = Pattern("next", 5000);
  const std::vector<std::vector<size_t>> cuts = PowerCuts(writes.size(), flushes);
  const std::string cut = image.path + ".cut", dump = cut + ".dump";
  for (size_t n = 0; n < cuts.size(); ++n) {
    std::string bytes = before;
    for (size_t i : cuts[n]) bytes.replace(writes[i].first, writes[i].second.size(), writes[i].second);
    Store(bytes, cut);
    std::filesystem::remove(dump);
    // e2fsck -fy reports what it found before mending it.
    const std::string repair = Shell("e2fsck -fy '" + cut + "'; echo \"exit $?\"; " + DumpAndList(cut, "/" + to, dump));
    const size_t checked = repair.rfind("exit ");
    EXPECT_EQ(repair.find("Entry '"), std::string::npos) << "cut " << n << " of " << cuts.size() << ":\n" << repair;
    EXPECT_LT(std::stoi(repair.substr(checked + 5)), 4) << "cut " << n << ":\n" << repair;
    const auto version = [&](const std::string& content) {
      return content == oldBytes    ? std::string("the old bytes")
             : content == newBytes  ? std::string("the new bytes")
             : content == nextBytes ? std::string("the next save's bytes")
             : content == "missing" ? content
                                    : std::to_string(content.size()) + " other bytes";
    };
    const std::string saved = std::filesystem::exists(dump) ? Slurp(dump) : "missing";
    EXPECT_TRUE(saved == oldBytes || saved == newBytes)
        << "cut " << n << " of " << cuts.size() << ": app.conf holds " << version(saved);
    // A name too many is no harmless leftover: the next save's temporary
    // file would be the saved one, and its truncation would empty both.
    EXPECT_EQ(SharedNames(repair.substr(checked)), "") << "cut " << n << " of " << cuts.size();
    const NextSave next = SaveAgain(cut, legacy, nextBytes);
    EXPECT_EQ(version(next.truncated), version(saved))
        << "cut " << n << " of " << cuts.size() << ": app.conf after the next save's truncation of app.conf.tmp";
    EXPECT_EQ(version(next.saved), version(nextBytes)) << "cut " << n << " of " << cuts.size() << ": the next save";
    EXPECT_EQ(version(next.temporary), "missing") << "cut " << n << " of " << cuts.size() << ": after the next save";
  }
  std::filesystem::remove(cut);
  std::filesystem::remove(dump);
}

}  // namespace

// The safe save on a volume without a journal (the new file written, then
// renamed over the old one), cut by a power failure anywhere: the disk keeps
// what came before the last flush and any part of what followed. Once e2fsck
// -fy has mended it, app.conf holds its old or its new bytes under a name of
// its own, and before the repair no entry names an inode the disk does not
// hold. The next save over the mended volume (its temporary file opened with
// O_TRUNC) leaves app.conf whole at its truncation and holding the new bytes
// after its rename. The volume says it is in use for as long as it is
// mounted. Both drivers.
TEST(ExtWriteOrder, ASaveOnExt2SurvivesAPowerCutAtAnyPoint) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy driver" : "ext driver");
    SaveSurvivesAPowerCutAtAnyPoint(legacy);
  }
}
