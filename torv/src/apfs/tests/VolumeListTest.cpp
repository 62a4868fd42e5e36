// Role names, the default volume and the volume a caller's selector names,
// decided from the listing alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apfs/ApfsVolumeList.h"

using namespace TORV;
using namespace TORV::apfs;

namespace {

using S = VolumeState;
// A name that matches more than one volume (kErrInvalidArgument), told apart in the table.
constexpr Status kInvalidTwice = 1;

// One slot of a made-up listing. A null name stands for a volume whose superblock could not be
// read, so it differs from an empty slot only through its state.
struct Row {
  S state;
  const char* name;
  u16 role;
};

// The position of a row becomes its slot number, so the slots expected in the tables below are
// counted from 0 down the rows, holes included.
std::vector<VolumeEntry> Listing(const std::vector<Row>& rows) {
  std::vector<VolumeEntry> out(rows.size());
  for (u32 i = 0; i < rows.size(); ++i) {
    VolumeEntry& e = out[i];
    e.slot = i;
    e.state = rows[i].state;
    // A superblock is claimed only for a slot that is present and named: {kDamaged, nullptr, 0}
    // yields an entry that exists but has no name to match.
    e.hasSuper = rows[i].state != S::kAbsent && rows[i].name != nullptr;
    if (e.hasSuper) std::snprintf(e.name, sizeof e.name, "%s", rows[i].name);
    e.role = rows[i].role;
  }
  return out;
}

}  // namespace

// Each row makes a round trip: RoleText must give the text, and ParseRole must turn that same text
// back into the number. For 15 << 6, which is 960, the text is 0x3c0.
TEST(ApfsVolumeList, RolesAsShownAndAsTyped) {
  struct Case {
    u16 role;
    const char* text;
    bool userFiles;
  } cases[] = {
      {kRoleNone, "-", true},          {kRoleSystem, "System", false},   {kRoleData, "Data", true},
      {kRolePreboot, "Preboot", false}, {kRoleRecovery, "Recovery", false}, {kRoleVm, "VM", false},
      {kRoleUpdate, "Update", false},  {kRoleBackup, "Backup", true},    {kRoleUser, "User", false},
      {kRolePrelogin, "Prelogin", false},
      // Values no role has are shown as numbers, and are not taken for user volumes.
      {15 << 6, "0x3c0", false},       {0x3, "0x3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[16];
    RoleText(c.role, text, sizeof text);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(RoleHoldsUserFiles(c.role), c.userFiles);
    // Starting from 0xFFFF keeps a parser that returns true without storing anything from passing
    // on a role of 0.
    u16 parsed = 0xFFFF;
    ASSERT_TRUE(ParseRole(c.text, &parsed));
    EXPECT_EQ(parsed, c.role);
  }
  // Typing is looser than showing: case is ignored, and "none" is accepted beside the "-" that
  // RoleText writes.
  u16 role = 0;
  EXPECT_TRUE(ParseRole("data", &role));
  EXPECT_EQ(role, kRoleData);
  EXPECT_TRUE(ParseRole("none", &role));
  EXPECT_EQ(role, kRoleNone);
  // A role must match as a whole: a prefix, a trailing space, a sign or an empty text is refused,
  // and so is 0x10000, one more than a u16 holds.
  for (const char* bad : {"", "Dat", "0x10000", "-1", "data "}) EXPECT_FALSE(ParseRole(bad, &role)) << bad;
}

// The rows fix an order of preference: a sole volume whatever its state, then the first Data
// volume even if locked, then slot 0 if readable, then the first readable volume with user files,
// and last the first slot that is not a hole. Only a listing without volumes gives -1.
TEST(ApfsVolumeList, DefaultSlot) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    int slot;
  } cases[] = {
      {"one volume", {{S::kReadable, "Only", kRoleNone}}, 0},
      {"one sealed volume: its refusal is heard", {{S::kSealed, "Only", kRoleNone}}, 0},
      {"a Mac's disk",
       {{S::kSealed, "Macintosh HD", kRoleSystem}, {S::kReadable, "Data", kRoleData},
        {S::kReadable, "Preboot", kRolePreboot}},
       1},
      {"a locked Data volume is still the one",
       {{S::kReadable, "Macintosh HD", kRoleSystem}, {S::kLocked, "Data", kRoleData}}, 1},
      {"the first of two Data volumes",
       {{S::kReadable, "A", kRoleNone}, {S::kReadable, "D1", kRoleData}, {S::kReadable, "D2", kRoleData}}, 1},
      {"readable slot 0 without a Data volume", {{S::kReadable, "Sys", kRoleSystem}, {S::kReadable, "B", kRoleNone}}, 0},
      {"slot 0 locked: the first readable user volume",
       {{S::kLocked, "A", kRoleNone}, {S::kReadable, "P", kRolePreboot}, {S::kReadable, "B", kRoleBackup}}, 2},
      {"only system volumes readable: slot 0's refusal",
       {{S::kDamaged, "A", kRoleNone}, {S::kReadable, "P", kRolePreboot}}, 0},
      {"a hole at slot 0", {{S::kAbsent, nullptr, 0}, {S::kReadable, "B", kRoleNone}}, 1},
      {"a hole at slot 0 and nothing readable", {{S::kAbsent, nullptr, 0}, {S::kDamaged, nullptr, 0}}, 1},
      {"no volume at all", {{S::kAbsent, nullptr, 0}}, -1},
      {"an empty listing", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For the empty listing data() may be null, so a count of 0 has to be enough to answer -1.
    const std::vector<VolumeEntry> entries = Listing(c.rows);
    EXPECT_EQ(DefaultSlot(entries.data(), static_cast<u32>(entries.size())), c.slot);
  }
}

