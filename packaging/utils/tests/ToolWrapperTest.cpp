#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ToolRunner.h"
#include "platform/tests/DriveImage.h"

namespace {

using drivetest::runCommand;
using drivetest::sha256;

TEST(ToolOutput, CarriageReturnsBecomeBackspacesOverTheLineShown) {
  struct Case {
    std::vector<std::string> chunks;
    std::string relayed;
  } cases[] = {
      {{"10%\r20%\r"}, "10%\b\b\b20%\b\b\b"},
      {{"a\nbc\rd"}, "a\nbc\b\bd"},
      {{"ab", "c\r"}, "abc\b\b\b"},                 // the count carries across reads
      {{"\xc3\xa9t\xc3\xa9\r"}, "\xc3\xa9t\xc3\xa9\b\b\b"},  // characters, not bytes
      {{"abc\b\bX\r"}, "abc\b\bX\b\b"},
      {{"\x01|==  | 50%\x02\n"}, "|==  | 50%\n"},   // e2fsck's bracket bytes go
      {{"a\tb\r"}, "a\tb\b\b\b"},
  };
  for (const auto& c : cases) {
    size_t column = 0;
    std::string out;
    for (const auto& chunk : c.chunks) out += tooling::CarriageReturnsToBackspaces(chunk, column);
    EXPECT_EQ(out, c.relayed);
  }
}

// Runs a program through RunTool with this process's standard output (where
// RunTool relays the program's) caught in a file; the relayed text.
std::string relayedOutput(const std::vector<std::string>& argv, const std::string& file) {
  std::fflush(stdout);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  const int code = tooling::RunTool(argv);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(code, 0);
  return runCommand("cat " + file);
}

// The descriptors a program started by RunTool holds: its standard three and
// what this process itself hands down (anything without close-on-exec), never
// the runner's own pipes or its /dev/null.
TEST(ToolRun, TheToolGetsOnlyItsStandardDescriptorsAndWhatItsParentHandsDown) {
  drivetest::TempDir dir;
  std::set<int> expected{0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  // `ls` runs as the shell's child (the trailing `:` keeps the shell from
  // becoming ls; no redirection makes the shell save a descriptor) and lists
  // the shell's descriptors, the tool's as exec left them.
  std::istringstream listing(relayedOutput({"/bin/sh", "-c", "ls /proc/$$/fd; :"}, dir.path() + "/fds"));
  std::set<int> held;
  for (int fd; listing >> fd;) held.insert(fd);
  EXPECT_EQ(held, expected);
  // Standard input is /dev/null, not left closed.
  EXPECT_EQ(relayedOutput({"/bin/sh", "-c", "readlink /proc/$$/fd/0; :"}, dir.path() + "/stdin"), "/dev/null");
}

struct ToolRun {
  int code = -1;
  std::string output;
};

// One GPT image for every case: partition 1 ext4 "Linux", partition 2 an
// APFS container with the volume "Data", both 128 MiB (sparse).
class ToolWrappers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) return;
    s_dir = new drivetest::TempDir();
    s_image = s_dir->path() + "/disk.img";
    const std::string p2 = s_dir->path() + "/p2.img";
    runCommand("truncate -s 260M " + s_image + " && sgdisk -n1:2048:+128M -t1:8300 -n2:0:+128M -t2:af0a " + s_image +
               " >/dev/null && mke2fs -q -t ext4 -L Linux -E offset=1048576 " + s_image + " 128M && truncate -s 128M " +
               p2 + " && mkapfs -L Data " + p2 + " >/dev/null && dd if=" + p2 + " of=" + s_image +
               " bs=1M seek=129 conv=notrunc,sparse status=none && rm " + p2);
    s_hash = sha256(s_image);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (!s_dir) GTEST_SKIP() << "the disk tools need root and loop devices";
    if (runCommand("command -v apfsck || command -v fsck.apfs").empty()) GTEST_SKIP() << "apfsprogs is not installed";
  }
  void TearDown() override {
    if (!s_dir) return;
    // No tool run leaves a loop device behind, whatever its outcome.
    for (int i = 0; i < 3000 && !runCommand("losetup -a | grep " + s_dir->path()).empty(); ++i) ::usleep(20000);
    EXPECT_EQ(runCommand("losetup -a | grep " + s_dir->path()), "");
  }

  // Runs build/bin/utils/TOOL ARGS with the image (or `image`) as drive 0.
  static ToolRun tool(const std::string& name, const std::string& args, const std::string& image = s_image) {
    return toolWith("TESSORY_DRIVES='" + image + "'", name, args);
  }
  // Runs build/bin/utils/TOOL ARGS with the variable assignments `environment`.
  static ToolRun toolWith(const std::string& environment, const std::string& name, const std::string& args) {
    const std::string command = environment + " " TESSORY_BINARY_DIR "/bin/utils/" + name + " " + args;
    ToolRun run;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
      const int status = ::pclose(p);
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
  }
  static std::string copyOfImage(const std::string& name) {
    const std::string copy = s_dir->path() + "/" + name;
    runCommand("cp --sparse=always " + s_image + " " + copy);
    return copy;
  }
  // sha256 of a byte range of a file.
  static std::string rangeHash(const std::string& file, uint64_t mib, uint64_t count) {
    return runCommand("dd if=" + file + " bs=1M skip=" + std::to_string(mib) + " count=" + std::to_string(count) +
                      " status=none | sha256sum");
  }
  // "TYPE LABEL" as libblkid reads them at the offset.
  static std::string blkid(const std::string& file, uint64_t offset) {
    const std::string probe = "blkid -p -O " + std::to_string(offset) + " -o value ";
    return runCommand(probe + "-s TYPE " + file) + " " + runCommand(probe + "-s LABEL " + file);
  }

  static drivetest::TempDir* s_dir;
  static std::string s_image;
  static std::string s_hash;
};
drivetest::TempDir* ToolWrappers::s_dir = nullptr;
std::string ToolWrappers::s_image;
std::string ToolWrappers::s_hash;

