// torv-mount --rw over the ext layouts of scripts/ext-crash-loop (and two
// without the filetype feature), with each ext driver that serves them, one
// row of changes after another, each judged by what the volume's rules say
// and, where it has an answer, by the kernel's mount of an identical image:
//   links, FIFOs and devices take no bytes and no size (their inodes stay
//   exactly as they were);
//   folder entries carry a file type only when the volume has the feature;
//   a stamp writes the whole time: after a change the folder's and file's
//   times are now, with none of the old epoch bits or nanoseconds left;
//   times are kept below the second as the kernel keeps them: each change
//   a few milliseconds after another moves the mtime and ctime the kernel's
//   moves, and times set below the second, before 1970 and past 2038 are
//   stored as the kernel encodes them and read back as set;
//   an attribute, time or size change the driver refuses is refused to the
//   program, and one it takes is on the disk;
//   the clean-up of held names in lost+found removes only what a mount held;
//   names the kernel wrote are listed, opened and changed as their bytes;
//   immutable and append-only files and folders refuse every change the
//   kernel refuses, with its answer (a rename over a name in an append-only
//   folder among them), and take the appends it takes; nodump forbids
//   nothing;
//   new files and folders take the flags the kernel passes on from their
//   folder; a file's st_blksize is the volume's block size; links that lead
//   nowhere are renamed and removed; a whiteout rename is refused (EINVAL);
//   a size past the volume's maximum file size is refused as the kernel
//   refuses it, and changes nothing; times before 1970 and after 2106 show
//   as the inode stores them.
// After every row e2fsck -fn finds the volume clean.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/RwMount.h"

namespace {

namespace fs = std::filesystem;

std::string debugfs(const std::string& image, const std::string& request) {
  return Output("debugfs -R '" + request + "' '" + image + "' 2>/dev/null");
}

struct Layout {
  const char* name;
  const char* mkfs;
  bool fileTypes;
  bool checksums;  // metadata_csum: the legacy driver does not serve it
  bool journal;    // the legacy driver does not write it
};

const Layout kLayouts[] = {
    {"ext2", "-t ext2", true, false, false},
    {"ext3-1k", "-t ext3 -b 1024", true, false, true},
    {"ext4-csum", "-t ext4 -O metadata_csum", true, true, true},
    {"ext4-uninit", "-t ext4 -O ^metadata_csum,^64bit,uninit_bg", true, false, true},
    {"ext2-notype", "-t ext2 -O ^filetype", false, false, false},
    {"ext4-notype", "-t ext4 -O ^filetype", false, true, true},
};

// The inodes that are no regular files, made by debugfs (the socket by the
// kernel); the long link's target lives in a block of its own.
const std::string kLongTarget = "/" + std::string(300, 'l');
const char* const kSpecial[] = {"fast", "long", "fifo", "cdev", "sock"};

// 2040-01-01 in the inode's fields: the low 32 bits of the seconds, and an
// extra field of epoch 1 with 16,320 ns.
const char* const kLateSeconds = "0x83aa7e80";
const char* const kLateExtra = "0x0000ff01";

void WriteBytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "(unreadable: " + std::to_string(errno) + ")";
  std::string data;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return data;
}

// A layout's starting image: a tree copied in, the special inodes, and a
// folder and a file whose times lie after 2038 with nanoseconds.
std::string MakeImage(const std::string& dir, const Layout& layout) {
  const std::string host = dir + "/host", image = dir + "/" + layout.name + ".img";
  fs::remove_all(host);
  fs::create_directories(host + "/d");
  WriteBytes(host + "/d/old", "old");
  WriteBytes(host + "/d/keep", "keep");
  WriteBytes(host + "/victim", std::string(3000, 'v'));
  EXPECT_EQ(quiet(std::string("mke2fs -q -F -I 256 ") + layout.mkfs + " -d '" + host + "' '" + image + "' 16M"), 0);
  // The FIFO and the device get write bits: refused for being read-only,
  // they would say nothing of what a special inode refuses.
  std::string script = "symlink fast nowhere\nsymlink long " + kLongTarget +
                       "\nmknod fifo p\nmknod cdev c 1 3\nsif fifo mode 010666\nsif cdev mode 020666\n";
  for (const char* path : {"d", "victim"})
    for (const char* time : {"mtime", "ctime"})
      script += std::string("set_inode_field ") + path + " " + time + " " + kLateSeconds + "\nset_inode_field " +
                path + " " + time + "_extra " + kLateExtra + "\n";
  const std::string scriptPath = dir + "/script";
  WriteBytes(scriptPath, script);
  EXPECT_EQ(quiet("debugfs -w -f '" + scriptPath + "' '" + image + "'"), 0);
  // debugfs makes no sockets: the kernel binds one.
  const std::string kernel = dir + "/made";
  fs::create_directories(kernel);
  EXPECT_EQ(quiet("mount -o loop '" + image + "' '" + kernel + "'"), 0) << "no kernel mount here";
  EXPECT_EQ(quiet("python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"" + kernel + "/sock\")' && chmod 666 '" +
                  kernel + "/sock'"),
            0);
  quiet("umount '" + kernel + "'");
  EXPECT_EQ(FsckProblems(image), "");
  return image;
}

// An inode time as debugfs shows it (" mtime: 0xSSSSSSSS:EEEEEEEE -- ..."):
// whole seconds with the epoch bits, and the nanoseconds.
struct InodeTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool found = false;
};

InodeTime TimeOf(const std::string& image, const std::string& path, const std::string& field) {
  const std::string stat = debugfs(image, "stat " + path);
  InodeTime t;
  const size_t at = stat.find(" " + field + ": 0x");
  if (at == std::string::npos) return t;
  const char* text = stat.c_str() + at + field.size() + 3;
  char* end = nullptr;
  const auto low = static_cast<std::uint32_t>(std::strtoul(text, &end, 16));
  std::uint32_t extra = 0;
  if (end && *end == ':') extra = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 16));
  t.seconds = static_cast<std::int64_t>(static_cast<std::int32_t>(low)) + (static_cast<std::int64_t>(extra & 3) << 32);
  t.nanoseconds = extra >> 2;
  t.found = true;
  return t;
}

