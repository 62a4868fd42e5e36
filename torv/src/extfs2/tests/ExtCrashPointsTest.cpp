// Power cuts at every device flush of a run on the smallest journal a volume
// can have (1,024 log blocks, so transactions fill up within a run): the
// image as each cut left it must replay (ours, e2fsck's and, as root, the
// kernel's) into a volume e2fsck -fn finds clean, holding every byte flushed
// before the cut and every operation whole (before or after, never half).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "testhost/FlushRecorder.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;

namespace {

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

std::string Pattern(u32 bytes, u32 seed) {
  std::string text(bytes, ' ');
  for (u32 i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed * 3) % 26);
  return text;
}

Status PutFile(CDir* dir, const std::string& name, const std::string& text) {
  CFSObject* object = nullptr;
  Status s = dir->OpenFile(kEncodingUtf8, name.data(), U(name), &object, nullptr);
  if (s != kOk) s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk && !text.empty()) {
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, text.data(), U(text));
  }
  if (object) object->Flush(true);
  return s;
}

// Small volumes with the smallest log and 1 KiB blocks: extents and
// checksums (ext4), and block maps (ext3). Groups of 256 blocks give the
// release tests files whose pieces lie in groups of their own.
struct Layout {
  const char* name;
  const char* options;
};
const Layout kLayouts[] = {{"ext4", "-t ext4 -b 1024 -g 256 -O metadata_csum,^resize_inode -J size=1"},
                           {"ext3", "-t ext3 -b 1024 -g 256 -O ^resize_inode -J size=1"}};

std::string NewImage(const Layout& layout) {
  static int counter = 0;
  const std::string path = testing::TempDir() + "ext-crash-" + layout.name + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".img";
  std::filesystem::remove(path);
  ShellStatus("mke2fs -q -F " + std::string(layout.options) + " '" + path + "' 16M");
  return path;
}

struct Scratch {
  explicit Scratch(std::string p) : path(std::move(p)) {}
  ~Scratch() {
    if (!std::getenv("EXT_TEST_KEEP")) std::filesystem::remove(path);
  }
  std::string path;
};

// A run of the driver over a recorder: `work` changes the volume; the run
// ends without an unmount (as a kill leaves it).
void Record(const std::string& image, testhost::FlushRecorder* recorder, const std::function<void(CFileSystem*)>& work,
            u32 transactionLimit = 0) {
  testhost::Host host;
  host.log.SetEcho(std::getenv("EXT_TEST_LOG") != nullptr);
  CFileSystem* fs = ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {recorder};
  u32 flags = 0;
  ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk) << image;
  if (transactionLimit) static_cast<ExtFS2::CExtFsFileSystem*>(fs)->Ext()->LimitTransactions(transactionLimit);
  work(fs);
  // The unmount's flushes are cut points too; the checks rebuild every image
  // from the recorder.
  fs->Release();
}

bool KernelCanMount() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    return ShellStatus("command -v mount && command -v losetup") == 0;
  }();
  return can;
}

// e2fsck -fn's report when it finds anything (one run: it is called often here).
std::string Unclean(const std::string& image) {
  const std::string out = Shell("e2fsck -fn '" + image + "'; echo \"exit $?\"");
  return out.size() >= 7 && out.compare(out.size() - 7, 7, "exit 0\n") == 0 ? std::string() : out;
}

// The three replays of a cut image, each on a copy: what e2fsck -fn then
// says (empty when clean), and the copies for the data checks.
struct Replays {
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<Scratch>> images;
};

Replays ReplayEveryWay(const std::string& cut) {
  Replays out;
  // Ours: a read-write mount replays the log and finishes the orphan list.
  {
    auto ours = std::make_unique<Scratch>(cut + ".ours");
    std::filesystem::copy_file(cut, ours->path, std::filesystem::copy_options::overwrite_existing);
    {
      Mounted m(ours->path, true);
      if (m.status != kOk) out.problems.push_back("our mount failed: " + std::to_string(m.status));
    }
    if (std::string p = Unclean(ours->path); !p.empty()) out.problems.push_back("after our replay:\n" + p);
    out.images.push_back(std::move(ours));
  }
  // e2fsck's: it replays, and finishes the orphan list, without a question
  // to answer (a question is damage it found).
  {
    auto theirs = std::make_unique<Scratch>(cut + ".e2fsck");
    std::filesystem::copy_file(cut, theirs->path, std::filesystem::copy_options::overwrite_existing);
    const std::string fix = Shell("e2fsck -fy '" + theirs->path + "'");
    if (fix.find("? yes") != std::string::npos) out.problems.push_back("e2fsck -fy had to mend:\n" + fix);
    if (std::string p = Unclean(theirs->path); !p.empty()) out.problems.push_back("after e2fsck's replay:\n" + p);
    out.images.push_back(std::move(theirs));
  }
  // The kernel's: a read-write loop mount and its unmount.
  if (KernelCanMount()) {
    auto kernel = std::make_unique<Scratch>(cut + ".kernel");
    std::filesystem::copy_file(cut, kernel->path, std::filesystem::copy_options::overwrite_existing);
    const std::string point = kernel->path + ".mnt";
    std::filesystem::create_directory(point);
    if (ShellStatus("mount -o loop '" + kernel->path + "' '" + point + "'") != 0) {
      out.problems.push_back("the kernel refused the cut image");
    } else {
      ShellStatus("umount '" + point + "'");
      if (std::string p = Unclean(kernel->path); !p.empty())
        out.problems.push_back("after the kernel's replay:\n" + p);
    }
    std::filesystem::remove(point);
    out.images.push_back(std::move(kernel));
  }
  return out;
}

