// A seeded random sequence of creates, writes at random offsets, truncates,
// renames, unlinks, hard links, mkdirs, rmdirs and attribute sets applied
// through the ext driver to an ext4 image and with system calls to a host
// folder: every call must succeed or fail alike, e2fsck -fn must pass, and
// the kernel's read-only mount of the image must hold the host's tree, link
// counts and attributes (debugfs rdump stands in for the tree without a
// loop mount). Bounded in count and time; the seed is printed and
// EXT_DIFF_SEED repeats one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;
using Opened = testhost::OpenedPath;

namespace {

namespace fs = std::filesystem;

// The driver's calls take lengths as u32. The names and data built here are at most a few thousand
// bytes, so the narrowing loses nothing.
u32 U(const std::string& s) { return static_cast<u32>(s.size()); }
// "d1/d2/f3" gives "d1/d2", and a name without a slash gives "", which InDir takes as the root.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string is the name.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The engine's side of one operation: paths are relative ("a/b"), "" is the root.
class Engine {
 public:
  explicit Engine(CFileSystem* fs) : m_fs(fs) {}

  // Runs `use` on the opened folder and passes its status on. If the folder does not open, that
  // status is returned and `use` does not run. `opened` lives until `use` has returned, so `use`
  // must not keep the pointer.
  template <typename Use>
  TORV::Status InDir(const std::string& dir, Use use) {
    if (dir.empty()) return use(m_fs->GetRoot());
    Opened opened(m_fs, dir, true);
    if (opened.status != kOk) return opened.status;
    return use(opened.Dir());
  }
  template <typename Use>
  TORV::Status OnFile(const std::string& path, Use use) {
    Opened opened(m_fs, path);
    if (opened.status != kOk) return opened.status;
    return use(opened.File());
  }
  // Empty data skips the write and leaves a file of size 0. A failed write is reported as a failed
  // create, as on the host side, where open and write count as one operation.
  TORV::Status Create(const std::string& path, const std::string& data) {
    return InDir(ParentOf(path), [&](CDir* dir) {
      CFSObject* object = nullptr;
      const std::string name = NameOf(path);
      TORV::Status s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
      if (s == kOk && !data.empty()) s = Write(static_cast<CFile*>(object), 0, data);
      if (object) object->Flush(true);
      return s;
    });
  }
  // The offset is a copy, so the driver gets the address of a local and the caller's value stays
  // as it was. A short count with kOk is turned into an error, because the host side also counts a
  // short write as a failure.
  static TORV::Status Write(CFile* file, u64 offset, const std::string& data) {
    u32 done = 0;
    const TORV::Status s = file->Write(&offset, &done, data.data(), U(data));
    return s == kOk && done != data.size() ? kErrDeviceWrite : s;
  }
  // The two InDir calls are nested so that both folders are still open when the driver renames.
  // When both paths share a parent, that folder is opened twice.
  TORV::Status Rename(const std::string& from, const std::string& to) {
    return InDir(ParentOf(from), [&](CDir* source) {
      return InDir(ParentOf(to), [&](CDir* target) {
        const std::string a = NameOf(from), b = NameOf(to);
        return source->Rename(kEncodingUtf8, a.data(), U(a), target, kEncodingUtf8, b.data(), U(b));
      });
    });
  }
  // Serves for folders too: the rmdir operation below calls it with a folder's path.
  TORV::Status Unlink(const std::string& path) {
    return InDir(ParentOf(path), [&](CDir* dir) {
      const std::string name = NameOf(path);
      return dir->Unlink(kEncodingUtf8, name.data(), U(name));
    });
  }
  // The driver links to an object's id rather than its path, so the id is looked up in the
  // existing name's folder first. A failed lookup ends the operation before the target folder is
  // opened.
  TORV::Status Link(const std::string& existing, const std::string& path) {
    u64 id = 0;
    TORV::Status s = InDir(ParentOf(existing), [&](CDir* dir) {
      const std::string name = NameOf(existing);
      return dir->LookupId(kEncodingUtf8, name.data(), U(name), &id, false);
    });
    if (s != kOk) return s;
    return InDir(ParentOf(path), [&](CDir* dir) {
      CFSObject* object = nullptr;
      const std::string name = NameOf(path);
      const TORV::Status made = dir->CreateHardLink(kEncodingUtf8, name.data(), U(name), id, &object);
      if (object) object->Flush(true);
      return made;
    });
  }
  TORV::Status Mkdir(const std::string& path) {
    return InDir(ParentOf(path), [&](CDir* dir) {
      CFSObject* object = nullptr;
      const std::string name = NameOf(path);
      const TORV::Status s = dir->CreateDir(kEncodingUtf8, name.data(), U(name), &object);
      if (object) object->Flush(true);
      return s;
    });
  }