// "name:type" of every entry of a folder, the type as its entry holds it.
std::string EntryTypes(const std::string& image, const std::string& folder) {
  std::istringstream lines(debugfs(image, "ls -l " + folder));
  std::map<std::string, std::string> entries;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // inode, mode, (type), uid, gid, size, date, time, name
    if (w.size() < 9 || w[2].front() != '(') continue;
    entries[w.back()] = w[2];
  }
  std::string out;
  for (const auto& [name, type] : entries) out += name + ":" + type + " ";
  return out;
}

// errno of an open for writing (with extra flags), 0 when it succeeded (the
// file is closed again at once).
int OpenForWriting(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | flags);
  if (fd < 0) return errno;
  const ssize_t n = (flags & O_APPEND) ? ::write(fd, "X\n", 2) : 0;
  const int result = n < 0 ? errno : 0;
  ::close(fd);
  return result == 0 ? 0 : -result;  // an open that let a write fail is still an open that succeeded
}

bool Refused(int error) { return error == EACCES || error == EPERM; }

// The namespace and data changes rows B and C make, through any mount.
void ChangeTree(const std::string& root) {
  EXPECT_EQ(::mkdir((root + "/d2").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((root + "/d2/sub").c_str(), 0755), 0);
  WriteBytes(root + "/d2/f", "f");
  WriteBytes(root + "/d/new", "new");
  EXPECT_EQ(::unlink((root + "/d/old").c_str()), 0);
  EXPECT_EQ(::rename((root + "/d2/f").c_str(), (root + "/d/moved").c_str()), 0);
  std::ofstream(root + "/victim", std::ios::binary | std::ios::app) << "appended";
}

struct Row {
  const char* name;
  // Before the mount: a change to the image (put back by restore).
  std::function<void(const std::string& image, const Layout& layout)> prepare;
  // Through the mount; what it finds wrong.
  std::function<std::string(const std::string& mnt, const std::string& driver)> through;
  std::function<void(const std::string& image)> restore;
  // The same changes through the kernel's mount (null: the kernel has no
  // answer to compare with).
  std::function<void(const std::string& mnt)> kernel;
  // The image afterwards, the kernel's beside it when it made one; what is wrong.
  std::function<std::string(const std::string& image, const std::string& kernelImage, std::int64_t from,
                            std::int64_t to)>
      after;
};

// Byte offset of an inode's access-time low byte (covered by its checksum).
std::uint64_t InodeByte(const std::string& image, const std::string& path) {
  const std::string out = debugfs(image, "imap " + path);
  const std::string blockSize = Output("dumpe2fs -h '" + image + "' 2>/dev/null | sed -n 's/^Block size: *//p'");
  const size_t block = out.find("located at block "), offset = out.find("offset ");
  if (block == std::string::npos || offset == std::string::npos) return 0;
  return std::strtoull(out.c_str() + block + 17, nullptr, 10) * std::strtoull(blockSize.c_str(), nullptr, 10) +
         std::strtoull(out.c_str() + offset + 7, nullptr, 0) + 0x08;
}

void FlipByte(const std::string& image, std::uint64_t at) {
  const int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
  byte ^= 0x5A;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

// An inode's number as debugfs finds it by path; 0 when it finds none.
unsigned InodeOf(const std::string& image, const std::string& path) {
  const std::string stat = debugfs(image, "stat " + path);
  const size_t at = stat.find("Inode: ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(stat.c_str() + at + 7, nullptr, 10));
}

// The names of a folder's entries, sorted, as debugfs reads them.
std::vector<std::string> NamesIn(const std::string& image, const std::string& folder) {
  std::istringstream lines(debugfs(image, "ls -l " + folder));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, last;
    int count = 0;
    for (; words >> word; ++count) last = word;
    if (count >= 8 && last != "." && last != "..") names.push_back(last);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The image the kernel mounts beside a row's image (see the test below).
std::string KernelImageBeside(const std::string& image) {
  return fs::path(image).parent_path().string() + "/kernel.img";
}

// A name with every byte outside printable ASCII as \xNN, for messages.
std::string Shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A folder's names as readdir gives them, sorted, each shown, or the errno.
std::string ListedBytes(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return "(opendir: " + std::to_string(errno) + ")";
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += Shown(name) + " ";
  return out;
}

// Names no Windows name holds as they are: control characters, the
// private-use characters that stand for them, bytes outside UTF-8, a last
// space or dot and their stand-ins. Each file holds its own content, so that
// opening one name for another shows.
const std::pair<const char*, const char*> kAwkwardNames[] = {
    {"a\x01", "control"},         {"a\xEF\x80\x81", "U+F001"}, {"b\xEF\x80\xA2", "U+F022"},
    {"caf\xE9", "latin-1"},       {"caf\xC3\xA9", "utf-8"},     {"t\xEF\x80\xA8", "U+F028"},
    {"t ", "space"},              {"q:", "colon"},              {"q\xEF\x80\xAB", "U+F02B"},
    {"dot.", "dot"},              {"dot\xEF\x80\xA9", "U+F029"},
};
const std::string kAwkwardFolder = "dir\xE9";

// What a mount shows of the awkward names and does with them: the listing,
// each name's content, then a rename to and from such names, an unlink, a
// new one and a whole folder removed, and the listing after.
std::string UseAwkwardNames(const std::string& root) {
  const std::string dir = root + "/names";
  std::string record = "listed: " + ListedBytes(dir) + "\n";
  for (const auto& [name, content] : kAwkwardNames) {
    struct stat st {};
    const int statted = ::stat((dir + "/" + name).c_str(), &st) ? errno : 0;
    record += Shown(name) + ": " + ReadWhole(dir + "/" + name) + " stat " + std::to_string(statted) + "\n";
  }
  record += "in the folder: " + ListedBytes(dir + "/" + kAwkwardFolder) + "\n";
  auto result = [](int rc) { return std::to_string(rc ? errno : 0); };
  record += "rename latin-1: " + result(::rename((dir + "/caf\xE9").c_str(), (dir + "/caf\xE9\xE9").c_str())) + "\n";
  record += "rename U+F001: " +
            result(::rename((dir + "/a\xEF\x80\x81").c_str(), (dir + "/moved\xEF\x80\x81").c_str())) + "\n";
  record += "unlink control: " + result(::unlink((dir + "/a\x01").c_str())) + "\n";
  record += "unlink U+F022: " + result(::unlink((dir + "/b\xEF\x80\xA2").c_str())) + "\n";
  WriteBytes(dir + "/new\xFF", "new");
  record += "new: " + ReadWhole(dir + "/new\xFF") + "\n";
  std::error_code error;
  fs::remove_all(dir + "/" + kAwkwardFolder, error);
  record += "rm -rf: " + std::to_string(error.value()) + "\n";
  record += "moved: " + ReadWhole(dir + "/moved\xEF\x80\x81") + " " + ReadWhole(dir + "/caf\xE9\xE9") + "\n";
  return record + "listed after: " + ListedBytes(dir) + "\n";
}

// ---- what an inode's flags allow ----

// "what: errno name" (0 for success), one line.
std::string Outcome(const std::string& what, int result) {
  const char* name = result < 0 ? strerrorname_np(errno) : "0";
  return what + ": " + (name ? name : "?") + "\n";
}

// Files and folders under their flags' rules, made through the kernel's
// mount (the flags are its ioctl): imm and idir immutable, app and adir
// append-only, nd and nd2 nodump; each s-NAME is renamed over or into NAME.
// adir also holds a file and an empty folder that s-taken and s-hollow are
// moved over; inh carries every flag the kernel lets it take of those a
// folder may pass on; dang and dang2 are links to nothing; tofold and tofold2
// are links to the folder lfold, s-tofold is renamed over the first.
void MakeFlagged(const std::string& root) {
  for (const char* name : {"imm", "app", "nd", "nd2", "s-imm", "s-app", "s-idir", "s-adir", "s-nd2", "s-taken"})
    WriteBytes(root + "/" + name, std::string(name) + "\n");
  for (const char* folder : {"idir", "adir"}) {
    EXPECT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
    WriteBytes(root + "/" + folder + "/in", "in\n");
  }
  WriteBytes(root + "/adir/taken", "taken\n");
  for (const char* folder : {"adir/hollow", "s-hollow", "inh", "lfold"}) EXPECT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
  EXPECT_EQ(::symlink("/nowhere", (root + "/dang").c_str()), 0);
  EXPECT_EQ(::symlink("dang2", (root + "/dang2").c_str()), 0);
  WriteBytes(root + "/s-tofold", "s-tofold\n");
  for (const char* link : {"tofold", "tofold2"}) EXPECT_EQ(::symlink("lfold", (root + "/" + link).c_str()), 0);
  EXPECT_EQ(quiet("cd '" + root + "' && chattr +i imm idir && chattr +a app adir && chattr +d nd nd2"), 0);
  // One at a time: a flag this layout does not take (project inheritance
  // without its feature) is left off without taking the others along.
  for (const char* flag : {"A", "S", "D", "d", "s", "t", "u", "P", "j"}) quiet("chattr +" + std::string(flag) + " '" + root + "/inh'");
}

void PrepareFlagged(const std::string& image) {
  const std::string at = image + ".made";
  fs::create_directories(at);
  ASSERT_EQ(quiet("mount -o loop '" + image + "' '" + at + "'"), 0) << "no kernel mount here";
  MakeFlagged(at);
  quiet("umount '" + at + "'");
}

// Every change immutable and append-only forbid, and the appends the latter
// allows, with what each call answered and what the files read afterwards.
std::string TryFlagRules(const std::string& root) {
  std::string out;
  for (const std::string name : {"imm", "app"}) {
    const std::string path = root + "/" + name;
    struct stat st {};
    ::stat(path.c_str(), &st);
    const int rw = ::open(path.c_str(), O_RDWR);
    out += Outcome(name + " O_RDWR", rw);
    if (rw >= 0) ::close(rw);
    out += name + " O_WRONLY: " + std::to_string(OpenForWriting(path, 0)) + "\n";
    out += name + " O_APPEND write: " + std::to_string(OpenForWriting(path, O_APPEND)) + "\n";
    out += name + " O_APPEND|O_TRUNC: " + std::to_string(OpenForWriting(path, O_APPEND | O_TRUNC)) + "\n";
    out += Outcome(name + " truncate", ::truncate(path.c_str(), 1));
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    out += Outcome(name + " utimensat", ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    // What is shown already: the mount takes nothing else.
    out += Outcome(name + " chmod", ::chmod(path.c_str(), st.st_mode & 07777));
    out += Outcome(name + " chown", ::chown(path.c_str(), st.st_uid, st.st_gid));
    out += Outcome(name + " rename", ::rename(path.c_str(), (path + ".moved").c_str()));
    out += Outcome(name + " replaced", ::rename((root + "/s-" + name).c_str(), path.c_str()));
    out += Outcome(name + " unlink", ::unlink(path.c_str()));
    out += name + " reads " + ReadWhole(path);
  }
  for (const std::string name : {"idir", "adir"}) {
    const std::string path = root + "/" + name;
    const int created = ::open((path + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    out += Outcome(name + " create", created);
    if (created >= 0) ::close(created);
    out += Outcome(name + " mkdir", ::mkdir((path + "/sub").c_str(), 0755));
    out += Outcome(name + " rename out", ::rename((path + "/in").c_str(), (root + "/out-" + name).c_str()));
    out += Outcome(name + " rename in", ::rename((root + "/s-" + name).c_str(), (path + "/moved").c_str()));
    out += Outcome(name + " unlink in", ::unlink((path + "/in").c_str()));
    out += Outcome(name + " rmdir", ::rmdir(path.c_str()));
    out += name + "/in reads " + ReadWhole(path + "/in");
  }
  // A name in an append-only folder cannot be taken over either: the name
  // that was there would leave it.
  out += Outcome("adir replaced", ::rename((root + "/s-taken").c_str(), (root + "/adir/taken").c_str()));
  out += Outcome("adir folder over an empty one",
                 ::rename((root + "/s-hollow").c_str(), (root + "/adir/hollow").c_str()));
  out += "adir/taken reads " + ReadWhole(root + "/adir/taken");
  return out;
}

// A new file and folder in inh (their flags are read from the disk
// afterwards), a file's preferred I/O size, links to nothing renamed and
// removed, and links to a folder renamed over and renamed: each the link
// itself, never the folder it leads to.
std::string TryInheritBlockSizeAndLinks(const std::string& root) {
  const int created = ::open((root + "/inh/file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  std::string out = Outcome("inh create", created);
  if (created >= 0) ::close(created);
  out += Outcome("inh mkdir", ::mkdir((root + "/inh/folder").c_str(), 0755));
  struct stat st {};
  out += Outcome("stat", ::stat((root + "/nd").c_str(), &st));
  out += "st_blksize " + std::to_string(st.st_blksize) + "\n";
  out += Outcome("dangling rename", ::rename((root + "/dang").c_str(), (root + "/dang-moved").c_str()));
  out += Outcome("dangling unlink", ::unlink((root + "/dang-moved").c_str()));
  out += Outcome("looping unlink", ::unlink((root + "/dang2").c_str()));
  out += Outcome("rename over a link to a folder", ::rename((root + "/s-tofold").c_str(), (root + "/tofold").c_str()));
  out += Outcome("link to a folder renamed", ::rename((root + "/tofold2").c_str(), (root + "/tofold3").c_str()));
  return out;
}

// Whiteouts are not built: refused, where a plain rename in their place would
// answer success for something else. What is wrong, through our mount only.
std::string RefuseWhiteout(const std::string& root) {
  const std::string from = root + "/s-nd2", to = root + "/whited";
  const int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_WHITEOUT);
  std::string problems;
  if (moved == 0 || errno != EINVAL) problems += Outcome("RENAME_WHITEOUT", moved);
  if (ReadWhole(from) != "s-nd2\n" || ::access(to.c_str(), F_OK) == 0) problems += "the names changed\n";
  return problems;
}

// nodump asks only that backups pass a file by: it goes and is replaced.
std::string TryNoDump(const std::string& root) {
  std::string out = Outcome("nd unlink", ::unlink((root + "/nd").c_str()));
  out += Outcome("nd2 replaced", ::rename((root + "/s-nd2").c_str(), (root + "/nd2").c_str()));
  out += "nd2 reads " + ReadWhole(root + "/nd2");
  return out + Outcome("nd is gone", ::access((root + "/nd").c_str(), F_OK));
}

// The names of a folder and the flags and bytes of each, as debugfs reads them.
std::string FlaggedState(const std::string& image) {
  std::string state;
  for (const char* folder : {"/", "/idir", "/adir", "/inh", "/lfold"}) {
    std::istringstream lines(debugfs(image, std::string("ls -p ") + folder));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      // /inode/mode/uid/gid/name/size/
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '/');) fields.push_back(field);
      // The tree MakeFlagged made, and what moved into it.
      const std::string name = fields.size() >= 6 ? fields[5] : "";
      const bool made = name == "in" || name == "new" || name == "sub" || name == "moved" || name.starts_with("s-") ||
                        name.starts_with("out-") || name.starts_with("imm") || name.starts_with("app") ||
                        name.starts_with("nd") || name == "idir" || name == "adir" || name == "taken" ||
                        name == "hollow" || name == "inh" || name == "file" || name == "folder" ||
                        name.starts_with("dang") || name.starts_with("tofold") || name == "lfold";
      if (made) names.push_back(std::string(folder == std::string("/") ? "" : folder) + "/" + name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string stat = debugfs(image, "stat " + name);
      const size_t flags = stat.find("Flags: ");
      state += name + " " + (flags == std::string::npos ? "?" : stat.substr(flags, stat.find('\n', flags) - flags));
      if (stat.find("Type: regular") != std::string::npos) state += " " + debugfs(image, "cat " + name);
      state += "\n";
    }
  }
  return state;
}

// A row that makes the flagged tree on both images, runs try through each
// mount and compares what each call answered and what the volume holds after.
// oursOnly, when given, runs through our mount first and tells what is wrong.
Row FlagRow(const char* name, std::string (*attempt)(const std::string&),
            std::string (*oursOnly)(const std::string&) = nullptr) {
  auto ours = std::make_shared<std::string>(), kernels = std::make_shared<std::string>();
  return Row{
      name, [](const std::string& image, const Layout&) { PrepareFlagged(image); },
      [ours, attempt, oursOnly](const std::string& mnt, const std::string&) {
        const std::string problems = oursOnly ? oursOnly(mnt) : std::string();
        *ours = attempt(mnt);
        return problems;
      },
      nullptr,
      [kernels, attempt](const std::string& mnt) {
        MakeFlagged(mnt);
        *kernels = attempt(mnt);
      },
      [ours, kernels](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
        std::string problems;
        if (*ours != *kernels) problems += "answers:\n" + *ours + "the kernel's:\n" + *kernels;
        const std::string state = FlaggedState(image), kernelState = FlaggedState(kernelImage);
        if (state != kernelState) problems += "left:\n" + state + "the kernel left:\n" + kernelState;
        return problems;
      }};
}

// ---- sizes past the volume's maximum, times outside 1970-2106 ----

// A size no block-mapped file on a volume of 1 KiB blocks can reach (16 GiB
// is its limit), which files with extents can.
constexpr off_t kTerabyte = off_t{1} << 40;

std::string TrySizePastMaximum(const std::string& root) {
  const std::string path = root + "/d/keep";
  std::string out = Outcome("truncate 1 TiB", ::truncate(path.c_str(), kTerabyte));
  const int fd = ::open(path.c_str(), O_WRONLY);
  out += Outcome("open", fd);
  if (fd >= 0) {
    out += Outcome("pwrite before 1 TiB", static_cast<int>(::pwrite(fd, "z", 1, kTerabyte - 2)));
    ::close(fd);
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  return out + "size " + std::to_string(st.st_size) + "\n";
}

// 1969-12-31 and 2200-01-01 as the inode keeps them: the low 32 bits of the
// seconds (signed), and epoch bits in the extra field.
struct StoredTime {
  const char* path;
  const char* seconds;
  const char* extra;
  std::int64_t shown;
};
const StoredTime kStoredTimes[] = {{"d/keep", "0xfffeae80", "0x0", -86400}, {"victim", "0xb09e1900", "0x2", 7258118400}};

std::string ShownTimes(const std::string& root) {
  std::string out;
  for (const StoredTime& t : kStoredTimes) {
    struct stat st {};
    out += Outcome(std::string("stat ") + t.path, ::stat((root + "/" + t.path).c_str(), &st));
    out += std::string(t.path) + " mtime " + std::to_string(static_cast<std::int64_t>(st.st_mtime)) + "\n";
  }
  return out;
}

// ---- times below the second ----

std::string ShownTime(const timespec& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return text;
}

bool Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Times set by utimensat: below the second (in the 100 ns steps the engine
// keeps), before 1970, and past 2038 in the first and second epochs.
struct SetTimes {
  const char* name;
  timespec access, modification;
};
const SetTimes kSetTimes[] = {
    {"sub-second", {1700000000, 123456700}, {1700000001, 999999900}},
    {"before-1970", {-1234567890, 500000000}, {-1, 100}},
    {"after-2038", {4102444800, 250000000}, {2147483648, 700}},
    {"after-2242", {10413792000, 1000}, {8589934592, 999999000}},
};

// A row of changes, each a few milliseconds after the one before (well
// inside one second), and which of the watched paths' mtime and ctime each
// moved; then the times set explicitly, as stat reads them back. The same
// calls through the kernel's mount must give the same record.
std::string ChangeTimes(const std::string& root) {
  const std::string dir = root + "/t";
  std::string out = Outcome("mkdir t", ::mkdir(dir.c_str(), 0755));
  auto times = [&](const std::string& name) {
    struct stat st {};
    ::lstat((dir + "/" + name).c_str(), &st);
    return std::make_pair(st.st_mtim, st.st_ctim);
  };
  // Each watched path is a name, or "old>new" for an object the change renames.
  auto change = [&](const std::string& what, const std::vector<std::string>& watched, const std::function<int()>& act) {
    std::vector<std::pair<timespec, timespec>> before;
    for (const std::string& name : watched) before.push_back(times(name.substr(0, name.find('>'))));
    ::usleep(15000);
    const int result = act();
    std::string line = Outcome(what, result);
    line.pop_back();
    for (size_t i = 0; i < watched.size(); ++i) {
      const size_t arrow = watched[i].find('>');
      const auto after = times(arrow == std::string::npos ? watched[i] : watched[i].substr(arrow + 1));
      line += " " + watched[i] + ":" + (Earlier(before[i].first, after.first) ? "m" : "-") +
              (Earlier(before[i].second, after.second) ? "c" : "-");
    }
    out += line + "\n";
  };
  auto writeTo = [&](const char* name, int flags, const char* bytes) {
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) return -1;
    const ssize_t n = ::write(fd, bytes, std::strlen(bytes));
    ::close(fd);
    return n < 0 ? -1 : 0;
  };
  const std::string f = dir + "/f";
  change("create f", {"."}, [&] { return writeTo("f", O_CREAT, "a"); });
  change("write f", {"f"}, [&] { return writeTo("f", O_APPEND, "b"); });
  change("write f again", {"f"}, [&] { return writeTo("f", O_APPEND, "c"); });
  change("truncate f", {"f"}, [&] { return ::truncate(f.c_str(), 1); });
  change("rename f g", {".", "f>g"}, [&] { return ::rename(f.c_str(), (dir + "/g").c_str()); });
  change("rename g f", {".", "g>f"}, [&] { return ::rename((dir + "/g").c_str(), f.c_str()); });
  change("create h", {"."}, [&] { return writeTo("h", O_CREAT, "h"); });
  change("unlink h", {"."}, [&] { return ::unlink((dir + "/h").c_str()); });
  change("mkdir sub", {"."}, [&] { return ::mkdir((dir + "/sub").c_str(), 0755); });
  change("rmdir sub", {"."}, [&] { return ::rmdir((dir + "/sub").c_str()); });
  change("utimensat f now", {"f"}, [&] { return ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); });
  for (const SetTimes& t : kSetTimes) {
    const std::string path = dir + "/" + t.name;
    WriteBytes(path, "x");
    const timespec both[2] = {t.access, t.modification};
    out += Outcome(std::string("utimensat ") + t.name, ::utimensat(AT_FDCWD, path.c_str(), both, 0));
  }
  // UTIME_OMIT keeps the access time that the row above set.
  const timespec omit[2] = {{0, UTIME_OMIT}, {1700000002, 400}};
  out += Outcome("utimensat omit", ::utimensat(AT_FDCWD, (dir + "/sub-second").c_str(), omit, 0));
  for (const SetTimes& t : kSetTimes) {
    struct stat st {};
    out += Outcome(std::string("stat ") + t.name, ::stat((dir + "/" + t.name).c_str(), &st));
    out += std::string(t.name) + " atime " + ShownTime(st.st_atim) + " mtime " + ShownTime(st.st_mtim) + "\n";
  }
  return out;
}

// Whether two records of ChangeTimes agree: the same answers and times
// set, and every time the kernel's change moved moved here too. (The
// kernel's coarse clock now and then gives a change the time the last one
// had: a time it did not move is no fault here.)
bool AsMovedAsTheKernels(const std::string& ours, const std::string& kernels) {
  std::istringstream a(ours), b(kernels);
  std::string x, y;
  while (a >> x) {
    if (!(b >> y)) return false;
    if (x == y) continue;
    // "path:mc": m and c where the kernel's moved them, either where it did not.
    const size_t colon = x.rfind(':');
    if (colon == std::string::npos || x.size() != colon + 3 || x.compare(0, colon + 1, y, 0, colon + 1) != 0 ||
        y.size() != x.size())
      return false;
    for (size_t i = colon + 1; i < x.size(); ++i)
      if (y[i] != '-' && x[i] != y[i]) return false;
  }
  return !(b >> y);
}

// The inode fields of the times a row of ChangeTimes left: the set ones
// exactly as the kernel encodes them, the stamped ones with nanoseconds
// wherever the kernel's have the extra field.
std::string StoredChangeTimes(const std::string& image, const std::string& kernelImage) {
  std::string problems;
  // "0xSSSSSSSS" or "0xSSSSSSSS:EEEEEEEE" as debugfs shows a time field (its
  // names are right-aligned in six columns).
  auto field = [](const std::string& which, const std::string& path, const std::string& name) {
    const std::string stat = "\n" + debugfs(which, "stat " + path),
                      label = "\n" + std::string(6 - name.size(), ' ') + name + ": ";
    const size_t at = stat.find(label);
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + label.size();
    return stat.substr(from, stat.find(" --", from) - from);
  };
  for (const SetTimes& t : kSetTimes) {
    for (const char* name : {"atime", "mtime"}) {
      const std::string path = std::string("t/") + t.name, ours = field(image, path, name),
                        kernels = field(kernelImage, path, name);
      if (ours != kernels) problems += path + " " + name + " " + ours + "; the kernel's: " + kernels + "\n";
    }
  }
  int stamped = 0, whole = 0;
  for (const char* path : {"t", "t/f"}) {
    for (const char* name : {"mtime", "ctime", "crtime"}) {
      const std::string ours = field(image, path, name), kernels = field(kernelImage, path, name);
      const size_t colon = ours.find(':');
      if ((colon == std::string::npos) != (kernels.find(':') == std::string::npos))
        problems += std::string(path) + " " + name + " " + ours + "; the kernel's: " + kernels + "\n";
      if (colon == std::string::npos) continue;
      ++stamped;
      whole += (std::strtoul(ours.c_str() + colon + 1, nullptr, 16) >> 2) == 0;
    }
  }
  // A stamp lands on a whole second once in ten million.
  if (stamped == 0 || whole != 0) problems += std::to_string(whole) + " of " + std::to_string(stamped) + " stamps in whole seconds\n";
  return problems;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // The special inodes stay exactly as they were: every field debugfs shows,
  // the long link's target block and the FIFO's (absent) blocks.
  auto specialState = [](const std::string& image) {
    std::string state;
    for (const char* name : kSpecial)
      state += debugfs(image, std::string("stat ") + name) + debugfs(image, std::string("blocks ") + name);
    return state + debugfs(image, "cat long");
  };
  auto before = std::make_shared<std::string>();
  auto changeTree = [](const std::string& mnt, const std::string&) {
    ChangeTree(mnt);
    return std::string();
  };
  rows.push_back(Row{
      "links, FIFOs and devices take no bytes and no size",
      [before, specialState](const std::string& image, const Layout&) { *before = specialState(image); },
      [](const std::string& mnt, const std::string& driver) {
        std::string problems;
        for (const char* name : kSpecial) {
          const std::string path = mnt + "/" + name;
          const std::string shown = ReadWhole(path);
          // The legacy driver opens what a link names, and these name nothing.
          const bool link = std::string(name) == "fast" || std::string(name) == "long";
          const bool followed = link && driver == "legacy";
          const int append = OpenForWriting(path, O_APPEND), emptied = OpenForWriting(path, O_TRUNC);
          const int truncated = ::truncate(path.c_str(), 0) ? errno : 0;
          for (const auto& [what, error] : {std::pair<const char*, int>{"append", append}, {"O_TRUNC", emptied},
                                            {"truncate", truncated}}) {
            const bool ok = followed ? error > 0 : Refused(error);
            if (!ok) problems += std::string(name) + ": " + what + " gave " + std::to_string(error) + "\n";
          }
          if (ReadWhole(path) != shown) problems += std::string(name) + " reads differently now\n";
        }
        return problems;
      },
      nullptr,
      nullptr,
      [before, specialState](const std::string& image, const std::string&, std::int64_t, std::int64_t) {
        const std::string now = specialState(image);
        return now == *before ? std::string() : "the special inodes changed:\n" + *before + "\n---\n" + now;
      }});
  rows.push_back(Row{
      "folder entries carry a type only on a volume with the feature",
      nullptr,
      changeTree,
      nullptr,
      ChangeTree,
      [](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
        std::string problems;
        for (const char* folder : {"/", "/d", "/d2", "/d2/sub"}) {
          const std::string ours = EntryTypes(image, folder), kernels = EntryTypes(kernelImage, folder);
          if (ours != kernels) problems += std::string(folder) + ": " + ours + "; the kernel's: " + kernels + "\n";
        }
        return problems;
      }});
  rows.push_back(Row{
      "a stamp writes the whole time",
      nullptr,
      changeTree,
      nullptr,
      ChangeTree,
      [](const std::string& image, const std::string& kernelImage, std::int64_t from, std::int64_t to) {
        std::string problems;
        for (const char* path : {"d", "victim"}) {
          for (const char* field : {"mtime", "ctime"}) {
            const InodeTime ours = TimeOf(image, path, field), kernels = TimeOf(kernelImage, path, field);
            const std::string what = std::string(path) + " " + field;
            // The kernel stamps the change's time too.
            if (!kernels.found || kernels.seconds < from - 1 || kernels.seconds > to + 1)
              problems += what + ": the kernel's stamp is " + std::to_string(kernels.seconds) + "\n";
            if (!ours.found || ours.seconds < from - 1 || ours.seconds > to + 1)
              problems += what + " is " + std::to_string(ours.seconds) + ", not in [" + std::to_string(from) + ", " +
                          std::to_string(to) + "]\n";
            // The stamp's own nanoseconds, none of the old ones (16,320 ns in epoch 1).
            if (ours.nanoseconds == 16320) problems += what + " kept the old nanoseconds\n";
          }
        }
        return problems;
      }});
  // A damaged inode on a checksummed volume: every setter's refusal reaches
  // the program. Elsewhere the same calls succeed, as through the kernel.
  auto damaged = std::make_shared<std::uint64_t>(0);
  rows.push_back(Row{
      "attribute, time and size changes answer what the driver did",
      [damaged](const std::string& image, const Layout& layout) {
        *damaged = layout.checksums ? InodeByte(image, "/victim") : 0;
        if (*damaged) FlipByte(image, *damaged);
      },
      [damaged](const std::string& mnt, const std::string&) {
        const std::string path = mnt + "/victim";
        // The size first: a read-only file takes none.
        const int truncated = ::truncate(path.c_str(), 100) ? errno : 0;
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        const int emptied = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        const int touched = ::utimensat(AT_FDCWD, path.c_str(), times, 0) ? errno : 0;
        const int chmodded = ::chmod(path.c_str(), 0444) ? errno : 0;
        const int expected = *damaged ? EIO : 0;
        std::string problems;
        for (const auto& [what, error] : {std::pair<const char*, int>{"chmod", chmodded}, {"utimensat", touched},
                                          {"truncate", truncated}, {"O_TRUNC", emptied}})
          if (error != expected)
            problems += std::string(what) + " gave " + std::to_string(error) + ", not " + std::to_string(expected) + "\n";
        return problems;
      },
      [damaged](const std::string& image) {
        if (*damaged) FlipByte(image, *damaged);
      },
      [](const std::string& mnt) {
        const std::string path = mnt + "/victim";
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(::truncate(path.c_str(), 100), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0444), 0);
      },
      [damaged](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
        // Refused: the inode as it was made. Taken: as the kernel left it.
        const std::string mode = "stat /victim";
        auto fields = [&](const std::string& from) {
          const std::string stat = debugfs(from, mode);
          const size_t m = stat.find("Mode:"), s = stat.find("Size: ");
          return (m == std::string::npos ? "?" : stat.substr(m, 12)) + " " +
                 (s == std::string::npos ? "?" : stat.substr(s, stat.find('\n', s) - s)) + " mtime " +
                 std::to_string(TimeOf(from, "/victim", "mtime").seconds);
        };
        const std::string ours = fields(image);
        if (*damaged) {
          return ours.find("Mode:  0644") != std::string::npos && ours.find("Size: 3000") != std::string::npos
                     ? std::string()
                     : "a refused change left " + ours + "\n";
        }
        const std::string kernels = fields(kernelImage);
        return ours == kernels ? std::string() : ours + "; the kernel's: " + kernels + "\n";
      }});
  // lost+found holds names in the form of those a mount gives objects
  // unlinked while open: a file and an empty folder really left by a killed
  // mount (marked), and
  // what a user or damage put there: a file and an empty folder named with
  // their own numbers, a second link of a live file (marked, but with two
  // links), a marked file whose name numbers another inode, and an entry
  // that points at a live file whose count does not know of it (the
  // damaged image; restore takes the entry away again so that e2fsck can
  // judge the rest). The clean-up of the writable mount removes the first
  // two and nothing else; the kernel's mount of the same image keeps them all.
  auto heldNames = std::make_shared<std::vector<std::string>>();
  auto prepareHeld = [heldNames](const std::string& image, const Layout&) {
    for (const std::string& target : {image, KernelImageBeside(image)}) {
      const std::string dir = fs::path(image).parent_path().string(), script = dir + "/held-script";
      WriteBytes(script, "cd lost+found\nwrite /dev/null ours\nwrite /dev/null users\nmkdir folder\n"
                         "write /dev/null other\nmkdir ourfolder\n");
      EXPECT_EQ(quiet("debugfs -w -f '" + script + "' '" + target + "'"), 0);
      const unsigned ours = InodeOf(target, "lost+found/ours"), users = InodeOf(target, "lost+found/users"),
                     folder = InodeOf(target, "lost+found/folder"), other = InodeOf(target, "lost+found/other"),
                     keep = InodeOf(target, "d/keep"), old = InodeOf(target, "d/old"),
                     ourFolder = InodeOf(target, "lost+found/ourfolder");
      const std::string held = "lost+found/.open-unlinked-";
      *heldNames = {".open-unlinked-" + std::to_string(ours), ".open-unlinked-" + std::to_string(ourFolder)};
      auto rename = [&](const std::string& from, unsigned number) {
        return "ln lost+found/" + from + " " + held + std::to_string(number) + "\nunlink lost+found/" + from + "\n";
      };
      WriteBytes(script, "ea_set lost+found/ours trusted.tessory.held " + std::to_string(ours) + "\n" +
                             rename("ours", ours) + "ea_set lost+found/ourfolder trusted.tessory.held " +
                             std::to_string(ourFolder) + "\n" + rename("ourfolder", ourFolder) + rename("users", users) + rename("folder", folder) +
                             "ea_set lost+found/other trusted.tessory.held " + std::to_string(other) + "\n" +
                             rename("other", keep + 100) + "ea_set d/keep trusted.tessory.held " +
                             std::to_string(keep) + "\nln d/keep " + held + std::to_string(keep) +
                             "\nsif d/keep links_count 2\nln d/old " + held + std::to_string(old) + "-1\n");
      EXPECT_EQ(quiet("debugfs -w -f '" + script + "' '" + target + "'"), 0);
    }
  };
  auto restoreHeld = [](const std::string& image) {
    for (const std::string& target : {image, KernelImageBeside(image)}) {
      const unsigned old = InodeOf(target, "d/old");
      quiet("debugfs -w -R 'unlink lost+found/.open-unlinked-" + std::to_string(old) + "-1' '" + target + "'");
    }
  };
  rows.push_back(Row{
      "the clean-up removes only what a mount held",
      prepareHeld,
      [heldNames](const std::string& mnt, const std::string&) {
        std::string problems;
        std::vector<std::string> shown;
        for (const auto& entry : fs::directory_iterator(mnt + "/lost+found"))
          shown.push_back(entry.path().filename().string());
        std::sort(shown.begin(), shown.end());
        for (const std::string& held : *heldNames)
          if (std::find(shown.begin(), shown.end(), held) != shown.end()) problems += held + " is still there\n";
        if (shown.size() != 5) problems += "lost+found shows " + std::to_string(shown.size()) + " names, not 5\n";
        if (ReadWhole(mnt + "/d/keep") != "keep" || ReadWhole(mnt + "/d/old") != "old")
          problems += "a live file reads differently\n";
        return problems;
      },
      restoreHeld,
      [](const std::string& mnt) { EXPECT_TRUE(fs::exists(mnt + "/lost+found")); },
      [heldNames](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
        std::vector<std::string> kernels = NamesIn(kernelImage, "lost+found");
        for (const std::string& name : *heldNames) {
          const auto held = std::find(kernels.begin(), kernels.end(), name);
          if (held == kernels.end()) return "the kernel's image has no " + name + "\n";
          kernels.erase(held);
        }
        const std::vector<std::string> ours = NamesIn(image, "lost+found");
        std::string problems;
        if (ours != kernels) {
          problems += "lost+found holds";
          for (const std::string& name : ours) problems += " " + name;
          problems += "; the kernel's, less the held names:";
          for (const std::string& name : kernels) problems += " " + name;
          problems += "\n";
        }
        if (debugfs(image, "stat d/keep").find("Links: 2") == std::string::npos)
          problems += "d/keep lost a link\n";
        return problems;
      }});
  // Names the kernel wrote that no Windows name holds as they are: listed
  // as their bytes, each opened by its own, and renamed, removed and made by
  // them, as through the kernel's mount of the same image.
  auto ourNames = std::make_shared<std::string>(), kernelsNames = std::make_shared<std::string>();
  rows.push_back(Row{
      "names are their bytes",
      [](const std::string& image, const Layout&) {
        for (const std::string& target : {image, KernelImageBeside(image)}) {
          const std::string writer = fs::path(image).parent_path().string() + "/writer";
          fs::create_directories(writer);
          ASSERT_EQ(quiet("mount -o loop '" + target + "' '" + writer + "'"), 0) << "no kernel mount here";
          fs::create_directories(writer + "/names/" + kAwkwardFolder + "/sub\xFF");
          for (const auto& [name, content] : kAwkwardNames) WriteBytes(writer + "/names/" + name, content);
          WriteBytes(writer + "/names/" + kAwkwardFolder + "/x\x01", "x");
          WriteBytes(writer + "/names/" + kAwkwardFolder + "/sub\xFF/y\xEF\x80\x81", "y");
          quiet("umount '" + writer + "'");
        }
      },
      [ourNames](const std::string& mnt, const std::string&) {
        *ourNames = UseAwkwardNames(mnt);
        return std::string();
      },
      nullptr,
      [kernelsNames](const std::string& mnt) { *kernelsNames = UseAwkwardNames(mnt); },
      [ourNames, kernelsNames](const std::string& image, const std::string&, std::int64_t, std::int64_t) {
        if (*ourNames == *kernelsNames) return std::string();
        return "through the mount:\n" + *ourNames + "through the kernel's:\n" + *kernelsNames;
      }});
  rows.push_back(FlagRow("immutable and append-only files and folders refuse what the kernel refuses", TryFlagRules));
  rows.push_back(FlagRow("a nodump file is removed and replaced", TryNoDump));
  rows.push_back(FlagRow("new objects take their folder's flags; a file's I/O size is the block size; links to "
                         "nothing are renamed and removed; whiteouts are refused",
                         TryInheritBlockSizeAndLinks, RefuseWhiteout));
  {
    auto ours = std::make_shared<std::string>(), kernels = std::make_shared<std::string>();
    rows.push_back(Row{
        "a size past the volume's maximum is refused and changes nothing", nullptr,
        [ours](const std::string& mnt, const std::string&) {
          *ours = TrySizePastMaximum(mnt);
          return std::string();
        },
        nullptr, [kernels](const std::string& mnt) { *kernels = TrySizePastMaximum(mnt); },
        [ours, kernels](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
          std::string problems;
          if (*ours != *kernels) problems += "answers:\n" + *ours + "the kernel's:\n" + *kernels;
          auto size = [](const std::string& from) {
            const std::string stat = debugfs(from, "stat /d/keep");
            const size_t at = stat.find("Size: ");
            return at == std::string::npos ? std::string("?") : stat.substr(at, stat.find('\n', at) - at);
          };
          if (size(image) != size(kernelImage)) problems += size(image) + "; the kernel's: " + size(kernelImage) + "\n";
          return problems;
        }});
  }
  {
    auto shown = std::make_shared<std::string>();
    rows.push_back(Row{
        "times before 1970 and after 2106 show as stored",
        [](const std::string& image, const Layout&) {
          std::string script;
          for (const StoredTime& t : kStoredTimes)
            script += std::string("set_inode_field ") + t.path + " mtime " + t.seconds + "\nset_inode_field " + t.path +
                      " mtime_extra " + t.extra + "\n";
          WriteBytes(image + ".times", script);
          EXPECT_EQ(quiet("debugfs -w -f '" + image + ".times' '" + image + "'"), 0);
        },
        [shown](const std::string& mnt, const std::string&) {
          *shown = ShownTimes(mnt);
          return std::string();
        },
        nullptr, nullptr,
        [shown](const std::string& image, const std::string&, std::int64_t, std::int64_t) {
          // The kernel's reading of the same image, and what it holds.
          const std::string at = image + ".check";
          fs::create_directories(at);
          if (quiet("mount -o ro,loop '" + image + "' '" + at + "'") != 0) return std::string("no kernel mount\n");
          const std::string kernels = ShownTimes(at);
          quiet("umount '" + at + "'");
          std::string problems;
          if (*shown != kernels) problems += "shown:\n" + *shown + "the kernel shows:\n" + kernels;
          for (const StoredTime& t : kStoredTimes)
            if (TimeOf(image, t.path, "mtime").seconds != t.shown)
              problems += std::string(t.path) + " holds " + std::to_string(TimeOf(image, t.path, "mtime").seconds) + "\n";
          return problems;
        }});
  }
  {
    auto ours = std::make_shared<std::string>(), kernels = std::make_shared<std::string>();
    rows.push_back(Row{
        "times below the second, before 1970 and past 2038 as the kernel keeps them", nullptr,
        [ours](const std::string& mnt, const std::string&) {
          *ours = ChangeTimes(mnt);
          return std::string();
        },
        nullptr, [kernels](const std::string& mnt) { *kernels = ChangeTimes(mnt); },
        [ours, kernels](const std::string& image, const std::string& kernelImage, std::int64_t, std::int64_t) {
          std::string problems = StoredChangeTimes(image, kernelImage);
          if (!AsMovedAsTheKernels(*ours, *kernels))
            problems += "through the mount:\n" + *ours + "the kernel's:\n" + *kernels;
          return problems;
        }});
  }
  return rows;
}

}  // namespace

TEST(TorvMountExtRules, EachRowHoldsOnEveryLayoutWithEitherDriver) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string mnt = root.path() + "/mnt", kmnt = root.path() + "/kernel";
  fs::create_directories(mnt);
  fs::create_directories(kmnt);
  const std::vector<Row> rows = Rows();
  for (const Layout& layout : kLayouts) {
    const std::string made = MakeImage(root.path(), layout);
    for (const std::string driver : {"ext", "legacy"}) {
      if (driver == "legacy" && (layout.checksums || layout.journal)) continue;  // the legacy driver does not write it
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(layout.name) + ", " + driver + " driver: " + row.name);
        const std::string image = root.path() + "/volume.img", kernelImage = root.path() + "/kernel.img";
        fs::copy_file(made, image, fs::copy_options::overwrite_existing);
        fs::copy_file(made, kernelImage, fs::copy_options::overwrite_existing);
        if (row.prepare) row.prepare(image, layout);
        const std::int64_t from = std::time(nullptr);
        {
          RwMount mount(image, mnt, driver, true, "ext", root.path() + "/torv-mount.err");
          ASSERT_TRUE(mount.mounted()) << "exit status " << mount.stop() << ": " << mount.errors();
          EXPECT_EQ(row.through(mnt, driver), "");
          mount.stop();
        }
        if (row.restore) row.restore(image);
        std::int64_t to = std::time(nullptr);
        if (row.kernel) {
          ASSERT_EQ(quiet("mount -o loop '" + kernelImage + "' '" + kmnt + "'"), 0) << "no kernel mount here";
          row.kernel(kmnt);
          quiet("umount '" + kmnt + "'");
          to = std::time(nullptr);
          EXPECT_EQ(FsckProblems(kernelImage), "");
        }
        EXPECT_EQ(FsckProblems(image), "");
        EXPECT_EQ(row.after(image, kernelImage, from, to), "");
      }
    }
  }
}