std::string Cat(const std::string& image, const std::string& path) {
  return Stdout("debugfs -R 'cat \"" + path + "\"' '" + image + "'");
}

}  // namespace

// A tree copied without a single fsync, after a saved file: transactions fill
// up and commit between operations. A cut at any flush leaves every folder,
// name and link count whole after each replay, and the saved file as saved.
TEST(ExtCrashPoints, ACopiedTreeOnTheSmallestJournalIsWholeAtEveryFlush) {
  if (!KernelCanMount()) std::fprintf(stderr, "Not root: the kernel's replay is left out\n");
  // Block maps have their turn in the release test.
  {
    const Layout& layout = kLayouts[0];
    SCOPED_TRACE(layout.name);
    Scratch base(NewImage(layout));
    Scratch run(base.path + ".run");
    std::filesystem::copy_file(base.path, run.path);
    const std::string saved = Pattern(3000, 1), resaved = Pattern(2500, 2);
    std::size_t savedAt = 0, resavedAt = 0;
    testhost::FlushRecorder recorder(run.path);
    Record(run.path, &recorder, [&](CFileSystem* fs) {
      CDir* root = fs->GetRoot();
      ASSERT_EQ(PutFile(root, "app.conf", saved), kOk);
      ASSERT_EQ(fs->Flush(true), kOk);
      savedAt = recorder.Flushes();
      ASSERT_EQ(MakeDir(root, "copy"), kOk);
      testhost::OpenedPath copy(fs, "copy", true);
      ASSERT_TRUE(copy.object);
      for (int d = 0; d < 200; ++d) {
        const std::string folder = "folder-" + std::to_string(d);
        ASSERT_EQ(MakeDir(copy.Dir(), folder), kOk);
        testhost::OpenedPath sub(fs, "copy/" + folder, true);
        ASSERT_TRUE(sub.object);
        for (int f = 0; f < 7; ++f)
          ASSERT_EQ(PutFile(sub.Dir(), "file-" + std::to_string(f), Pattern(200 + 150 * f, d + f)), kOk);
        // A name moved up, and one removed: link counts change across folders.
        const std::string moved = "file-3", up = "moved-" + std::to_string(d), gone = "file-5";
        ASSERT_EQ(sub.Dir()->Rename(kEncodingUtf8, moved.data(), U(moved), copy.Dir(), kEncodingUtf8, up.data(), U(up)),
                  kOk);
        ASSERT_EQ(sub.Dir()->Unlink(kEncodingUtf8, gone.data(), U(gone)), kOk);
      }
      ASSERT_EQ(PutFile(root, "app.conf.tmp", resaved), kOk);
      const std::string tmp = "app.conf.tmp", conf = "app.conf";
      ASSERT_EQ(root->RenameOver(kEncodingUtf8, tmp.data(), U(tmp), root, kEncodingUtf8, conf.data(), U(conf), nullptr,
                                 nullptr, 0),
                kOk);
      ASSERT_EQ(fs->Flush(true), kOk);
      resavedAt = recorder.Flushes();
    });
    if (HasFatalFailure()) return;
    // Without any fsync in the copy, the commits inside it came from full transactions.
    // Besides the save's own commit, the copy filled a transaction at least once.
    ASSERT_GE(resavedAt, savedAt + 4) << "the copy never filled a transaction";
    for (std::size_t flush = savedAt; flush <= recorder.Flushes(); ++flush) {
      SCOPED_TRACE("cut after flush " + std::to_string(flush) + " of " + std::to_string(recorder.Flushes()));
      Scratch cut(base.path + ".cut");
      ASSERT_TRUE(recorder.ImageAtFlush(base.path, flush, cut.path));
      Replays replays = ReplayEveryWay(cut.path);
      for (const std::string& problem : replays.problems) ADD_FAILURE() << problem;
      for (const auto& image : replays.images)
        EXPECT_EQ(Cat(image->path, "/app.conf"), flush >= resavedAt ? resaved : saved) << image->path;
    }
  }
}