TEST_F(ToolWrappers, VolprobeChecksTheApfsContainerOnAReadOnlyLoopDevice) {
  for (const char* device : {"/dev/sda2", "'\\\\?\\Harddisk0Partition2'"}) {
    const ToolRun run = tool("volprobe", std::string("-y -f ") + device);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("(read-only, /dev/loop"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The container and its volumes are consistent."), std::string::npos) << run.output;
  }
  EXPECT_EQ(sha256(s_image), s_hash);
}

// The GUI starts its tools without TESSORY_DRIVES: they number drives as the
// running service does, also when the service took its drives from the variable.
TEST_F(ToolWrappers, ToolsTakeTheDrivesOfAServiceStartedOnImages) {
  drivetest::TempDir root;
  const std::string rootVariable = "TESSORY_ROOT='" + root.path() + "'";
  const std::string pid = runCommand(rootVariable + " TESSORY_DRIVES='" + s_image +
                                     "' " TESSORY_BINARY_DIR "/bin/corvane_service >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  const pid_t service = static_cast<pid_t>(std::stol(pid));
  const std::string published = root.path() + "/run/tessory/drives";
  for (int i = 0; i < 6000 && !std::filesystem::exists(published); ++i) ::usleep(10000);
  std::ifstream in(published);
  std::stringstream table;
  table << in.rdbuf();
  EXPECT_EQ(table.str(), pid + "\n0 " + s_image + "\n");

  const ToolRun run = toolWith(rootVariable, "volprobe", "-n -f /dev/sda2");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("The container and its volumes are consistent."), std::string::npos) << run.output;

  ::kill(service, SIGTERM);
  for (int i = 0; i < 6000 && ::kill(service, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(service, 0), 0) << "the service did not stop";
  EXPECT_EQ(sha256(s_image), s_hash);
}

TEST_F(ToolWrappers, VolprobeFailsOnADamagedCopy) {
  const std::string damaged = copyOfImage("damaged.img");
  // Scribble over the checkpoint's first descriptor block (container block 1).
  runCommand("head -c 256 /dev/urandom | dd of=" + damaged + " bs=1 seek=" + std::to_string(129 * 1048576 + 4096 + 64) +
             " conv=notrunc status=none");
  const std::string before = sha256(damaged);
  const ToolRun run = tool("volprobe", "-n -f /dev/sda2", damaged);
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("The check found problems (exit code 1)."), std::string::npos) << run.output;
  EXPECT_EQ(sha256(damaged), before);
}

TEST_F(ToolWrappers, NamesThatDoNotResolveRunNothing) {
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"volprobe", "-y -f '/dev/sd{1'"},
      {"volprobe", "-n /dev/sdb2"},            // no drive 1
      {"extprobe", "-y -f /dev/sda3"},         // no partition 3
      {"extforge", "-t ext4 /dev/sdc1"},
      {"volforge", "-f '-v:My Disk' '/dev/sd{1'"},
      {"metasnap", "'\\\\?\\Harddisk1Partition1' --force --dump -f:/nonexistent/x.dmp"},
  };
  for (const auto& c : cases) {
    const ToolRun run = tool(c.tool, c.args);
    EXPECT_EQ(run.code, tooling::kToolUnusable) << c.tool << " " << c.args << ": " << run.output;
    EXPECT_NE(run.output.find("Cannot use the device"), std::string::npos) << run.output;
  }
  EXPECT_EQ(sha256(s_image), s_hash);
}

