/*
 * Tests when sequential reading makes CReadAhead announce data in advance, first as a bare policy
 * and then through a mounted file. The policy tests build lists of reads, replay them through a
 * new CReadAhead and check which ranges it announced after which read. The file test records the
 * accesses that reach the device and checks that hints come before the real reads, cover no holes
 * and stay inside the file. Announcements carry the index of their read, so dropping reads from a
 * list means shifting those indexes too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testhost/MemFs.h"
#include "unixfs/CReadAhead.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/Encoding.h"

using namespace TORV;

namespace {

constexpr u64 kMiB = 1ULL << 20;

struct Read {
  u64 position;
  u32 bytes;
};

struct Announced {
  size_t afterRead;  // index of the read that announced it
  u64 from, length;
};

// Starts from a fresh policy object, so no state passes between cases. Each entry keeps the index
// of the read that caused it, which lets the checks tell an announcement made in time from one
// made too late.
std::vector<Announced> Replay(const std::vector<Read>& reads, u64 size) {
  CReadAhead readAhead;
  std::vector<Announced> out;
  for (size_t i = 0; i < reads.size(); ++i) {
    u64 from = 0, length = 0;
    if (readAhead.Next(reads[i].position, reads[i].bytes, size, &from, &length)) out.push_back({i, from, length});
  }
  return out;
}

// The last read is shortened to end exactly at the end of the range. For 100 MiB + 7 in steps of
// 100000 that gives 1048 full reads and one of 57607 bytes.
std::vector<Read> Sequential(u64 from, u64 to, u32 step) {
  std::vector<Read> reads;
  for (u64 at = from; at < to; at += step) reads.push_back({at, static_cast<u32>(std::min<u64>(step, to - at))});
  return reads;
}

// What a stream must get: every byte it reads after its first read was
// announced by an earlier read, the announcements follow one another without
// overlap, stay inside the file and never run more than the largest window
// ahead of the reader.
void ExpectStreamAnnounced(const std::vector<Read>& reads, const std::vector<Announced>& announced, u64 size) {
  ASSERT_FALSE(announced.empty());
  // The first announcement sets the starting point. From there each one must begin where the one
  // before it ended.
  u64 announcedTo = announced.front().from;
  size_t next = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    const u64 end = reads[i].position + reads[i].bytes;
    // Checked before this read's own announcements are taken in below, so a read cannot count as
    // announced by itself. The first read is exempt because nothing came before it.
    if (i > 0) {
      EXPECT_LE(end, announcedTo) << "read " << i << " was not announced before it";
    }
    for (; next < announced.size() && announced[next].afterRead == i; ++next) {
      const Announced& a = announced[next];
      EXPECT_EQ(a.from, announcedTo) << "gap or overlap at announcement " << next;
      EXPECT_GT(a.length, 0u);
      announcedTo = a.from + a.length;
      EXPECT_LE(announcedTo, size);
      EXPECT_LE(announcedTo, end + CReadAhead::kMaxWindow);
    }
  }
  // An entry left over would have an index out of order or beyond the last read.
  EXPECT_EQ(next, announced.size());
}

TEST(ReadAheadPolicy, StreamsAreAnnouncedAheadInFewLargeSteps) {
  struct Case {
    const char* what;
    u64 size;
    u64 from;
    u32 step;
  };
  const Case cases[] = {
      {"1 GiB in 128 KiB reads", 1024 * kMiB, 0, 128 * 1024},
      {"1 GiB in 1 MiB reads", 1024 * kMiB, 0, 1 << 20},
      {"odd read size", 100 * kMiB + 7, 0, 100000},
      {"stream starting mid-file", 64 * kMiB, 3 * kMiB + 5, 65536},
      {"reads larger than the first window", 200 * kMiB, 0, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Read> reads = Sequential(c.from, c.size, c.step);
    std::vector<Announced> announced = Replay(reads, c.size);
    if (c.from != 0) {
      // A stream is known only once a read continues another.
      ASSERT_FALSE(announced.empty());
      EXPECT_EQ(announced.front().afterRead, 1u);
      // The first read only sets the position, so it is dropped and the indexes move down by one.
      // The read that was number 1 becomes the exempt first read of the stream.
      reads.erase(reads.begin());
      for (Announced& a : announced) --a.afterRead;
    }
    ExpectStreamAnnounced(reads, announced, c.size);
    EXPECT_EQ(announced.back().from + announced.back().length, c.size) << "the end of the file was announced";
    // Each hint costs a call: a long stream makes few of them.
    EXPECT_LE(announced.size(), c.size / (CReadAhead::kMaxWindow / 2) + 8);
  }
}

TEST(ReadAheadPolicy, ReadsThatDoNotFollowEachOtherAnnounceNothing) {
  struct Case {
    const char* what;
    u64 size;
    std::vector<Read> reads;
  };
  // The two empty reads are the subtle case: the second starts exactly where the first ended, yet
  // no data has moved, so matching positions alone must not count as a stream. The whole-file read
  // leaves nothing after it to announce.
  const Case cases[] = {
      {"backwards", 100 * kMiB, {{90 * kMiB, 65536}, {80 * kMiB, 65536}, {70 * kMiB, 65536}, {60 * kMiB, 65536}}},
      {"strided", 100 * kMiB, {{kMiB, 4096}, {3 * kMiB, 4096}, {5 * kMiB, 4096}, {7 * kMiB, 4096}}},
      {"the same block again", 100 * kMiB, {{kMiB, 4096}, {kMiB, 4096}, {kMiB, 4096}}},
      {"a small file read whole", 5000, {{0, 5000}}},
      {"empty reads", 100 * kMiB, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) EXPECT_TRUE(Replay(c.reads, c.size).empty()) << c.what;
}

TEST(ReadAheadPolicy, ASeekStartsAfreshFromTheNewPlace) {
  std::vector<Read> reads = Sequential(0, 8 * kMiB, 1 << 20);
  std::vector<Read> after = Sequential(50 * kMiB, 60 * kMiB, 1 << 20);
  // Reads 0 to 7 cover the first 8 MiB, so jump is 8 and read 8 is the one at 50 MiB. Read 9
  // starts at 51 MiB, continues it and ends at 52 MiB, where the new announcements must begin. Its
  // index becomes 9 - 8 - 1 = 0, matching the list below that leaves out the first read after the
  // seek.
  const size_t jump = reads.size();
  reads.insert(reads.end(), after.begin(), after.end());
  std::vector<Announced> announced = Replay(reads, 100 * kMiB);
  std::vector<Announced> second;
  for (const Announced& a : announced) {
    EXPECT_NE(a.afterRead, jump) << "the read after the seek is not yet a stream";
    if (a.afterRead > jump) second.push_back({a.afterRead - jump - 1, a.from, a.length});
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().from, 50 * kMiB + 2 * kMiB) << "announced from the end of the continuing read";
  ExpectStreamAnnounced(std::vector<Read>(after.begin() + 1, after.end()), second, 100 * kMiB);
}

// Through a file of the common layer: the device hears of each device block of
// the stream before the block is read, never of a hole or of another file.
// Also for a file whose blocks no caller may map (an encrypted one): it is
// read from its blocks all the same.
TEST(ReadAheadFile, SequentialReadsAnnounceTheFileBlocksBeforeReadingThem) {
  for (const bool unmappable : {false, true}) {
    SCOPED_TRACE(unmappable ? "blocks not mapped for callers" : "plain file");
    constexpr u32 kBlock = 4096;
    testhost::MemImage image(kBlock);
    std::string before(3 * kBlock, 'b');
    std::string data(6 * kMiB, 'd');
    // Marks the start of each block with a letter that changes from block to block, so a block
    // returned in the wrong place is noticed.
    for (size_t i = 0; i < data.size(); i += kBlock) data[i] = static_cast<char>('A' + (i / kBlock) % 26);
    // Added before the big file so that its blocks lie at lower device offsets. An access to it
    // then fails the firstByte check below.
    const u64 other = image.AddFile(kRootInode, "before.bin", before);
    const u64 big = image.AddFile(kRootInode, "big.bin", data);
    image.Node(big).holeBlocks = {700, 701, 702, 1000};
    image.Node(big).driverFlag = unmappable;
    std::vector<u8> bytes = image.BuildDevice();
    const u64 firstByte = image.Node(big).firstBlock * kBlock;
    ASSERT_GT(firstByte, image.Node(other).firstBlock * kBlock);
    testhost::MemBlockDevice device(std::move(bytes), 512, true);
    testhost::Host host;
    testhost::MemFileSystem* fs = testhost::MemFileSystem::Create(host, &image, 64);
    ASSERT_NE(fs, nullptr);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
    // Recording begins after Init, so device accesses made while mounting are not in the log.
    device.RecordAccesses();

    CFSObject* object = nullptr;
    ASSERT_EQ(fs->Root()->OpenFile(kEncodingUtf8, "big.bin", 7, &object, nullptr), kOk);
    auto* file = static_cast<CFile*>(object);
    std::vector<char> buffer(128 * 1024);
    std::string got;
    for (u64 at = 0; at < data.size(); at += buffer.size()) {
      u32 done = 0;
      // The loop advances the position itself, so it counts on Read leaving the value unchanged.
      ASSERT_EQ(file->Read(&at, &done, buffer.data(), static_cast<u32>(buffer.size())), kOk);
      got.append(buffer.data(), done);
    }
    std::string expected = data;
    for (u64 hole : image.Node(big).holeBlocks) std::fill_n(expected.begin() + hole * kBlock, kBlock, '\0');
    EXPECT_TRUE(got == expected);

    std::vector<bool> announced(data.size() / kBlock, false);
    size_t hints = 0, unannounced = 0;
    for (const auto& access : device.Accesses()) {
      // Must come before the subtraction: the offsets are unsigned, and a smaller one would wrap
      // to a huge block number.
      ASSERT_GE(access.offset, firstByte) << "outside the file";
      // Rounds the start down and the end up, so a partly touched block counts as touched. An
      // access of 6144 bytes at 2048 past firstByte gives first 0 and end 2, which is blocks 0 and
      // 1.
      const u64 first = (access.offset - firstByte) / kBlock;
      const u64 end = (access.offset - firstByte + access.bytes + kBlock - 1) / kBlock;
      ASSERT_LE(end, announced.size()) << "outside the file";
      for (u64 b = first; b < end; ++b) {
        if (access.hint) {
          EXPECT_FALSE(image.Node(big).holeBlocks.end() !=
                       std::find(image.Node(big).holeBlocks.begin(), image.Node(big).holeBlocks.end(), b))
              << "hole block " << b << " announced";
          announced[b] = true;
        } else if (b >= buffer.size() / kBlock && !announced[b]) {
          // The log is walked in the order of the accesses, so only an earlier hint can have
          // marked the block. The first 32 blocks are left out because the opening 128 KiB read
          // has no read before it to announce them.
          ++unannounced;
        }
      }
      hints += access.hint;
    }
    EXPECT_EQ(unannounced, 0u) << "blocks read before they were announced";
    EXPECT_GT(hints, 0u);
    // The file takes 48 reads of 128 KiB, so a hint on each read would exceed this limit.
    EXPECT_LE(hints, 40u);
    object->Release();

    // Reads that jump about announce nothing.
    const size_t seen = device.Accesses().size();
    ASSERT_EQ(fs->Root()->OpenFile(kEncodingUtf8, "big.bin", 7, &object, nullptr), kOk);
    file = static_cast<CFile*>(object);
    // None of these reads starts where the one before it ended, and none starts at the beginning
    // of the file.
    for (u64 at : {5 * kMiB, 3 * kMiB, kMiB, 4 * kMiB}) {
      u32 done = 0;
      ASSERT_EQ(file->Read(&at, &done, buffer.data(), static_cast<u32>(buffer.size())), kOk);
    }
    const auto accesses = device.Accesses();
    for (size_t i = seen; i < accesses.size(); ++i) EXPECT_FALSE(accesses[i].hint);
    object->Release();
    fs->Release();
    EXPECT_EQ(host.memory.Live(), 0);
  }
}

}  // namespace
