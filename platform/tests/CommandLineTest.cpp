#include <gtest/gtest.h>

#include "platform/CommandLine.h"

namespace {

using V = std::vector<std::string>;

TEST(CommandLine, SplitsByTheWindowsArgumentRules) {
  struct Case {
    const char* line;
    V words;
  } cases[] = {
      {"msiexec /i \"C:/a b/Installer.deb\" /qr", {"msiexec", "/i", "C:/a b/Installer.deb", "/qr"}},
      {"  x\t\"\"  y ", {"x", "", "y"}},
      {"a \"b c", {"a", "b c"}},
      // The format tool's line: each argument followed by one blank, the
      // label's quotes kept by the dialog.
      {"-t ext4 -L \"My Vol\" /dev/sdb2 ", {"-t", "ext4", "-L", "My Vol", "/dev/sdb2"}},
      {"-f --type:7 --nopercents -v:\"My Disk\" /dev/sdc1 ", {"-f", "--type:7", "--nopercents", "-v:My Disk", "/dev/sdc1"}},
      // Backslashes are literal unless they stand before a quote.
      {"\\\\?\\Harddisk1Partition2 -f", {"\\\\?\\Harddisk1Partition2", "-f"}},
      {"a\\\\b \"c\\d\"", {"a\\\\b", "c\\d"}},
      {"\"a\\\"b\"", {"a\"b"}},             // \" is a literal quote
      {"\"a\\\\\" b", {"a\\", "b"}},        // \\" is one backslash, then the closing quote
      {"a\\\\\\\"b", {"a\\\"b"}},           // \\\" is one backslash and a literal quote
      {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},  // "" inside quotes is one quote
      {"x\"y z\"w", {"xy zw"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::splitCommandLine(c.line), c.words) << c.line;
}

}  // namespace
