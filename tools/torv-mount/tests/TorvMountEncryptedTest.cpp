// An encrypted APFS volume through torv-mount: unlocked with the password or
// the recovery key from standard input, it serves the same bytes as the
// unencrypted volume it was made from; a wrong secret or a key held by a
// security chip ends the program without a mount.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/MountProcess.h"

namespace {

std::string Fixture(const std::string& name) { return std::string(TESSORY_APFS_FIXTURES_DIR) + "/" + name + ".img"; }

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(TorvMountEncrypted, UnlockedVolumeServesThePlainBytes) {
  TempRoot dir;
  const std::string plainPoint = dir.path() + "/plain", lockedPoint = dir.path() + "/encrypted";
  ASSERT_EQ(::mkdir(plainPoint.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(lockedPoint.c_str(), 0700), 0);
  MountProcess plain(Fixture("basic"), plainPoint);
  ASSERT_TRUE(plain.mounted());
  struct Case {
    const char* option;
    std::string secret;
  } cases[] = {
      {"--password-stdin", "correct horse battery\n"},
      {"--recovery-key-stdin", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    MountProcess encrypted(Fixture("gen-basic-encrypted"), lockedPoint, {c.option}, &c.secret);
    ASSERT_TRUE(encrypted.mounted());
    // Files of one block, of 16 extents, and with holes.
    for (const char* file : {"hello.txt", "frag8m.bin", "sparse-unaligned.bin", "onemeg.bin"}) {
      const std::string want = Contents(plainPoint + "/" + file);
      ASSERT_FALSE(want.empty()) << file;
      EXPECT_TRUE(Contents(lockedPoint + "/" + file) == want) << file;
    }
    EXPECT_EQ(encrypted.stop(), 0);
  }
}

TEST(TorvMountEncrypted, RefusalsEndWithoutAMount) {
  TempRoot dir;
  struct Case {
    const char* image;
    std::vector<std::string> options;
    std::string secret;
  } cases[] = {
      {"gen-basic-encrypted", {"--password-stdin"}, "correct horse batterz\n"},
      {"gen-basic-encrypted", {"--recovery-key-stdin"}, "correct horse battery\n"},
      {"gen-basic-encrypted", {"--password-stdin"}, "\n"},
      // Its first volume's key is held by a security chip; by default the
      // readable second volume is served, so the first is named.
      {"gen-encrypted-first", {"--volume", "0", "--password-stdin"}, "correct horse battery\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.options.back());
    const std::string point = dir.path() + "/point";
    ::mkdir(point.c_str(), 0700);
    MountProcess p(Fixture(c.image), point, c.options, &c.secret);
    EXPECT_FALSE(p.mounted());
    EXPECT_NE(p.waitForExit(), 0);
  }
}
