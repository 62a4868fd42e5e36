/*
 * Table-driven checks of the argument parsers, with no service or pipe involved. The tests walk
 * arrays of argument lists, hand each list to one parser and compare the result field by field
 * with the row. A row with ok false ends once the parser has given nothing, so its remaining
 * columns are not looked at. Columns a row leaves out take the defaults in its Case struct, so a
 * new column belongs at the end, with a default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CliArguments.h"

namespace {

using Args = std::vector<std::string>;

// The whole argument must be the drive token: "f:\x" is refused for the text after the root, and
// "f:/" because only a backslash may follow the colon. Lower-case letters come back in upper case.
TEST(CliArguments, MountPointTokens) {
  struct Case {
    const char* arg;
    const char16_t* out;  // null: not a mount point
  } cases[] = {{"f", u"F:\\"}, {"F:", u"F:\\"}, {"e:\\", u"E:\\"}, {"Z:\\", u"Z:\\"}, {"f:/", nullptr},
               {"ff", nullptr}, {"1", nullptr},    {"", nullptr},        {"f:\\x", nullptr}, {":", nullptr}};
  for (const auto& c : cases) {
    auto token = parseMountPointToken(c.arg);
    // The ASSERT guards the dereference below it and ends the whole test; the EXPECTs let the
    // remaining rows run.
    if (c.out) {
      ASSERT_TRUE(token) << c.arg;
      EXPECT_EQ(*token, c.out) << c.arg;
    } else {
      EXPECT_FALSE(token) << c.arg;
    }
  }
}

// Tokens may come in any order and letter case. No arguments at all is a valid mount, but a drive
// letter, "/ro" or a volume number without a group is refused. A name is enough without a group:
// {"Data"} leaves group and volume at -1 and sets only volumeName.
TEST(CliArguments, Mount) {
  struct Case {
    Args args;
    bool ok;
    bool lvm = false;
    int32_t group = -1, volume = -1;
    bool readOnly = false;
    std::u16string mountPoint = u"";
    // These two come last so that rows without a slot or name can omit them. Slot -1 means that
    // none was typed, which the parser keeps apart from an explicit slot 0.
    int32_t slot = -1;
    std::string name = "";
  } cases[] = {
      {{}, true, false, -1, -1, false, u""},
      {{"disk1", "volume2", "f", "/ro"}, true, false, 1, 2, true, u"F:\\"},
      {{"/RO", "G:", "Volume", "3", "DISK", "0"}, true, false, 0, 3, true, u"G:\\"},
      {{"lvm2"}, true, true, 2, -1, false, u""},
      {{"disk0", "lvm", "1"}, true, true, 1, -1, false, u""},  // the last group token wins
      {{"disk0", "junk", "volume1"}, true, false, 0, 1, false, u""},
      {{"disks3"}, false},                 // number cannot be read
      {{"disk"}, false},                   // number missing
      {{"disk", "x"}, false},
      {{"disk-1"}, false},
      {{"disk99999999999"}, false},        // out of range
      {{"disk1", "volume"}, false},
      {{"f"}, false},                      // no group
      {{"/ro"}, false},
      {{"volume1"}, false},
      // One volume of an APFS container: its slot after the partition, or its name.
      {{"disk0", "volume2.1", "f"}, true, false, 0, 2, false, u"F:\\", 1},
      {{"disk0", "volume", "2.3"}, true, false, 0, 2, false, u"", 3},
      {{"disk0", "Macintosh HD - Data", "g", "/ro"}, true, false, 0, -1, true, u"G:\\", -1, "Macintosh HD - Data"},
      {{"disk0", "volume", "Volume 3"}, true, false, 0, -1, false, u"", -1, "Volume 3"},
      {{"Data"}, true, false, -1, -1, false, u"", -1, "Data"},  // looked for on every disk
      {{"disk0", "Data", "Other"}, true, false, 0, -1, false, u"", -1, "Data"},  // the first name
      {{"disk0", "Volume 3"}, false},      // a keyword without its number: given after "volume"
      {{"disk0", "volume2."}, false},
      {{"disk0", "volume2.x"}, false},
      {{"disk0", "volume.1"}, false},
  };
  for (const auto& c : cases) {
    // The trace joins the whole list because many rows begin with the same "disk0".
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto parsed = parseMountArguments(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->groupIsLvm, c.lvm);
    EXPECT_EQ(parsed->group, c.group);
    EXPECT_EQ(parsed->volume, c.volume);
    EXPECT_EQ(parsed->readOnly, c.readOnly);
    EXPECT_EQ(parsed->mountPoint, c.mountPoint);
    EXPECT_EQ(parsed->slot, c.slot);
    EXPECT_EQ(parsed->volumeName, c.name);
  }
}

// The mode follows the last token that sets one, while earlier tokens keep their fields: {"e:\",
// "disk1"} gives UNMOUNT_DISK with mountPoint still "E:\". A mount point alone is accepted here,
// unlike in a mount.
TEST(CliArguments, Unmount) {
  struct Case {
    Args args;
    bool ok;
    // Group and volume default to 0, not to the parser's 0xFFFFFFFF for none, so accepted rows
    // spell both out.
    uint32_t mode = 0, group = 0, volume = 0;
    std::u16string mountPoint = u"";
    int32_t slot = -1;
    std::string name = "";
  } cases[] = {
      {{}, true, UNMOUNT_ALL, 0xFFFFFFFF, 0xFFFFFFFF, u""},
      {{"disk2"}, true, UNMOUNT_DISK, 2, 0xFFFFFFFF, u""},
      {{"lvm", "1"}, true, UNMOUNT_LVM, 1, 0xFFFFFFFF, u""},
      {{"disk2", "volume3"}, true, UNMOUNT_VOLUME, 2, 3, u""},
      {{"E:\\"}, true, UNMOUNT_MOUNT_POINT, 0xFFFFFFFF, 0xFFFFFFFF, u"E:\\"},
      {{"e:\\", "disk1"}, true, UNMOUNT_DISK, 1, 0xFFFFFFFF, u"E:\\"},  // the last token's mode
      {{"/ro"}, false},
      {{"volume"}, false},
      {{"disk0", "volume1.2"}, true, UNMOUNT_VOLUME, 0, 1, u"", 2},
      {{"disk0", "Macintosh HD - Data"}, true, UNMOUNT_VOLUME, 0, 0xFFFFFFFF, u"", -1, "Macintosh HD - Data"},
      {{"Data"}, true, UNMOUNT_VOLUME, 0xFFFFFFFF, 0xFFFFFFFF, u"", -1, "Data"},
      {{"disk1", "volume", "Data"}, true, UNMOUNT_VOLUME, 1, 0xFFFFFFFF, u"", -1, "Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    auto parsed = parseUnmountArguments(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->mode, c.mode);
    EXPECT_EQ(parsed->group, c.group);
    EXPECT_EQ(parsed->volume, c.volume);
    EXPECT_EQ(parsed->mountPoint, c.mountPoint);
    EXPECT_EQ(parsed->slot, c.slot);
    EXPECT_EQ(parsed->volumeName, c.name);
  }
}

// Mode digits are read as octal, so "755" gives 0755, which is 493. All three at -1 is accepted
// only for an empty list, the request to read the values; {"uid", "-1"} ends in the same state and
// is refused. 4294967296 is 2^32, one more than 32 bits can hold.
TEST(CliArguments, Ugm) {
  struct Case {
    Args args;
    bool ok;
    int32_t uid = -1, gid = -1, mode = -1;
  } cases[] = {
      {{}, true, -1, -1, -1},
      {{"mode", "755"}, true, -1, -1, 0755},
      {{"UID", "501", "gid", "20"}, true, 501, 20, -1},
      {{"--uid=", "0", "x", "y", "mode", "0640"}, true, 0, -1, 0640},
      {{"mode", "755", "uid"}, false},   // odd count
      {{"x", "uid"}, false},             // keyword with nothing after it
      {{"mode", "789"}, false},          // not octal
      {{"uid", "12a"}, false},
      {{"uid", "4294967296"}, false},
      {{"uid", "-1"}, false},            // still all -1
      {{"foo", "bar"}, false},
  };
  for (const auto& c : cases) {
    // Reads args[1], so a row must be empty or hold at least two arguments.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    auto parsed = parseUgmArguments(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->uid, c.uid);
    EXPECT_EQ(parsed->gid, c.gid);
    EXPECT_EQ(parsed->mode, c.mode);
  }
}

}  // namespace
