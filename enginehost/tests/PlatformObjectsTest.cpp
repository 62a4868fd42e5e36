/*
 * Pins down exact results of the shared memory, string, time and log objects, which are reached
 * through instance(). As these live for the whole process, and TZ does too, a test that changes
 * such state has to put it back. Log output is read through a CapturedLog, whose arguments set
 * what the logger lets through, and is checked while that object is still in scope. Fixed values
 * serve for everything but the clock, which is bracketed between two platform readings. The last
 * test compares the addresses that several threads get.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "enginehost/CTORVLogManager.h"
#include "enginehost/CTORVMemoryManager.h"
#include "enginehost/CTORVStringManager.h"
#include "enginehost/CTORVTimeManager.h"
#include "enginehost/tests/CapturedLog.h"
#include "platform/System.h"
#include "unixfs/Status.h"

namespace {

TEST(MemoryManager, AllocFillCompareAndMove) {
  auto& mm = CTORVMemoryManager::instance();
  EXPECT_EQ(&mm, &CTORVMemoryManager::instance());
  auto* zeroed = static_cast<uint8_t*>(mm.Alloc(64, api::IMemoryManager::kAllocZeroed));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0);
  mm.Fill(zeroed, 0x1AB, 8);  // only the low byte counts
  EXPECT_EQ(zeroed[7], 0xAB);
  // Fill was given 8 bytes, so index 8 is the first that must keep its zero.
  EXPECT_EQ(zeroed[8], 0);

  uint8_t a[] = {1, 0x80, 3}, b[] = {1, 0x7F, 4};
  // Compare returns exactly 1, 0 or -1 in these checks, not just a value of the right sign.
  EXPECT_EQ(mm.Compare(a, b, 3), 1);  // 0x80 > 0x7F taken unsigned
  EXPECT_EQ(mm.Compare(b, a, 3), -1);
  EXPECT_EQ(mm.Compare(a, b, 1), 0);
  EXPECT_EQ(mm.Compare(a, b, 0), 0);

  char text[] = "abcdef";
  // Moves "abcd" one place right over itself. A plain forward byte copy would read bytes it had
  // just written and give "aaaaaf".
  mm.Move(text + 1, text, 4);  // overlapping
  EXPECT_STREQ(text, "aabcdf");
  mm.Copy(text, "xy", 2);
  EXPECT_STREQ(text, "xybcdf");
  mm.Free(zeroed);
  mm.Free(nullptr);

  void* empty = mm.Alloc(0, api::IMemoryManager::kAllocZeroed);  // the runtime's empty block, never written
  // Free has to accept whatever a zero-size Alloc returned; the pointer itself is not checked.
  mm.Free(empty);
  void* ex = mm.AllocEx(16, 7, 9, api::IMemoryManager::kAllocZeroed);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(ex)[15], 0);
  mm.Free(ex);
}

// The first argument selects the unit size: 1, 8 and 16 go with one-byte text here, 2 and 4 with
// char16_t. Values that select neither, such as 3 and 7, give a length of 0 or a null search
// result.
TEST(StringManager, LengthCaseAndSearchInBothUnitSizes) {
  auto& sm = CTORVStringManager::instance();
  const char* narrow = "a/b/c";
  const char16_t* wide = u"A/b/C";
  EXPECT_EQ(sm.Length(1, narrow), 5u);
  // 0x28 masked with 0x1F is 8, a one-byte encoding.
  EXPECT_EQ(sm.Length(8 | 0x20, narrow), 5u);  // only the low five bits count
  EXPECT_EQ(sm.Length(2, wide), 5u);
  EXPECT_EQ(sm.Length(3, narrow), 0u);
  EXPECT_EQ(sm.UpperCase('q'), 'Q');
  EXPECT_EQ(sm.UpperCase('Q'), 'Q');
  EXPECT_EQ(sm.UpperCase(0xE9), 0xE9);

  EXPECT_EQ(sm.CompareNoCase(1, "Hello", "hELLO"), 0);
  EXPECT_LT(sm.CompareNoCase(1, "abc", "ABD"), 0);
  // When one string is a prefix of the other, the longer one sorts after it.
  EXPECT_GT(sm.CompareNoCase(16, "abcd", "ABC"), 0);
  EXPECT_EQ(sm.CompareNoCase(4, u"MiXed", u"mixED"), 0);
  EXPECT_NE(sm.CompareNoCase(2, u"\u00e9", u"\u00c9"), 0);  // C locale: ASCII letters only
  // The error status travels in the signed comparison result, hence the cast before it is
  // compared.
  EXPECT_EQ(static_cast<uint32_t>(sm.CompareNoCase(0, "a", "a")), TORV::kErrInvalidArgument);

  EXPECT_EQ(sm.FindChar(1, narrow, '/'), narrow + 1);
  EXPECT_EQ(sm.FindLastChar(1, narrow, '/'), narrow + 3);
  EXPECT_EQ(sm.FindChar(1, narrow, 'z'), nullptr);
  EXPECT_EQ(sm.FindChar(1, narrow, 0), narrow + 5);  // the terminator can be found
  EXPECT_EQ(sm.FindChar(2, wide, '/'), wide + 1);
  EXPECT_EQ(sm.FindLastChar(2, wide, '/'), wide + 3);
  EXPECT_EQ(sm.FindLastChar(2, wide, 'x'), nullptr);
  EXPECT_EQ(sm.FindChar(7, narrow, '/'), nullptr);
}

// Source size, destination size and the written count are all in units of their own encoding, not
// bytes: "abc" into two UTF-16 units writes 2 units, which are 4 bytes.
TEST(StringManager, Convert) {
  auto& sm = CTORVStringManager::instance();
  struct Case {
    const char* name;
    uint32_t srcEnc;
    std::string src;  // raw bytes
    uint32_t srcUnits;
    uint32_t dstEnc;
    uint32_t dstUnits;
    uint32_t status;
    std::string out;  // raw bytes expected in the destination
    uint32_t written;
  };
  // Gives the UTF-16 text as raw bytes in the host's order. The explicit length keeps the zero
  // bytes that ASCII characters have in this form.
  auto w = [](std::u16string_view s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); };
  // Running out of room is a success with a smaller count, even inside a sequence: a and U+00E9
  // need three UTF-8 bytes, so two units of room leave 61 C3. Each byte that cannot be decoded
  // gets its own U+FFFD, so the unfinished E2 82 yields two.
  Case cases[] = {
      {"utf8 to utf16 cut", 1, "abc", 3, 2, 2, 0, w(u"ab"), 2},
      {"utf8 to utf16", 1, "h\xC3\xA9", 3, 2, 10, 0, w(u"h\u00e9"), 2},
      {"one-byte to one-byte copies", 8, "\xFF\xFE", 2, 1, 10, 0, "\xFF\xFE", 2},
      {"two-byte to two-byte copies", 2, w(u"xyz"), 3, 4, 2, 0, w(u"xy"), 2},
      {"utf16 to utf8", 2, w(u"\u00e9t\u00e9"), 3, 1, 10, 0, "\xC3\xA9t\xC3\xA9", 5},
      {"utf16 to utf8 cut inside a sequence", 2, w(u"a\u00e9"), 2, 1, 2, 0, "a\xC3", 2},
      {"surrogate pair", 2, w(u"\U0001F600"), 2, 1, 8, 0, "\xF0\x9F\x98\x80", 4},
      {"empty source", 1, "", 0, 2, 4, 0, "", 0},
      // Names on a disk need not be UTF-8: they still convert, marked.
      {"malformed utf8 is shown with U+FFFD", 1, "a\xFF" "b\xE2\x82", 5, 2, 10, 0, w(u"a\uFFFDb\uFFFD\uFFFD"), 5},
      {"lone surrogate is shown as U+FFFD", 2, w(u"x") + std::string("\x00\xD8", 2), 2, 1, 10, 0, "x\xEF\xBF\xBD", 4},
      {"bad source encoding", 0, "a", 1, 2, 4, TORV::kErrBadEncoding, "", 0},
      {"bad destination encoding", 1, "a", 1, 3, 4, TORV::kErrBadEncoding, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler byte shows where output stops; 64 bytes is more than the largest case may fill,
    // 10 units of two bytes.
    std::vector<char> dst(64, '\x5A');
    uint32_t written = 0xDEAD;
    EXPECT_EQ(sm.Convert(c.srcEnc, c.src.data(), c.srcUnits, c.dstEnc, dst.data(), c.dstUnits, &written), c.status);
    EXPECT_EQ(std::string(dst.data(), c.out.size()), c.out);
    // For the bad encodings the expected output is empty, so this looks at the first byte and
    // shows it was left alone.
    EXPECT_EQ(dst[c.out.size()], '\x5A');  // no terminator, nothing past the output
    if (c.status == 0) {
      EXPECT_EQ(written, c.written);
    } else {
      // On failure the count keeps its old value, so a caller must look at the status first.
      EXPECT_EQ(written, 0xDEADu);
    }
  }
  // The count pointer may be null; the source need not be aligned.
  std::string odd = "?" + w(u"ok");
  char16_t out[2] = {};
  EXPECT_EQ(sm.Convert(2, odd.data() + 1, 2, 1, out, 4, nullptr), 0u);
  EXPECT_EQ(std::memcmp(out, "ok", 2), 0);
}

TEST(TimeManager, TicksSince1601BelowTheSecond) {
  EXPECT_EQ(CTORVTimeManager::ticksFromUnixTime(0), 116444736000000000ULL);
  // One second is 10,000,000 ticks of 100 nanoseconds.
  EXPECT_EQ(CTORVTimeManager::ticksFromUnixTime(1), 116444736010000000ULL);
  // The earliest time that fits: 11644473600 seconds before 1970 is tick 0.
  EXPECT_EQ(CTORVTimeManager::ticksFromUnixTime(-11644473600LL), 0u);
  auto& tm = CTORVTimeManager::instance();
  int64_t before = platform::currentTime();
  uint64_t now = tm.Now();
  int64_t after = platform::currentTime();
  EXPECT_GE(now, CTORVTimeManager::ticksFromUnixTime(before));
  // The platform clock is read in whole seconds, so Now() may lie up to a second beyond the later
  // reading; hence the added 1.
  EXPECT_LT(now, CTORVTimeManager::ticksFromUnixTime(after + 1));
  // Two readings a few milliseconds apart differ: stamps below the second
  // are what lets a quick second change show.
  platform::sleepFor(std::chrono::milliseconds(3));
  EXPECT_GT(tm.Now(), now);
}

// The bias is in minutes and positive west of UTC: EST5 is 5 * 60 = 300. A daylight rule takes off
// 60 more, giving 240, and turns Central Europe's -60 into -120.
TEST(TimeManager, BiasFollowsTheZoneAndItsDaylightRule) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tz;
    int32_t bias;
  } cases[] = {
      {"UTC0", 0},
      {"EST5", 300},
      {"EST5EDT,M3.2.0,M11.1.0", 240},  // a daylight rule counts whatever the date
      {"CET-1CEST,M3.5.0,M10.5.0/3", -120},
      {"IST-5:30", -330},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    // Nothing here calls tzset after changing TZ, so GetBias has to pick up the new zone by
    // itself.
    EXPECT_EQ(CTORVTimeManager::instance().GetBias(), c.bias) << c.tz;
  }
  // An unset TZ and an empty one mean different things, so the unset case is restored by removing
  // the variable.
  if (saved)
    ::setenv("TZ", keep.c_str(), 1);
  else
    ::unsetenv("TZ");
}

TEST(LogManager, CategoriesAndLines) {
  auto& log = CTORVLogManager::instance();
  // One enabled bit is enough: 0x11 is on through bit 1 although 16 is off, while 48 has only
  // disabled bits. A mask of 0 counts as on.
  struct {
    uint32_t mask;
    bool on;
  } cases[] = {{0, true}, {1, true}, {2, true}, {4, true}, {8, true}, {16, false}, {32, false}, {48, false}, {0x11, true}};
  for (const auto& c : cases) EXPECT_EQ(log.IsEnabled(c.mask), c.on) << c.mask;

  CapturedLog captured;
  log.Trace(4, 99, "volume %s has %d files", "Data", 12);
  log.Trace(16, 0, "per-operation line");
  log.Trace(32, 0, "detail line");
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] TORV_SDK: volume Data has 12 files\n"), std::string::npos) << lines[0];

  captured.clear();
  log.Error(0xA000100C, "CApfsBTree.cpp", 77, "node %u unreadable", 5u);
  log.ErrorCode(0xA0001001, "CUnixFile.cpp", 12);
  lines = captured.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The location in the ERROR prefix is the log manager's own; the caller's file and line follow
  // the code as part of the message.
  EXPECT_NE(lines[0].find("#####ERROR( src\\mounter\\torv_classes\\CTORVLogManager line "), std::string::npos);
  EXPECT_NE(lines[0].find(" ): TORV_SDK: 0xa000100c CApfsBTree.cpp 77: node 5 unreadable\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" ): TORV_SDK: 0xa0001001 CUnixFile.cpp 12\n"), std::string::npos) << lines[1];

  api::ILog* sub = nullptr;
  EXPECT_EQ(log.OpenSubLog("apfs", &sub), TORV::kErrNotSupported);
  EXPECT_EQ(sub, nullptr);
}

TEST(LogManager, ErrorsIgnoreCategoriesButObeyTheLoggerMasks) {
  auto& log = CTORVLogManager::instance();
  {
    CapturedLog captured(0, 0x80000000);  // errors only
    log.Trace(1, 0, "trace");
    log.Error(1, "x", 1, "error");
    EXPECT_EQ(captured.lines().size(), 1u);
    EXPECT_EQ(captured.count("TORV_SDK: 0x1 x 1: error"), 1);
  }
  {
    CapturedLog captured(0, 0);  // silence
    log.Error(1, "x", 1, "error");
    log.ErrorCode(1, nullptr, 1);
    EXPECT_TRUE(captured.lines().empty());
  }
  {
    // A message longer than the buffer is cut, never overrun.
    CapturedLog captured;
    std::string longText(5000, 'm');
    log.Trace(1, 0, "%s", longText.c_str());
    log.Error(1, "x", 1, "%s", longText.c_str());
    // The limit holds for the whole captured line, prefix included.
    for (const auto& line : captured.lines()) EXPECT_LE(line.size(), 1023u);
    // Cutting a message must not drop it or split it: two calls, two lines.
    EXPECT_EQ(captured.lines().size(), 2u);
  }
}

TEST(PlatformObjects, AccessorsAreSafeFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, with four slots for each thread. No two threads write the same
  // element and the vector never grows, so no lock is needed.
  std::vector<const void*> seen(8 * 4);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      seen[t * 4 + 0] = &CTORVMemoryManager::instance();
      seen[t * 4 + 1] = &CTORVStringManager::instance();
      seen[t * 4 + 2] = &CTORVTimeManager::instance();
      seen[t * 4 + 3] = &CTORVLogManager::instance();
    });
  }
  // The joins must come before the comparison, as they make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[t * 4 + k], seen[k]);
}

}  // namespace