 private:
  CFileSystem* m_fs;
};

// Link counts and "user." attributes of every file below a folder, as text.
std::string Metadata(const std::string& base) {
  // Keyed by relative path, so the text comes out in path order whatever order the two file
  // systems list their folders in.
  std::map<std::string, std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    const std::string rel = entry.path().string().substr(base.size());
    // mke2fs makes lost+found in the image, and the host folder has none.
    if (rel.rfind("/lost+found", 0) == 0) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // A folder's link count is left out because file systems count subfolders differently. A file
    // with two names gives "f 2" on both of its lines.
    std::string line = S_ISDIR(st.st_mode) ? "d" : "f " + std::to_string(st.st_nlink);
    char names[4096];
    const ssize_t n = ::llistxattr(entry.path().c_str(), names, sizeof names);
    std::vector<std::string> sorted;
    // The list is names back to back, each ended by a zero byte: "user.k0" and "user.k2" give n =
    // 16, and `at` goes 0, 8, 16. An error returns -1, which the n > 0 test turns into an empty
    // list.
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) sorted.push_back(names + at);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) {
      // The host may add attributes of its own in other namespaces, such as security labels, which
      // the image would not have.
      if (name.rfind("user.", 0) != 0) continue;
      char value[8192];
      const ssize_t v = ::lgetxattr(entry.path().c_str(), name.c_str(), value, sizeof value);
      // A failed read goes into the text as its errno, so it shows up as a difference instead of
      // being dropped. The length is passed explicitly because values are not zero-terminated.
      line += " " + name + "=" + (v < 0 ? "(errno " + std::to_string(errno) + ")" : std::string(value, static_cast<size_t>(v)));
    }
    lines[rel] = line;
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

// The lines of two texts that differ, marked "-" (only in a) and "+".
std::string LineDifference(const std::string& a, const std::string& b) {
  // A set loses nothing here, since every line of Metadata begins with its own path. A file whose
  // metadata changed appears twice, once with "-" and once with "+".
  auto lines = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const std::set<std::string> left = lines(a), right = lines(b);
  std::string out;
  for (const std::string& line : left)
    if (!right.count(line)) out += "- " + line.substr(0, 200) + "\n";
  for (const std::string& line : right)
    if (!left.count(line)) out += "+ " + line.substr(0, 200) + "\n";
  return out;
}

// Returns "" when the trees agree. Error output is merged in, so a file diff cannot read also
// counts as a difference.
std::string Diff(const std::string& a, const std::string& b) {
  std::string out = Output("diff -r --no-dereference '" + a + "' '" + b + "' 2>&1 | grep -v lost+found");
  return out.size() > 3000 ? out.substr(0, 3000) + "..." : out;
}

// Which operations are drawn besides creates, renames, unlinks, links,
// mkdirs and rmdirs (files are always created with data).
struct Kinds {
  bool data;        // writes at random offsets and truncates
  bool attributes;  // attribute sets
};