TEST_F(ToolWrappers, BadArgumentsAreRefused) {
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"volprobe", ""},          {"volprobe", "-x /dev/sda2"},           {"extprobe", "-f"},
      {"extforge", "/dev/sda1"},  // no type
      {"extforge", "-t xfs /dev/sda1"},
      {"volforge", "--bogus /dev/sda1"},
      {"metasnap", "/dev/sda2 --force -f:/tmp/x.dmp"},  // no --dump
      {"metasnap", "/dev/sda2 --dump"},                  // no file
      // Out of the range the dialogs send: refused before anything is granted.
      {"volforge", "-f --type:256 /dev/sda1"},
      {"volforge", "-f --type:-1 /dev/sda1"},
      {"volforge", "-f '--type:7 ' /dev/sda1"},
      {"volforge", "-f \"-v:$(printf 'a%.0s' $(seq 256))\" /dev/sda1"},
      {"volforge", "-f \"-v:$(printf 'a\\tb')\" /dev/sda1"},
      {"extforge", "-t ext4 -L \"$(printf 'a%.0s' $(seq 65))\" /dev/sda1"},
      {"extforge", "-t ext4 -L \"$(printf 'a\\nb')\" /dev/sda1"},
  };
  for (const auto& c : cases) {
    const ToolRun run = tool(c.tool, c.args);
    EXPECT_EQ(run.code, tooling::kToolUnusable) << c.tool << " " << c.args << ": " << run.output;
  }
}

TEST_F(ToolWrappers, MetasnapWritesANewDumpFile) {
  const std::string dump = s_dir->path() + "/Disk0Volume2.dmp";
  const ToolRun run = tool("metasnap", "'\\\\?\\Harddisk0Partition2' --force --dump -f:" + dump);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("Reading 0%30%60%80%100%"), std::string::npos) << run.output;
  std::ifstream in(dump);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* part : {"[Container superblock]", "[Checkpoint]", "[Container object map]", "Object map tree: ",
                           "[Volume 0]\nName: Data\n", "[First bytes]\n000000000000: ", "4e 58 53 42", "[Last bytes]"})
    EXPECT_NE(text.str().find(part), std::string::npos) << part << "\n" << text.str();

  // An existing file is never overwritten.
  const std::string before = sha256(dump);
  const ToolRun again = tool("metasnap", "/dev/sda2 --dump -f:" + dump);
  EXPECT_EQ(again.code, tooling::kToolUnusable) << again.output;
  EXPECT_EQ(sha256(dump), before);

  const std::string ext = s_dir->path() + "/Disk0Volume1.dmp";
  const ToolRun extRun = tool("metasnap", "/dev/sda1 -fs:ext --dump -f:" + ext);
  EXPECT_EQ(extRun.code, 0) << extRun.output;
  EXPECT_NE(runCommand("cat " + ext).find("File system: ext4"), std::string::npos);

  // Handed an open file, it writes there and opens nothing by the name, even
  // one that is free: the name only tells the reader where the dump went.
  const std::string handed = s_dir->path() + "/handed.dmp", named = s_dir->path() + "/named.dmp";
  const ToolRun handedRun = tool("metasnap", "/dev/sda1 -fs:ext --dump -f:" + named + " --fd:7 7>" + handed);
  EXPECT_EQ(handedRun.code, 0) << handedRun.output;
  EXPECT_NE(runCommand("cat " + handed).find("File system: ext4"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(named));
  EXPECT_EQ(tool("metasnap", "/dev/sda1 --dump -f:" + named + " --fd:x").code, tooling::kToolUnusable);
  // A number that names no open file is refused before any device is granted.
  const ToolRun closed = tool("metasnap", "/dev/sda1 -fs:ext --dump -f:" + named + " --fd:9 9>&-");
  EXPECT_EQ(closed.code, tooling::kToolUnusable) << closed.output;
  EXPECT_NE(closed.output.find("--fd:9 is no open file"), std::string::npos) << closed.output;
  EXPECT_FALSE(std::filesystem::exists(named));
  std::filesystem::remove(handed);
  std::filesystem::remove(dump);
  std::filesystem::remove(ext);
  EXPECT_EQ(sha256(s_image), s_hash);
}

