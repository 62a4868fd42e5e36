/*
 * Chooses among a container's volumes and puts them into words, working only on the caller's array
 * of entries. One role table serves both directions, from number to name for listings and from
 * text to number for selectors. DefaultSlot and ResolveVolume walk the array in slot order, so the
 * first match wins wherever several are allowed. An entry's name and role count only when hasSuper
 * is set; otherwise they are just defaults.
 */
#include "apfs/ApfsVolumeList.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace TORV::apfs {

namespace {

struct RoleRow {
  u16 role;
  const char* name;
};
constexpr RoleRow kRoles[] = {
    {kRoleSystem, "System"},     {kRoleUser, "User"},         {kRoleRecovery, "Recovery"},
    {kRoleVm, "VM"},             {kRolePreboot, "Preboot"},   {kRoleInstaller, "Installer"},
    {kRoleData, "Data"},         {kRoleBaseband, "Baseband"}, {kRoleUpdate, "Update"},
    {kRoleXart, "xART"},         {kRoleHardware, "Hardware"}, {kRoleBackup, "Backup"},
    {kRoleEnterprise, "Enterprise"}, {kRolePrelogin, "Prelogin"},
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  // True only if both strings ended together: "Data" against "Database" stops at the terminator
  // and 'b'.
  return *a == *b;
}

// A whole decimal or 0x-prefixed number no larger than `limit`.
bool ParseNumber(const char* text, u64 limit, u64* value) {
  // strtoull would skip a leading space and wrap a negative number, so these are refused first.
  if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // An overflowing number comes back as the largest value, which exceeds the limits used here.
  if (!end || *end || v > limit) return false;
  *value = v;
  return true;
}

bool Present(const VolumeEntry& e) { return e.state != VolumeState::kAbsent; }

}  // namespace

const char* RoleName(u16 role) {
  if (role == kRoleNone) return "";
  for (const RoleRow& row : kRoles)
    if (row.role == role) return row.name;
  return nullptr;
}

void RoleText(u16 role, char* out, u32 outSize) {
  if (!out || !outSize) return;
  const char* name = RoleName(role);
  // RoleName has three outcomes: a name, "" for no role, and null for an unknown value, which is
  // printed as a number.
  if (name && *name)
    std::snprintf(out, outSize, "%s", name);
  else if (name)
    std::snprintf(out, outSize, "-");
  else
    std::snprintf(out, outSize, "0x%x", static_cast<unsigned>(role));
}

bool RoleHoldsUserFiles(u16 role) { return role == kRoleNone || role == kRoleData || role == kRoleBackup; }

bool ParseRole(const char* text, u16* role) {
  if (!text || !role) return false;
  if (EqualIgnoringCase(text, "none") || !std::strcmp(text, "-")) {
    *role = kRoleNone;
    return true;
  }
  for (const RoleRow& row : kRoles)
    if (EqualIgnoringCase(text, row.name)) {
      *role = row.role;
      return true;
    }
  // Names go first, then any 16-bit number, known or not, so a role that RoleText shows as "0x1c0"
  // can be typed back.
  u64 value = 0;
  if (!ParseNumber(text, 0xFFFF, &value)) return false;
  *role = static_cast<u16>(value);
  return true;
}

const char* StateName(VolumeState state) {
  switch (state) {
    case VolumeState::kReadable: return "readable";
    case VolumeState::kLocked: return "locked";
    case VolumeState::kSealed: return "sealed";
    case VolumeState::kDamaged: return "damaged";
    case VolumeState::kAbsent: break;
  }
  return "";
}

int DefaultSlot(const VolumeEntry* entries, u32 count) {
  if (!entries) return -1;
  // Readability is not asked for here: with a readable System volume in slot 0 and a locked Data
  // volume in slot 1, the answer is 1, and the caller learns that it is locked.
  for (u32 i = 0; i < count; ++i)
    if (Present(entries[i]) && entries[i].hasSuper && entries[i].role == kRoleData) return static_cast<int>(i);
  if (count > 0 && entries[0].state == VolumeState::kReadable) return 0;
  for (u32 i = 0; i < count; ++i)
    if (entries[i].state == VolumeState::kReadable && RoleHoldsUserFiles(entries[i].role)) return static_cast<int>(i);
  // Last resort: any volume at all, be it locked, damaged or a readable one that holds no user
  // files.
  for (u32 i = 0; i < count; ++i)
    if (Present(entries[i])) return static_cast<int>(i);
  return -1;
}

Status ResolveVolume(const VolumeEntry* entries, u32 count, const char* selector, u32* slot) {
  if (!entries || !selector || !slot || !*selector) return kErrInvalidArgument;
  u64 number = 0;
  // Numbers win over names: "2" means slot 2 even if a volume is called "2". A number above 32
  // bits fails to parse and goes on as a name.
  if (ParseNumber(selector, 0xFFFFFFFFu, &number)) {
    if (number >= count || !Present(entries[number])) return kErrNotFound;
    *slot = static_cast<u32>(number);
    return kOk;
  }
  if (!std::strncmp(selector, "role:", 5)) {
    u16 role = 0;
    // An unknown role name is reported like a role that no volume has.
    if (!ParseRole(selector + 5, &role)) return kErrNotFound;
    for (u32 i = 0; i < count; ++i)
      if (Present(entries[i]) && entries[i].hasSuper && entries[i].role == role) {
        *slot = i;
        return kOk;
      }
    return kErrNotFound;
  }
  // The exact pass must finish before case is ignored. With volumes "Data" and "DATA", the
  // selector "Data" finds one at once, while "data" finds none exactly, then two, and is refused
  // as ambiguous.
  for (bool ignoreCase : {false, true}) {
    u32 matches = 0;
    for (u32 i = 0; i < count; ++i) {
      if (!Present(entries[i]) || !entries[i].hasSuper) continue;
      const bool same = ignoreCase ? EqualIgnoringCase(entries[i].name, selector) : !std::strcmp(entries[i].name, selector);
      // Later matches are still counted, to detect ambiguity, but the first slot is kept. So *slot
      // may be written even when the call fails; use it only on kOk.
      if (same && matches++ == 0) *slot = i;
    }
    if (matches > 1) return kErrInvalidArgument;
    if (matches == 1) return kOk;
  }
  return kErrNotFound;
}

// The state column refines only a readable volume, and "sealed" takes precedence over "unlocked"
// when both apply. A line too long for out is cut off but still terminated.
void FormatVolumeLine(const VolumeEntry& e, char* out, u32 outSize) {
  if (!out || !outSize) return;
  // Fits the longest role name, "Enterprise", and the longest number, "0xffff".
  char role[16];
  RoleText(e.role, role, sizeof role);
  const u8* u = e.uuid;
  // The text takes 32 digits, 4 hyphens and the terminator, 37 bytes.
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  // A slot whose superblock could not be read has no name, role or UUID to show.
  std::snprintf(out, outSize, "%u\t%s\t%s\t%s\t%s\t%s%s%s\tsnapshots=%" PRIu64, e.slot, e.hasSuper ? role : "?",
                e.hasSuper ? e.name : "?", e.hasSuper ? uuid : "?",
                !e.hasSuper ? "?" : e.caseInsensitive ? "case-insensitive" : "case-sensitive",
                e.state != VolumeState::kReadable ? StateName(e.state)
                : e.sealed                        ? "sealed"
                : e.encrypted                     ? "unlocked"
                                                  : StateName(e.state),
                e.reason[0] ? ": " : "", e.reason, e.snapshots);
}

}  // namespace TORV::apfs
