/*
 * Tests the volume's work on open objects: reading, writing and zeroing ranges, attributes and
 * times, directory records, and the translation of engine statuses. The loop tests put a scripted
 * engine file beneath a real file wrapper on a mounted volume, so a call goes through the volume
 * or wrapper into the script, which logs what was asked and hands back the next prepared result.
 * Other tests build records by hand, or open a file of the mounted volume. The scripted file and
 * its wrapper belong to the fixture, and the mount has to exist before either is made.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "VolumeFixture.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"

namespace {

using TORV::Status;
using TORV::u32;
using TORV::u64;

// An engine file whose read and write steps are scripted: each step moves the
// given byte count, or fails with the given status.
class ScriptedFile : public TORV::CFile {
 public:
  struct Step {
    // An upper limit rather than an exact count: a step never moves more than the call asked for.
    u32 bytes;
    Status status = TORV::kOk;
  };
  explicit ScriptedFile(TORV::CUnixFileSystem* fs) : CFile(fs) {}

  std::deque<Step> steps;
  std::vector<u32> asked;      // bytes asked for by each call
  std::vector<u64> positions;  // position of each call
  TORV::FileInfo info{};
  bool releasedByFlush = false;

  // Reads and writes share one script. The call is logged before the script is consulted, so a
  // call that finds no step left still counts in asked and positions. An empty script answers
  // success with zero bytes, which is how a test plays an engine that takes nothing.
  Status Step_(const u64* position, u32* done, u32 bytes) {
    asked.push_back(bytes);
    positions.push_back(*position);
    *done = 0;
    if (steps.empty()) return TORV::kOk;
    const Step step = steps.front();
    steps.pop_front();
    // A failing step reports zero bytes moved, whatever its byte count says, so the total a caller
    // reports can only come from earlier steps.
    if (step.status != TORV::kOk) return step.status;
    *done = std::min(step.bytes, bytes);
    return TORV::kOk;
  }
  Status Read(const u64* position, u32* done, void*, u32 bytes) override { return Step_(position, done, bytes); }
  Status Write(const u64* position, u32* done, const void*, u32 bytes) override { return Step_(position, done, bytes); }
  Status GetObjectInfo(TORV::FileInfo* out) override {
    *out = info;
    return TORV::kOk;
  }
  Status SetObjectInfo(const TORV::FileInfo*, u32) override { return TORV::kErrReadOnly; }
  Status Flush(bool release) override {
    if (release) releasedByFlush = true;  // the test owns and frees the object
    return TORV::kOk;
  }
  Status ReadLink(void*, u32, u32*) override { return TORV::kErrNotSupported; }
  Status GetSize(u64* size, u64* valid, u64* allocated) override {
    *size = *valid = *allocated = 0;
    return TORV::kOk;
  }
  Status SetSize(const u64*, u32, u64*) override { return TORV::kErrReadOnly; }
  Status GetMap(const u64*, const u64*, u32, TORV::MapInfo*) override { return TORV::kErrNotSupported; }
  Status GetMapRange(const u64*, const u64*, u32, TORV::MapRangeInfo*) override { return TORV::kErrNotSupported; }
  Status Init(u64, TORV::CUnixDir*, TORV::CUnixInode*, u32, const void*, u32) override { return TORV::kOk; }
};

// Builds a directory record with a UTF-8 name, whose length is counted in bytes. The name is
// copied without a terminator or a length check, so it must fit the record's name array. Times and
// size stay zero until a test sets them.
TORV::FileInfo recordFor(const std::string& name, uint16_t mode) {
  TORV::FileInfo record{};
  record.nameEncoding = TORV::kEncodingUtf8;
  record.nameLength = static_cast<uint16_t>(name.size());
  std::copy(name.begin(), name.end(), record.name);
  record.mode = mode;
  // The attribute bits are derived from the mode, so type and permissions cannot disagree within
  // one record.
  record.attributes = TORV::AttributesFromMode(mode) | TORV::kAttrInodeRecord;
  record.linkCount = 1;
  return record;
}

class OpenObjectsTest : public VolumeTest {
 protected:
  // A file wrapper under the root over a scripted engine file; not in the cache.
  void MakeScripted(uint16_t mode = TORV::kModeRegular | 0644) {
    ASSERT_NE(Mount(), nullptr);
    // Allocated from the host's memory, so it is given back through Release() in TearDown and not
    // with delete.
    engine = new (&host.memory) ScriptedFile(fs);
    ASSERT_NE(engine, nullptr);
    file = std::make_unique<CTorvFile>(recordFor("scripted", mode), engine, volume->root(), volume);
  }
  void TearDown() override {
    // The order matters: the wrapper was given the engine file's pointer, so it goes first, and
    // both go before the base fixture takes down what they were built on.
    file.reset();
    // Null in tests that only call Mount(), and after a MakeScripted that stopped at its first
    // assertion.
    if (engine) engine->Release();
    VolumeTest::TearDown();
  }
  ScriptedFile* engine = nullptr;
  std::unique_ptr<CTorvFile> file;
};

TEST_F(OpenObjectsTest, ReadLoopFollowsShortStepsAndStopsOnAnEmptyOne) {
  MakeScripted();
  struct Case {
    std::vector<ScriptedFile::Step> steps;
    uint32_t count;
    NtStatus status;
    uint32_t done;
    size_t calls;
  };
  // In the first case the engine is asked for 10 bytes at 100 and moves 4, then for 6 at 104 and
  // moves 6. The loop stops there without a third call. In the failing cases the 4 bytes already
  // moved are still reported beside the error.
  const Case cases[] = {
      {{{4}, {6}}, 10, STATUS_SUCCESS, 10, 2},
      {{{0}}, 10, STATUS_SUCCESS, 0, 1},          // a step that moves nothing ends the read
      {{{3}, {0}}, 10, STATUS_SUCCESS, 3, 2},
      {{{4}, {0, 0xA000100C}}, 10, STATUS_IO_DEVICE_ERROR, 4, 2},
      {{{4}, {0, 0xA0001029}}, 10, STATUS_UNMAPPED_ENGINE_ERROR, 4, 2},
  };
  for (const Case& c : cases) {
    engine->steps.assign(c.steps.begin(), c.steps.end());
    engine->asked.clear();
    engine->positions.clear();
    char buffer[16];
    // Starts at a value no case expects, so a read that leaves the count unset is noticed.
    uint32_t done = 99;
    EXPECT_EQ(volume->read(file.get(), 100, buffer, c.count, &done), c.status);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(engine->asked.size(), c.calls);
    if (c.calls == 2) {
      // With positions[1] at 104 this is 10 - 104 + 100 = 6. The unsigned subtraction wraps below
      // zero and the addition brings it back.
      EXPECT_EQ(engine->asked[1], c.count - engine->positions[1] + 100) << "second step asks for the rest";
      EXPECT_EQ(engine->positions[1], 100 + c.steps[0].bytes);
    }
  }
}

TEST_F(OpenObjectsTest, WriteLoopStopsOnAnEmptyStepAndZeroRangeWritesInPieces) {
  MakeScripted();
  engine->steps = {{0}};
  uint32_t done = 5;
  // A write that moves nothing is a success with a count of 0, unlike the zeroing below, which
  // treats the same engine answer as a failure.
  EXPECT_EQ(volume->write(file.get(), 0, "abc", 3, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 0u);

  // Over 2 MiB nothing is written.
  engine->asked.clear();
  engine->positions.clear();
  // A length of exactly 2 MiB is already skipped, and the caller still gets success.
  EXPECT_EQ(file->zeroRange(0, 2 * 1024 * 1024), STATUS_SUCCESS);
  EXPECT_TRUE(engine->asked.empty());
  // 5000 bytes go as 4096 and 904.
  engine->steps = {{4096}, {904}};
  EXPECT_EQ(file->zeroRange(100, 5000), STATUS_SUCCESS);
  EXPECT_EQ(engine->asked, (std::vector<u32>{4096, 904}));
  // The second piece starts where the first ended: 100 + 4096 = 4196.
  EXPECT_EQ(engine->positions, (std::vector<u64>{100, 4196}));
  // An engine that takes nothing fails the zeroing instead of looping.
  engine->steps.clear();
  engine->asked.clear();
  // The script is empty, so the first write reports 0 bytes, and the single logged call shows that
  // it is not retried.
  EXPECT_EQ(file->zeroRange(0, 5000), STATUS_ACCESS_DENIED);
  EXPECT_EQ(engine->asked.size(), 1u);
  EXPECT_TRUE(Logged("CTorvFileObject line 230 ): Can not zero file"));
}

TEST_F(OpenObjectsTest, AttributesReportModificationAsLastWriteAndKeepTheChangeTime) {
  MakeScripted();
  // Four different values, so that two swapped time fields cannot pass.
  engine->info.creationTime = 1;
  engine->info.accessTime = 2;
  engine->info.modificationTime = 3;
  engine->info.changeTime = 4;
  uint32_t attributes = 0, links = 0;
  FileTimes times;
  ASSERT_EQ(volume->getAttr(file.get(), &attributes, &links, &times), STATUS_SUCCESS);
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(links, 1u);
  EXPECT_EQ(times.creation, 1u);
  EXPECT_EQ(times.lastAccess, 2u);
  EXPECT_EQ(times.lastWrite, 3u);
  EXPECT_EQ(times.change, 4u);
  EXPECT_EQ(volume->getAttr(file.get(), nullptr, &links, &times), STATUS_INVALID_PARAMETER);
  // The rejected call still clears the link count, which held 1 from the call before.
  EXPECT_EQ(links, 0u);

  TORV::FileInfo record = recordFor("x", TORV::kModeRegular | 0644);
  record.creationTime = 1;
  record.accessTime = 2;
  record.modificationTime = 3;
  record.changeTime = 4;
  // Needs more than 32 bits, to show the split: the upper half is 1 and the lower half 5.
  record.size = 0x100000005ULL;
  FindData data;
  ASSERT_TRUE(CTorvVolume::convertFileInfo2FindData(record, &data));
  EXPECT_EQ(data.ftCreationTime.value(), 1u);
  EXPECT_EQ(data.ftLastAccessTime.value(), 2u);
  EXPECT_EQ(data.ftLastWriteTime.value(), 3u);
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, 5u);
}

TEST_F(OpenObjectsTest, FindDataNamesUpTo259Units) {
  struct Case {
    TORV::FileInfo record;
    bool converts;
    std::u16string name;
  };
  // For UTF-16 the name length counts 16-bit units, not bytes, and each unit is stored low byte
  // first: U+00E9 becomes E9 00. A name of 260 units therefore fills 520 bytes of the array.
  auto utf16Record = [](const std::u16string& name) {
    TORV::FileInfo record = recordFor("", TORV::kModeDirectory | 0755);
    record.nameEncoding = TORV::kEncodingUtf16;
    record.nameLength = static_cast<uint16_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
      record.name[2 * i] = static_cast<uint8_t>(name[i]);
      record.name[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    return record;
  };
  const Case cases[] = {
      {recordFor(std::string(259, 'a'), TORV::kModeRegular), true, std::u16string(259, u'a')},
      {recordFor(std::string(260, 'a'), TORV::kModeRegular), false, u""},
      {recordFor("\xC3\xA9t\xC3\xA9", TORV::kModeRegular), true, u"\u00E9t\u00E9"},
      {utf16Record(u"dir\u00E9"), true, u"dir\u00E9"},
      {utf16Record(std::u16string(260, u'w')), false, u""},
  };
  for (const Case& c : cases) {
    FindData data;
    // Filled with junk so that a refused name can be seen to leave zeroed data behind, not old
    // contents.
    data.dwFileAttributes = 0xFF;
    EXPECT_EQ(CTorvVolume::convertFileInfo2FindData(c.record, &data), c.converts);
    EXPECT_EQ(std::u16string(data.cFileName), c.name);
    if (!c.converts) {
      EXPECT_EQ(data.dwFileAttributes, 0u) << "the record is zeroed first";
    }
  }
  FindData dirData;
  ASSERT_TRUE(CTorvVolume::convertFileInfo2FindData(utf16Record(u"d"), &dirData));
  EXPECT_EQ(dirData.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  TORV::FileInfo bare{};
  // A record with no attribute bits gives NORMAL, the value Windows uses when no other attribute
  // applies.
  EXPECT_EQ(CTorvVolume::formFileAttributes(bare), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(OpenObjectsTest, WindowsAttributesByModeAndName) {
  ASSERT_NE(Mount(), nullptr);
  struct Case {
    std::string name;
    uint16_t mode;
    uint32_t attributes;
  };
  // A file is read-only when its mode has no write bit: 0444 and 0400 are, 0200 is not.
  // Directories never get the attribute here, even with 0555. A leading dot adds HIDDEN to either
  // kind, and NORMAL appears only when nothing else is set.
  const Case cases[] = {
      {"f", TORV::kModeRegular | 0644, FILE_ATTRIBUTE_NORMAL},
      {"f", TORV::kModeRegular | 0444, FILE_ATTRIBUTE_READONLY},
      {"f", TORV::kModeRegular | 0400, FILE_ATTRIBUTE_READONLY},
      {"f", TORV::kModeRegular | 0200, FILE_ATTRIBUTE_NORMAL},
      {".f", TORV::kModeRegular | 0644, FILE_ATTRIBUTE_HIDDEN},
      {".f", TORV::kModeRegular | 0444, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
      {"d", TORV::kModeDirectory | 0755, FILE_ATTRIBUTE_DIRECTORY},
      {"d", TORV::kModeDirectory | 0555, FILE_ATTRIBUTE_DIRECTORY},
      {".d", TORV::kModeDirectory | 0755, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
  };
  for (const Case& c : cases) {
    const TORV::FileInfo record = recordFor(c.name, c.mode);
    // The engine pointer is null, so the attributes can only come from the record's mode and name.
    std::unique_ptr<CTorvObject> object;
    if (record.attributes & TORV::kAttrDirectory)
      object = std::make_unique<CTorvDir>(record, nullptr, volume->root(), volume);
    else
      object = std::make_unique<CTorvFile>(record, nullptr, volume->root(), volume);
    EXPECT_EQ(object->windowsAttributes(), c.attributes) << c.name << " " << std::oct << c.mode;
    // The root as parent contributes a single slash, giving "/f" and not "//f".
    EXPECT_EQ(object->path, "/" + c.name);
  }
}

// The read-only attribute is the engine's to keep: a volume that cannot
// change says so, and no open shows a state the engine does not have.
TEST_F(OpenObjectsTest, SetAttrOnAReadOnlyVolumeIsRefusedAndChangesNothing) {
  ASSERT_NE(Mount(), nullptr);
  CTorvObject* object = Open(u"/big.bin");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->windowsAttributes(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(volume->setAttr(object, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(object->windowsAttributes(), FILE_ATTRIBUTE_NORMAL);
  // Opened while the first is still open, to check that the refused change does not show through
  // another open either. Each of the two opens gets its own close.
  CTorvObject* second = Open(u"/big.bin");
  EXPECT_EQ(second->windowsAttributes(), FILE_ATTRIBUTE_NORMAL);
  // Flushing succeeds although the volume cannot be written.
  EXPECT_EQ(volume->flush(second), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(second), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
}

TEST_F(OpenObjectsTest, StatusMapTable) {
  // Both sides are written as numbers, so a changed constant fails here too. The last row holds
  // values without a translation, among them one that is no engine status; they all give
  // 0xFFFFFFFF.
  const std::pair<uint32_t, NtStatus> cases[] = {
      {0, 0},
      {0xA0000108, 0xC0000022}, {0xA0000111, 0xC0000022}, {0xA0001002, 0xC0000022}, {0xA0001003, 0xC0000022},
      {0xA0001009, 0xC0000022}, {0xA000100A, 0xC0000022}, {0xA0001010, 0xC0000022}, {0xA0001012, 0xC0000022},
      {0xA000100C, 0xC0000185}, {0xA000100D, 0xC0000185},  // device failures are I/O errors
      {0xA0001001, 0xC000000D}, {0xA0001013, 0xC000000D}, {0xA0001014, 0xC000000D},
      {0xA0001006, 0xC000014F}, {0xA000101C, 0xC000014F},
      {0xA0001007, 0xC000009A},
      {0xA000100E, 0xC0000034},
      {0xA000100F, 0xC0000035},
      {0xA0001015, 0xC0000039},
      {0xA0001019, 0xC0000103},
      {0xA000101B, 0xC00002EA},
      {0xA0001020, 0xC00000A2},
      {0xA0001021, 0xC0000101},
      {0xA0001024, 0xC0000002},
      {0xA0000123, 0xC000007F},  // a full volume
      {0xA000103A, 0xFFFFFFFF}, {0xA0001029, 0xFFFFFFFF}, {0xA0001025, 0xFFFFFFFF}, {0x12345678, 0xFFFFFFFF},
  };
  for (const auto& [engine, nt] : cases) EXPECT_EQ(torvStatusToNtStatus(engine), nt) << std::hex << engine;
  // NTSTATUS values with the top bit set are failures, so an untranslated status can never pass
  // for success.
  EXPECT_FALSE(ntSuccess(STATUS_UNMAPPED_ENGINE_ERROR));
  EXPECT_TRUE(ntSuccess(STATUS_SUCCESS));
}

}  // namespace
