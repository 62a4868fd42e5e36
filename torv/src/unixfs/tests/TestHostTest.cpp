/*
 * Checks the test doubles other tests rely on, namely the counting allocator, the memory block
 * device and the log, and then UMemBased objects allocated from such an allocator. Failures are
 * injected on purpose, and the live count shows whether memory came back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "testhost/TestHost.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

using namespace TORV;

TEST(TestHost, AllocZeroFlagAndFailureInjection) {
  testhost::HeapMemory memory;
  auto* p = static_cast<u8*>(memory.Alloc(64, api::IMemoryManager::kAllocZeroed));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  // Allows one more allocation and fails the next, which returns null and adds nothing to the live
  // count.
  memory.FailAfter(1);
  void* q = memory.Alloc(8, 0);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(memory.Alloc(8, 0), nullptr);
  memory.FailAfter(-1);
  memory.Free(q);
  memory.Free(p);
  memory.Free(nullptr);
  EXPECT_EQ(memory.Live(), 0);
}

TEST(TestHost, DeviceReadHintVerifyAndRange) {
  testhost::MemBlockDevice device(std::vector<u8>(4096, 0xAB));
  u64 offset = 0;
  EXPECT_EQ(device.Read(&offset, nullptr, 4096, api::IDeviceRWBlock::kReadHint), kOk);
  EXPECT_EQ(device.Reads(), 0);
  u8 buffer[16];
  // 4090 + 16 = 4106 runs past the 4096 bytes and is refused, while 4080 + 16 ends exactly at the
  // end and works.
  offset = 4090;
  EXPECT_EQ(device.Read(&offset, buffer, 16, 0), kErrInvalidArgument);
  offset = 4080;
  EXPECT_EQ(device.Read(&offset, buffer, 16, 0), kOk);
  EXPECT_EQ(buffer[15], 0xAB);
  EXPECT_EQ(device.Write(&offset, buffer, 16, 0), kErrReadOnly);
  // The failing range runs from 4000 to 4099 and so takes in the read at 4080.
  device.FailReadsAt(4000, 100);
  EXPECT_EQ(device.Read(&offset, buffer, 16, 0), kErrDeviceRead);
}

TEST(TestHost, SubLogIsRefused) {
  testhost::RecordingLog log;
  // Set to a real address so that a refused call that still changed the pointer would be noticed.
  api::ILog* sub = &log;
  EXPECT_EQ(log.OpenSubLog("torv.apfs", &sub), kErrNotSupported);
  EXPECT_EQ(sub, &log);
}

namespace {
// Has no initializers of its own, so the zero seen in the test comes from the allocation.
struct Probe : UMemBased {
  u64 a;
  u32 b;
};
}  // namespace

TEST(UMemBased, ObjectsLiveInHostMemory) {
  testhost::HeapMemory memory;
  Probe* p = new (&memory) Probe;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->a, 0u);  // zero-filled
  EXPECT_EQ(UMemBased::MemoryOf(p), &memory);
  EXPECT_EQ(memory.Live(), 1);
  // The delete expression names no allocator, so the owning one has to be found from the object
  // itself.
  delete p;
  EXPECT_EQ(memory.Live(), 0);
  memory.FailAfter(0);
  // Failure gives null, not an exception, so callers must test the result.
  EXPECT_EQ(new (&memory) Probe, nullptr);
}