// Run as root for a user (pkexec names the user), the dump tool writes only
// into the file that user opened and handed over: never to a name, and never
// into something that is not an empty regular file open for writing. Each run
// is logged with the user it was for.
TEST_F(ToolWrappers, MetasnapForAUserTakesOnlyAnEmptyRegularFileItWasHanded) {
  drivetest::TempDir root;
  const std::string named = s_dir->path() + "/named.dmp", empty = s_dir->path() + "/empty.dmp",
                    full = s_dir->path() + "/full.dmp";
  std::ofstream(full) << "kept\n";
  const std::string forUser = "TESSORY_ROOT='" + root.path() + "' PKEXEC_UID=1000 TESSORY_DRIVES='" + s_image + "'";
  struct Case {
    const char* what;
    std::string prefix, args, says;
  } cases[] = {
      {"a name", "", "--dump -f:" + named, "never to a name"},
      {"a device", "", "--dump -f:" + named + " --fd:0 </dev/null", "not a regular file"},
      {"a pipe", "true | ", "--dump -f:" + named + " --fd:0", "not a regular file"},
      {"a folder", "", "--dump -f:" + named + " --fd:7 7<" + s_dir->path(), "not a regular file"},
      {"a file open for reading", ": >" + empty + "; ", "--dump -f:" + named + " --fd:7 7<" + empty,
       "not open for writing"},
      {"a file with contents", "", "--dump -f:" + named + " --fd:0 0<>" + full, "not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = toolWith(c.prefix + forUser, "metasnap", "/dev/sda1 -fs:ext " + c.args);
    EXPECT_EQ(run.code, tooling::kToolUnusable) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Dumping"), std::string::npos) << "refused before the device: " << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(named));
  EXPECT_EQ(runCommand("cat " + full), "kept");  // runCommand drops the last line feed

  // The GUI's way: a new file of the user's as standard input.
  std::filesystem::remove(empty);
  const ToolRun handed = toolWith(": >" + empty + "; " + forUser, "metasnap",
                                  "/dev/sda1 -fs:ext --dump -f:" + named + " --fd:0 0<>" + empty);
  EXPECT_EQ(handed.code, 0) << handed.output;
  EXPECT_NE(runCommand("cat " + empty).find("File system: ext4"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(named));

  // One line as each run starts and one as it ends, naming the user.
  const std::string log = runCommand("cat " + root.path() + "/var/log/tessory/helpers.log");
  size_t starts = 0, refusals = 0, successes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" for uid 1000: metasnap '/dev/sda1' '-fs:ext' '--dump'"), std::string::npos) << line;
    starts += line.find(": started") != std::string::npos;
    refusals += line.find(": exit code 8") != std::string::npos;
    successes += line.find(": exit code 0") != std::string::npos;
  }
  EXPECT_EQ(starts, std::size(cases) + 1) << log;
  EXPECT_EQ(refusals, std::size(cases)) << log;
  EXPECT_EQ(successes, 1u) << log;
  struct stat info {};
  ASSERT_EQ(::stat((root.path() + "/var/log/tessory/helpers.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const std::string& file : {empty, full}) std::filesystem::remove(file);
  EXPECT_EQ(sha256(s_image), s_hash);
}

TEST_F(ToolWrappers, ExtprobeChecksAndExtforgeFormatsOnlyTheirPartition) {
  const ToolRun check = tool("extprobe", "-n -f /dev/sda1");
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_NE(check.output.find("Pass 5"), std::string::npos) << check.output;
  EXPECT_EQ(sha256(s_image), s_hash);

  const std::string copy = copyOfImage("format.img");
  const std::string head = rangeHash(copy, 0, 1), apfs = rangeHash(copy, 129, 131);
  // The label arrives as one word, as the format dialog's command line splits.
  const ToolRun format = tool("extforge", "-t ext2 -L 'My Vol' /dev/sda1", copy);
  EXPECT_EQ(format.code, 0) << format.output;
  EXPECT_EQ(blkid(copy, 1048576), "ext2 My Vol");
  EXPECT_EQ(rangeHash(copy, 0, 1), head);
  EXPECT_EQ(rangeHash(copy, 129, 131), apfs);
  const ToolRun repair = tool("extprobe", "-y -f /dev/sda1", copy);
  EXPECT_EQ(repair.code, 0) << repair.output;
  std::filesystem::remove(copy);
}

TEST_F(ToolWrappers, VolforgeMakesAContainerTheCheckerAccepts) {
  if (runCommand("command -v mkapfs").empty()) GTEST_SKIP() << "mkapfs is not installed";
  const std::string copy = copyOfImage("apfs.img");
  const std::string apfs = rangeHash(copy, 129, 131);
  const ToolRun format = tool("volforge", "-f --type:7 --nopercents '-v:Backup Disk' /dev/sda1", copy);
  EXPECT_EQ(format.code, 0) << format.output;
  EXPECT_EQ(blkid(copy, 1048576), "apfs ");  // libblkid reads no APFS volume name
  const ToolRun check = tool("volprobe", "-n /dev/sda1", copy);
  EXPECT_EQ(check.code, 0) << check.output;
  const std::string dump = s_dir->path() + "/new.dmp";
  EXPECT_EQ(tool("metasnap", "/dev/sda1 --dump -f:" + dump, copy).code, 0);
  EXPECT_NE(runCommand("cat " + dump).find("[Volume 0]\nName: Backup Disk\n"), std::string::npos);
  std::filesystem::remove(dump);
  EXPECT_EQ(rangeHash(copy, 129, 131), apfs);
  std::filesystem::remove(copy);
}

}  // namespace

namespace {

// The formatters and a repair never start on a partition the kernel has
// mounted: the wrapper refuses the write grant and the image keeps every
// byte; a read-only check of it still runs.
TEST_F(ToolWrappers, NothingWritesToAPartitionTheKernelHasMounted) {
  const std::string copy = copyOfImage("mounted.img");
  const std::string before = sha256(copy);
  {
    drivetest::KernelMount mount(*s_dir, copy, 1 << 20, 128 << 20);
    if (!mount.mounted()) GTEST_SKIP() << "the kernel does not mount ext4 from a loop device here";
    for (const char* run : {"volforge -f /dev/sda1", "extforge -t ext4 /dev/sda1", "extprobe -y -f /dev/sda1"}) {
      const std::string name(run, std::string_view(run).find(' '));
      const ToolRun refused = tool(name, std::string(run).substr(name.size() + 1), copy);
      EXPECT_EQ(refused.code, tooling::kToolUnusable) << run << ": " << refused.output;
      EXPECT_NE(refused.output.find("mounted"), std::string::npos) << run << ": " << refused.output;
    }
    const ToolRun check = tool("extprobe", "-n -f /dev/sda1", copy);
    EXPECT_EQ(check.code, 0) << check.output;
  }
  EXPECT_EQ(sha256(copy), before);
  std::filesystem::remove(copy);
}

}  // namespace