TEST(ApfsVolumeList, SelectorsNameOneVolume) {
  // Slots run from 0 to 10 here: 2 is a hole, 3 to 5 differ at most in case, as do 6 and 7, and 10
  // is present without a name.
  const std::vector<VolumeEntry> entries = Listing({
      {S::kSealed, "Macintosh HD", kRoleSystem},
      {S::kReadable, "Macintosh HD - Data", kRoleData},
      {S::kAbsent, nullptr, 0},
      {S::kReadable, "Same", kRoleNone},
      {S::kReadable, "Same", kRoleNone},
      {S::kReadable, "same", kRoleNone},
      {S::kReadable, "Photos", kRoleNone},
      {S::kReadable, "PHOTOS", kRoleNone},
      {S::kReadable, "Archive", kRoleBackup},
      {S::kReadable, "7", 15 << 6},
      {S::kDamaged, nullptr, 0},
  });
  // A name must single out one volume, but a role takes the first that has it: "role:none" gives
  // slot 3 although slots 3 to 7 all have kRoleNone. The slot column counts only in rows with kOk.
  struct Case {
    const char* selector;
    Status status;
    u32 slot;
  } cases[] = {
      {"0", kOk, 0},
      {"1", kOk, 1},
      {"0x1", kOk, 1},
      {"2", kErrNotFound, 0},   // a hole
      {"10", kOk, 10},          // damaged, yet there: serving it gives its own refusal
      {"11", kErrNotFound, 0},  // past the listing
      {"99999999999", kErrNotFound, 0},
      {"Macintosh HD - Data", kOk, 1},
      {"macintosh hd - data", kOk, 1},  // no exact match: case ignored
      {"Macintosh HD", kOk, 0},
      {"Same", kInvalidTwice, 0},       // two exact matches
      {"same", kOk, 5},                 // one exact match wins over the others ignoring case
      {"SAME", kInvalidTwice, 0},       // three ignoring case
      {"Photos", kOk, 6},
      {"photos", kInvalidTwice, 0},
      {"role:Data", kOk, 1},
      {"role:data", kOk, 1},
      {"role:System", kOk, 0},
      {"role:Backup", kOk, 8},
      {"role:0x3c0", kOk, 9},
      {"role:none", kOk, 3},
      {"role:VM", kErrNotFound, 0},
      {"role:Nonsense", kErrNotFound, 0},
      {"Nothing", kErrNotFound, 0},
      {"", kErrInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    u32 slot = 12345;
    const Status s = ResolveVolume(entries.data(), static_cast<u32>(entries.size()), c.selector, &slot);
    // kInvalidTwice exists only in this table; ResolveVolume reports an ambiguous name and an
    // empty selector with the same status.
    EXPECT_EQ(s, c.status == kInvalidTwice ? kErrInvalidArgument : c.status);
    if (c.status == kOk) {
      EXPECT_EQ(slot, c.slot);
    }
  }
}

// A line has seven fields parted by tabs: slot, role, name, UUID, case rule, state and snapshot
// count. Unknown fields keep their place as "?", so the columns do not shift.
TEST(ApfsVolumeList, ListingLines) {
  VolumeEntry e;
  e.slot = 1;
  e.state = S::kReadable;
  e.hasSuper = true;
  std::snprintf(e.name, sizeof e.name, "Macintosh HD - Data");
  // Sixteen different bytes, 0x10 to 0x1f, so that a swapped byte or a misplaced hyphen shows in
  // the expected text.
  for (u8 i = 0; i < 16; ++i) e.uuid[i] = static_cast<u8>(0x10 + i);
  e.role = kRoleData;
  e.caseInsensitive = true;
  e.snapshots = 3;
  char line[512];
  FormatVolumeLine(e, line, sizeof line);
  EXPECT_STREQ(line, "1\tData\tMacintosh HD - Data\t10111213-1415-1617-1819-1a1b1c1d1e1f\tcase-insensitive\treadable\t"
                     "snapshots=3");
  // The same entry is changed in place, so name, UUID and snapshot count carry over; the reason is
  // now appended to the state after a colon.
  e.state = S::kSealed;
  e.role = 15 << 6;
  e.caseInsensitive = false;
  std::snprintf(e.reason, sizeof e.reason, "its tree is kept in a form this driver does not read");
  FormatVolumeLine(e, line, sizeof line);
  EXPECT_STREQ(line, "1\t0x3c0\tMacintosh HD - Data\t10111213-1415-1617-1819-1a1b1c1d1e1f\tcase-sensitive\t"
                     "sealed: its tree is kept in a form this driver does not read\tsnapshots=3");
  // A slot whose superblock could not be read shows only what is known.
  VolumeEntry bad;
  // Everything not set here stays at the defaults of VolumeEntry, which is where the question
  // marks and snapshots=0 come from.
  bad.slot = 7;
  bad.state = S::kDamaged;
  std::snprintf(bad.reason, sizeof bad.reason, "superblock checksum does not match");
  FormatVolumeLine(bad, line, sizeof line);
  EXPECT_STREQ(line, "7\t?\t?\t?\t?\tdamaged: superblock checksum does not match\tsnapshots=0");
  // A short buffer is cut, never overrun.
  char small[8];
  // Eight bytes leave room for seven characters and the terminator: "1", a tab and the five of
  // "0x3c0".
  FormatVolumeLine(e, small, sizeof small);
  EXPECT_EQ(std::string(small), "1\t0x3c0");
}
