/*
 * Tests the logger in two settings. LoggerTest gives a CLogger an output that keeps lines in
 * memory, so prefixes, masks, nesting, cutting and threading can be checked line by line.
 * FileOutputTest works on real files in a temporary folder and checks wrapping, opening, ownership
 * and links, mostly on CFileOutput alone and at the end through a logger. In both, the output is
 * handed over to the logger, so tests look at the shared Lines or at the file instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/CFileOutput.h"
#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "platform/Unicode.h"

namespace {

struct Lines {
  std::vector<std::string> lines;
};

class MemoryOutput : public IOutput {
 public:
  explicit MemoryOutput(Lines& sink) : m_sink(sink) {}
  // The view is copied, as it need not outlive the call. There is no lock here: the thread test
  // relies on the logger to make one write at a time.
  void write(std::string_view line) override { m_sink.lines.emplace_back(line); }
  uint32_t open() override { return 0; }

 private:
  Lines& m_sink;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.setOutput(std::make_unique<MemoryOutput>(out)); }
  // The indent stands before the first '[', so that bracket's position is the nesting depth.
  static size_t indentOf(const std::string& line) { return line.find('['); }

  // Declared before the logger and so destroyed after it: the logger's output holds a reference to
  // these lines.
  Lines out;
  CLogger logger;
};

TEST_F(LoggerTest, LineHasTimeAndThreadPrefix) {
  logger.report(0, 0, LOG_LEVEL_SERVICE, "hello %d\n", 42);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(out.lines[0], std::regex(R"(\[[0-9]+\]\[0x[0-9A-F]+\] hello 42\n)"))) << out.lines[0];

  // A clock that returns -1 stands for an unknown time, which is printed as XX. The rfind with
  // position 0 tests that the line starts with the prefix.
  logger.setClock([]() -> int64_t { return -1; });
  logger.report(0, 0, LOG_LEVEL_SERVICE, "x\n");
  EXPECT_EQ(out.lines[1].rfind("[XX:XX:XX][0x", 0), 0u) << out.lines[1];
}

// Each row sets both masks and reports one line carrying either a trace bit or a level bit. The
// rows with trace mask 2 and level mask 0 show that the masks work apart: the trace line passes
// while an error does not.
TEST_F(LoggerTest, MasksSelectLines) {
  struct Case {
    uint32_t traceMask, levelMask, traceBits, levelBits;
    bool written;
  } cases[] = {
      {0, 0, 0, LOG_LEVEL_ERROR, false},  // silence: not even errors
      {0, 0x80180000, 0, LOG_LEVEL_ERROR, true},
      {0, 0x80180000, 0, LOG_LEVEL_ENGINE, false},
      {0xFFFFFFFE, 0x801FFFFF, LOG_TRACE_PIPE, 0, false},  // the service never logs the pipe server
      {0xFFFFFFFE, 0x801FFFFF, 0, LOG_LEVEL_ENGINE, true},
      {2, 0, LOG_TRACE_GUI_ERROR, 0, true},
      {2, 0, 0, LOG_LEVEL_ERROR, false},
  };
  for (const auto& c : cases) {
    out.lines.clear();
    logger.setMasks(c.traceMask, c.levelMask);
    logger.report(0, c.traceBits, c.levelBits, "line\n");
    EXPECT_EQ(out.lines.size(), c.written ? 1u : 0u) << std::hex << c.traceMask << " " << c.levelMask;
  }
}

TEST_F(LoggerTest, NestingStopsAtTwentyAndOtherThreadsStartAtZero) {
  {
    // The scopes are popped from the back one by one, since the order in which a vector's
    // destructor ends its elements is not specified and the exits must mirror the entries.
    std::vector<std::unique_ptr<CScopeTracer>> scopes;
    for (int i = 0; i < 25; ++i) scopes.push_back(std::make_unique<CScopeTracer>("f", 0, LOG_LEVEL_SERVICE, logger));
    // Joined before any scope ends, so this line has index 25: 25 entries, this one and 25 exits
    // make 51.
    std::thread([&] { logger.report(0, 0, LOG_LEVEL_SERVICE, "other\n"); }).join();
    while (!scopes.empty()) scopes.pop_back();
  }
  ASSERT_EQ(out.lines.size(), 51u);
  // Entries 1..21 take depths 0..20, entries 22..25 stay at 20.
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(indentOf(out.lines[i]), std::min<size_t>(i, 20)) << i;
  EXPECT_NE(out.lines[0].find("] +f()\n"), std::string::npos);
  EXPECT_EQ(indentOf(out.lines[25]), 0u);  // the other thread
  // Exits: 21 of them bring the depth from 20 back to -1, the last 4 stay at 0.
  for (size_t i = 0; i < 25; ++i) {
    // Exit 0 is at depth 20, exit 5 at 15 and exit 20 at 0; exits 21 to 24 remain at 0.
    size_t expected = i < 21 ? 20 - std::min<size_t>(i, 20) : 0;
    EXPECT_EQ(indentOf(out.lines[26 + i]), expected) << i;
  }
  EXPECT_NE(out.lines[50].find("] -f()\n"), std::string::npos);
}

// Text counts as valid when a trip through UTF-16 and back returns the same bytes, which a
// character cut in half should not survive.
bool validUtf8(const std::string& s) { return platform::utf16ToUtf8(platform::utf8ToUtf16(s)) == s; }

TEST_F(LoggerTest, LongMessagesAreCutOnACharacterBoundary) {
  // The repeated pair of characters is 7 bytes long; padding it by 0 to 3 bytes moves the cut to
  // different places within a character.
  for (size_t pad = 0; pad < 4; ++pad) {
    out.lines.clear();
    std::string msg = std::string(pad, 'a');
    while (msg.size() < 3000) msg += "\xE2\x82\xAC\xF0\x9F\x98\x80";  // three- and four-byte characters
    logger.report(0, 0, LOG_LEVEL_SERVICE, "%s\n", msg.c_str());
    ASSERT_EQ(out.lines.size(), 1u);
    const std::string& line = out.lines[0];
    EXPECT_LE(line.size(), 1023u);
    // A character that does not fit is dropped whole, so the line may fall up to four bytes short
    // of 1023. The newline must be there although the message was cut before it.
    EXPECT_GE(line.size(), 1019u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_TRUE(validUtf8(line)) << pad;
  }
  out.lines.clear();
  logger.report(0, 0, LOG_LEVEL_SERVICE, "%s", std::string(5000, 'z').c_str());
  // One-byte characters leave nothing to drop, so the limit is met exactly.
  EXPECT_EQ(out.lines[0].size(), 1023u);
}

TEST_F(LoggerTest, WideTextIsWrittenAsUtf8) {
  logger.reportW(0, LOG_TRACE_PIPE, 0, u"Can't create a named pipe \u00fc\n");
  // Empty text writes no line at all, hence the single line expected below.
  logger.reportW(0, LOG_TRACE_PIPE, 0, u"");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("] Can't create a named pipe \xC3\xBC\n"), std::string::npos);
}

TEST_F(LoggerTest, LinesOfThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.report(0, 0, LOG_LEVEL_SERVICE, "thread %d line %d\n", t, i);
    });
  for (auto& th : threads) th.join();
  // Four threads with 200 lines each. The pattern below is tied to the line's end, so a line mixed
  // with another thread's text fails it.
  ASSERT_EQ(out.lines.size(), 800u);
  for (const auto& l : out.lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"(\] thread [0-3] line [0-9]+\n$)")));
}

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/tessory-log-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
};

TEST_F(FileOutputTest, WrapsToTheStartPastTheWrapSizeWithoutShrinking) {
  std::string path = dir + "/t.log";
  CFileOutput file(path, 100);
  ASSERT_EQ(file.open(), 0u);
  std::string line(30, 'a');
  line.back() = '\n';
  // The fourth line starts at 90, not yet past 100, so it is still appended whole.
  for (int i = 0; i < 4; ++i) file.write(line);  // ends at 120: past the wrap size
  EXPECT_EQ(std::filesystem::file_size(path), 120u);
  file.write("NEW\n");  // written at offset 0
  std::string text = read(path);
  EXPECT_EQ(text.size(), 120u);
  EXPECT_EQ(text.substr(0, 4), "NEW\n");
  // The first old line keeps what the 4 new bytes did not cover: 25 letters and its newline,
  // offsets 4 to 29.
  EXPECT_EQ(text.substr(4, 26), std::string(25, 'a') + "\n");
}

TEST_F(FileOutputTest, ExactlyTheWrapSizeDoesNotWrap) {
  std::string path = dir + "/t.log";
  CFileOutput file(path, 10);
  ASSERT_EQ(file.open(), 0u);
  file.write("0123456789");
  // The file stands at exactly 10, which is not past the wrap size, so X is appended.
  file.write("X");
  EXPECT_EQ(read(path), "0123456789X");
  EXPECT_EQ(CFileOutput::kDefaultWrapSize, 104857600u);
}

TEST_F(FileOutputTest, OpenRecreatesAndFailuresAreReported) {
  std::string path = dir + "/t.log";
  { std::ofstream(path) << "old content"; }
  CFileOutput file(path);
  ASSERT_EQ(file.open(), 0u);
  file.write("new\n");
  EXPECT_EQ(read(path), "new\n");

  EXPECT_EQ(CFileOutput(std::string()).open(), 87u);
  CFileOutput missing(dir + "/no/such/dir/t.log");
  EXPECT_NE(missing.open(), 0u);
  missing.write("nothing\n");  // not open: ignored

  // A logger whose file cannot be opened goes on without it.
  CLogger logger;
  auto sink = std::make_unique<CFileOutput>(dir + "/no/such/dir/u.log");
  EXPECT_NE(sink->open(), 0u);
  logger.setOutput(std::move(sink));
  // Nothing is checked after this call; the test passes if it returns normally.
  logger.report(0, 0, LOG_LEVEL_ERROR, "lost\n");
}

// Root writes the logs, into folders others may have prepared (the working
// folder of a GUI started from a user's home): another user can neither read
// a log nor have root write or empty a file of the user's choosing through it.
TEST_F(FileOutputTest, ALogIsRootsAloneAndNeverWrittenThroughALink) {
  ::chmod(dir.c_str(), 0755);
  const std::string target = dir + "/roots-file";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool opens;
  } cases[] = {
      {"new", [](const std::string&) {}, true},
      {"an older log open to all", [](const std::string& path) { std::ofstream(path) << "old"; ::chmod(path.c_str(), 0644); },
       true},
      {"a link", [&](const std::string& path) { std::filesystem::create_symlink(target, path); }, false},
      {"a second name", [&](const std::string& path) { std::filesystem::create_hard_link(target, path); }, false},
      {"a file of another user's", [](const std::string& path) { std::ofstream(path) << "theirs"; ::chown(path.c_str(), 65534, 65534); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root, so this case is skipped for others.
    if (::geteuid() != 0 && std::string(c.name) == "a file of another user's") continue;
    { std::ofstream(target) << "root's"; }
    const std::string path = dir + "/DravikUI.log";
    c.plant(path);
    CFileOutput file(path);
    EXPECT_EQ(file.open() == 0, c.opens);
    // Written even when the open was refused: the write must then be ignored, leaving the link's
    // target as it was.
    file.write("secret path\n");
    EXPECT_EQ(read(target), "root's");
    struct stat info {};
    // lstat looks at the name itself without following a link.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    if (c.opens) {
      // This covers the older log too: it was planted with 0644 and must come out as 0600.
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(read(path), "secret path\n");
      if (::geteuid() == 0) {
        // The folder was set to 0755 above, so that the log's own mode, and not the folder's, is
        // what stops this reader.
        const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + path + "' 2>/dev/null";
        EXPECT_NE(std::system(asNobody.c_str()), 0) << "nobody read the log";
      }
    }
    std::filesystem::remove(path);
  }
}

TEST_F(FileOutputTest, LoggerWritesThroughTheFileSink) {
  std::string path = dir + "/svc.log";
  CLogger logger;
  auto sink = std::make_unique<CFileOutput>(platform::utf8ToUtf16(path));
  ASSERT_EQ(sink->open(), 0u);
  logger.setOutput(std::move(sink));
  logger.writeDirect("Tessory 1.0.0\n\n");
  { CScopeTracer t("main", 0, LOG_LEVEL_SERVICE, logger); }
  logger.closeOutput();
  logger.report(0, 0, LOG_LEVEL_SERVICE, "after close\n");
  std::string text = read(path);
  // writeDirect adds no prefix: the banner opens the file, and the first '[' belongs to the
  // scope's entry line.
  EXPECT_EQ(text.rfind("Tessory 1.0.0\n\n[", 0), 0u);
  EXPECT_NE(text.find("] +main()\n"), std::string::npos);
  EXPECT_NE(text.find("] -main()\n"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

}  // namespace
