// Table writers and disk formats, checked by the real partitioning tools.
#include "DriveLayoutWrite.h"
#include "DlUtil.h"
#include "TestSupport.h"
#include "WritableDisk.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

class TableWrite : public ::testing::Test {
 protected:
  void SetUp() override { Hooks().Clear(); }
  testhost::HeapMemory memory;
};

TEST_F(TableWrite, Explore) {
  WritableDisk mbr(Bytes(64 << 20));
  ASSERT_EQ(FormatMbr(&mbr, &memory, nullptr, nullptr), 0u);
  ToolView v = RunTools(mbr.Bytes());
  std::printf("MBR:\n%s\n%s\n%s\n%s\n", v.sfdiskDump.c_str(), v.sfdiskJson.c_str(), v.sgdiskVerify.c_str(), v.parted.c_str());
  WritableDisk gpt(Bytes(64 << 20));
  ASSERT_EQ(FormatGpt(&gpt, &memory, nullptr, nullptr), 0u);
  v = RunTools(gpt.Bytes());
  std::printf("GPT:\n%s\n%s\n%s\n%s\n", v.sfdiskDump.c_str(), v.sfdiskJson.c_str(), v.sgdiskVerify.c_str(), v.parted.c_str());
  WritableDisk gpt4(Bytes(64 << 20), 4096);
  ASSERT_EQ(FormatGpt(&gpt4, &memory, nullptr, nullptr), 0u);
  v = RunTools(gpt4.Bytes(), 4096);
  std::printf("GPT4k:\n%s\n%s\n%s\n%s\n", v.sfdiskDump.c_str(), v.sfdiskJson.c_str(), v.sgdiskVerify.c_str(), v.parted.c_str());
  WritableDisk apt(Bytes(64 << 20));
  ASSERT_EQ(FormatApt(&apt, &memory, nullptr, nullptr), 0u);
  v = RunTools(apt.Bytes());
  std::printf("APT:\n%s\n%s\n%s\n%s\n", v.sfdiskDump.c_str(), v.sfdiskJson.c_str(), v.sgdiskVerify.c_str(), v.parted.c_str());
}

}  // namespace