// The ASSERT macros return from this function, so a failed one skips the cleanup at the end and
// leaves the image and the host folder in place.
void RunDifferential(Kinds kinds) {
  const char* given = std::getenv("EXT_DIFF_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (EXT_DIFF_SEED=%u repeats it)\n", seed, seed);
  testing::Test::RecordProperty("seed", std::to_string(seed));
  const std::string work = testing::TempDir() + "ext-diff-" + std::to_string(getpid());
  const std::string host = work + "/host", image = work + "/volume.img";
  fs::remove_all(work);
  fs::create_directories(host);
  // At most 1200 operations run and each makes at most one inode, so 2048 inodes cannot run out on
  // the image while the host still succeeds.
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext4 -b 1024 -N 2048 '" + image + "' 24M"), 0);
  // Every choice comes from this one generator. Adding, dropping or reordering a draw changes all
  // later ones, so a seed noted earlier then gives another sequence.
  std::mt19937 random(seed);
  // Both lists hold paths that exist on the host and change only when the host call succeeded.
  // dirs[0] is the root and stays for the whole run. Folders are not renamed, so the paths below
  // them stay valid.
  std::vector<std::string> files, dirs = {""};
  // Returns a copy, as the lists grow and shrink while the path is in use. The list must not be
  // empty, or the modulo divides by zero.
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto join = [](const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; };
  int operations = 0;
  const bool trace = std::getenv("EXT_DIFF_TRACE") != nullptr;  // every operation printed
  {
    // The scope ends the mount before e2fsck and the kernel read the image. Inspecting it earlier
    // could miss what the driver had not yet written.
    Mounted m(image, true);
    ASSERT_EQ(m.status, kOk);
    Engine engine(m.fs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // A `continue` in the body still counts as an operation, so the printed total includes draws
    // that did nothing. The deadline can end a slow run sooner, even with the same seed.
    for (; operations < 1200 && std::chrono::steady_clock::now() < deadline; ++operations) {
      // With all kinds on, 100 draws divide into 25 creates, 17 writes, 10 truncates, 10 renames,
      // 8 unlinks, 8 links, 8 mkdirs, 6 rmdirs and 8 attribute sets.
      unsigned op = random() % 100;
      // Writes, truncates and attribute sets are left out: the ranges of the others.
      if (!kinds.data && op >= 25 && op < 52) op = op < 40 ? op - 25 : op + 10;
      if (!kinds.attributes && op >= 92) continue;
      std::string what;
      bool hostOk = false;
      TORV::Status s = kOk;
      const std::string h = host + "/";
      // An empty file list forces a create, because the branches for files below draw from it.
      if (op < 25 || files.empty()) {
        const std::string path = join(pick(dirs), "f" + std::to_string(random() % 5000));
        const std::string data(random() % 6000, static_cast<char>('a' + random() % 26));
        what = "create " + path;
        // O_EXCL makes a name drawn twice fail on the host, and the driver must refuse it as well.
        const int fd = ::open((h + path).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        hostOk = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (fd >= 0) ::close(fd);
        s = engine.Create(path, data);
        if (hostOk) files.push_back(path);
      } else if (op < 42) {
        const std::string path = pick(files);
        // The offset often lies past the end: a write at 40000 into a 3000-byte file leaves a gap
        // that must read as zeros on both sides.
        const u64 offset = random() % 50000;
        const std::string data(1 + random() % 5000, static_cast<char>('A' + random() % 26));
        what = "write " + path + " at " + std::to_string(offset);
        const int fd = ::open((h + path).c_str(), O_WRONLY);
        hostOk = fd >= 0 && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size());
        if (fd >= 0) ::close(fd);
        s = engine.OnFile(path, [&](CFile* file) { return Engine::Write(file, offset, data); });
      } else if (op < 52) {
        const std::string path = pick(files);
        // The size is drawn without regard to the present one, so the call shrinks some files and
        // extends others.
        const u64 size = random() % 40000;
        what = "truncate " + path + " to " + std::to_string(size);
        hostOk = ::truncate((h + path).c_str(), static_cast<off_t>(size)) == 0;
        s = engine.OnFile(path, [&](CFile* file) {
          u64 allocated = 0;
          return file->SetSize(&size, 0, &allocated);
        });
      } else if (op < 62) {
        const size_t index = random() % files.size();
        const std::string to = join(pick(dirs), "r" + std::to_string(random() % 5000));
        if (fs::exists(h + to)) continue;  // the driver refuses to replace; the host would
        what = "rename " + files[index] + " to " + to;
        hostOk = ::rename((h + files[index]).c_str(), (h + to).c_str()) == 0;
        s = engine.Rename(files[index], to);
        if (hostOk) files[index] = to;
      } else if (op < 70) {
        const size_t index = random() % files.size();
        what = "unlink " + files[index];
        hostOk = ::unlink((h + files[index]).c_str()) == 0;
        s = engine.Unlink(files[index]);
        // Other hard links to the same file stay in the list and must keep its data and show the
        // lower link count.
        if (hostOk) files.erase(files.begin() + static_cast<long>(index));
      } else if (op < 78) {
        const std::string existing = pick(files), path = join(pick(dirs), "l" + std::to_string(random() % 5000));
        what = "link " + existing + " as " + path;
        hostOk = ::link((h + existing).c_str(), (h + path).c_str()) == 0;
        s = engine.Link(existing, path);
        // The new name is an ordinary entry from here on, so a later write through one name must
        // show through the other.
        if (hostOk) files.push_back(path);
      } else if (op < 86) {
        const std::string path = join(pick(dirs), "d" + std::to_string(random() % 300));
        what = "mkdir " + path;
        hostOk = ::mkdir((h + path).c_str(), 0755) == 0;
        s = engine.Mkdir(path);
        if (hostOk) dirs.push_back(path);
      } else if (op < 92) {
        const size_t index = random() % dirs.size();
        // Index 0 is the root, which must stay.
        if (index == 0) continue;
        what = "rmdir " + dirs[index];
        hostOk = ::rmdir((h + dirs[index]).c_str()) == 0;
        s = engine.Unlink(dirs[index]);
        // A folder that still has entries must be refused by both sides. A removed folder
        // therefore had nothing below it, and no path left in either list loses its parent.
        if (hostOk) dirs.erase(dirs.begin() + static_cast<long>(index));
      } else {
        // With four names, later sets often replace a value already there, and flags of 0 allow
        // both creating and replacing.
        const std::string path = pick(files), name = "user.k" + std::to_string(random() % 4);
        // Small enough that four fit in a 1 KiB attribute block, as on the host.
        const std::string value(random() % 120, static_cast<char>('0' + random() % 10));
        what = "setxattr " + path + " " + name;
        // The temporary folder must lie on a file system that takes "user." attributes, or the
        // host call fails where the driver succeeds.
        hostOk = ::setxattr((h + path).c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
        s = engine.OnFile(path, [&](CFile* file) { return file->SetXattr(name.data(), U(name), value.data(), U(value), 0); });
      }
      if (trace) std::printf("%d: %s -> host %d, driver 0x%x\n", operations, what.c_str(), hostOk ? 1 : 0, s);
      // The path is cut from the second word of `what`: "write d3/f12 at 400" gives "d3/f12". The
      // wording of these messages must keep the path there. A difference is printed but does not
      // itself fail the test.
      if (trace && hostOk && op < 62) {
        // The touched file read back through the driver against the host's bytes.
        const std::string path = what.substr(what.find(' ') + 1, what.find(' ', what.find(' ') + 1) - what.find(' ') - 1);
        std::ifstream in(h + path, std::ios::binary);
        const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The ten spare bytes let a file that is too long in the driver show up, where a buffer of
        // exactly the host's size would hide it.
        std::string got(want.size() + 10, '\0');
        u32 done = 0;
        engine.OnFile(path, [&](CFile* file) {
          u64 at = 0;
          return file->Read(&at, &done, got.data(), U(got));
        });
        got.resize(done);
        if (got != want) {
          size_t first = 0;
          while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
          std::printf("  content differs: %zu bytes against %zu, first at %zu\n", got.size(), want.size(), first);
        }
      }
      // Only success or failure is compared, not the error codes. The run stops at the first
      // mismatch, since the two trees differ from then on and later results would mean little.
      ASSERT_EQ(s == kOk, hostOk) << "seed " << seed << ", operation " << operations << ": " << what << " (driver 0x"
                                  << std::hex << s << std::dec << ", host errno " << errno << ")";
    }
  }
  std::printf("%d operations\n", operations);
  EXPECT_EQ(FsckProblems(image), "") << "seed " << seed;
  const std::string mnt = work + "/mnt";
  fs::create_directories(mnt);
  if (ShellStatus("mount -o ro,loop '" + image + "' '" + mnt + "'") == 0) {
    // These checks are EXPECT and not ASSERT so that the umount below is reached even when they
    // fail, and the folder is no longer a mount point when it is removed.
    EXPECT_EQ(Diff(host, mnt), "") << "seed " << seed;
    EXPECT_EQ(LineDifference(Metadata(host), Metadata(mnt)), "") << "seed " << seed;
    ShellStatus("umount '" + mnt + "'");
  } else {
    // Without a loop mount: the tree from debugfs.
    const std::string dump = work + "/rdump";
    fs::create_directories(dump);
    // This way compares names and contents alone. Link counts and attributes are checked only with
    // the loop mount.
    ShellStatus("debugfs -R 'rdump / " + dump + "' '" + image + "'");
    EXPECT_EQ(Diff(host, dump), "") << "seed " << seed;
  }
  fs::remove_all(work);
}

}  // namespace

// Creates, renames, unlinks, hard links, mkdirs and rmdirs.
TEST(ExtDifferential, NameChangesMatchAHostFolder) { RunDifferential({false, false}); }

// The same with writes at random offsets and truncates.
TEST(ExtDifferential, NameAndDataChangesMatchAHostFolder) { RunDifferential({true, false}); }

// The same with attribute sets as well.
TEST(ExtDifferential, AllChangesMatchAHostFolder) { RunDifferential({true, true}); }