// Removing or shortening a file in many pieces can free more than one
// transaction takes: the release goes in steps through the orphan list, with
// commits between them. (Transactions are held to 32 blocks here, so that a
// file of a few dozen pieces needs them.) A cut between two steps leaves the
// operation done as far as names and sizes show, and every replay finishes
// the release.
TEST(ExtCrashPoints, AReleaseInStepsIsWholeAtEveryFlush) {
  struct Case {
    const char* what;
    std::function<Status(CFileSystem*)> change;
    std::function<void(const std::string& image, bool done, const std::string& before)> check;
  };
  const u32 pieces = 6, piece = 128 * 1024;
  const Case cases[] = {
      {"removal",
       [](CFileSystem* fs) {
         const std::string name = "big";
         return fs->GetRoot()->Unlink(kEncodingUtf8, name.data(), U(name));
       },
       [](const std::string& image, bool done, const std::string& before) {
         const bool there = DebugfsNames(image, "/").count("big") == 1;
         if (done) {
           EXPECT_FALSE(there) << image;
         }
         if (there) {
           EXPECT_EQ(Cat(image, "/big"), before) << image;
         }
       }},
      {"shortening",
       [](CFileSystem* fs) {
         testhost::OpenedPath big(fs, "big");
         if (!big.object) return big.status;
         const u64 size = 5000;
         return big.File()->SetSize(&size, 0, nullptr);
       },
       [](const std::string& image, bool done, const std::string& before) {
         const std::string now = Cat(image, "/big");
         if (done) {
           EXPECT_EQ(now.size(), 5000u) << image;
         }
         // The rest of the new last block is zeroed with the data, ahead of
         // the commit that makes the file shorter.
         const size_t blockEnd = 5120;
         EXPECT_TRUE(now.size() == 5000 || now.size() == before.size()) << image << ": " << now.size() << " bytes";
         EXPECT_EQ(now.substr(0, 5000), before.substr(0, 5000)) << image;
         if (now.size() > blockEnd) {
           EXPECT_TRUE(now.substr(blockEnd) == before.substr(blockEnd)) << image;
         }
       }},
  };
  // Removal with extents, shortening with block maps.
  for (size_t turn = 0; turn < 2; ++turn) {
    const Layout& layout = kLayouts[turn];
    const Case& test = cases[turn];
    {
      SCOPED_TRACE(std::string(layout.name) + ", " + test.what);
      Scratch base(NewImage(layout));
      std::string before;
      {
        // Two files written in turns, so that each is in pieces of about a
        // group each; the second goes, leaving the first in `pieces` runs.
        Mounted m(base.path, true);
        ASSERT_EQ(m.status, kOk);
        CDir* root = m.fs->GetRoot();
        ASSERT_EQ(PutFile(root, "big", ""), kOk);
        ASSERT_EQ(PutFile(root, "filler", ""), kOk);
        testhost::OpenedPath big(m.fs, "big"), filler(m.fs, "filler");
        ASSERT_TRUE(big.object && filler.object);
        for (u32 i = 0; i < pieces; ++i) {
          const std::string block = Pattern(piece, i);
          u64 at = static_cast<u64>(i) * piece;
          u32 done = 0;
          ASSERT_EQ(big.File()->Write(&at, &done, block.data(), piece), kOk);
          ASSERT_EQ(filler.File()->Write(&at, &done, block.data(), piece), kOk);
          before += block;
        }
      }
      {
        Mounted m(base.path, true);
        ASSERT_EQ(m.status, kOk);
        const std::string name = "filler";
        ASSERT_EQ(m.fs->GetRoot()->Unlink(kEncodingUtf8, name.data(), U(name)), kOk);
      }
      ASSERT_EQ(FsckProblems(base.path), "");
      Scratch run(base.path + ".run");
      std::filesystem::copy_file(base.path, run.path);
      testhost::FlushRecorder recorder(run.path);
      std::size_t doneAt = 0;
      Record(run.path, &recorder, [&](CFileSystem* fs) {
        ASSERT_EQ(test.change(fs), kOk);
        ASSERT_EQ(fs->Flush(true), kOk);
        doneAt = recorder.Flushes();
      }, 32);
      if (HasFatalFailure()) return;
      // Steps: each one commits (a flush before its commit block, one after).
      ASSERT_GE(doneAt, 6u) << "the release was not cut into steps";
      for (std::size_t flush = 0; flush <= recorder.Flushes(); ++flush) {
        SCOPED_TRACE("cut after flush " + std::to_string(flush) + " of " + std::to_string(recorder.Flushes()));
        Scratch cut(base.path + ".cut");
        ASSERT_TRUE(recorder.ImageAtFlush(base.path, flush, cut.path));
        Replays replays = ReplayEveryWay(cut.path);
        for (const std::string& problem : replays.problems) ADD_FAILURE() << problem;
        for (const auto& image : replays.images) {
          test.check(image->path, flush >= doneAt, before);
          EXPECT_EQ(Shell("dumpe2fs -h '" + image->path + "' 2>&1").find("First orphan inode"), std::string::npos)
              << image->path << ": the orphan list was left";
        }
      }
    }
  }
}
