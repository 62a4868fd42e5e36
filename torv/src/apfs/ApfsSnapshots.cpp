/*
 * Picks a snapshot out of a caller's array by transaction number or exact name, and prints one as
 * a tab-separated line.
 */
#include "apfs/ApfsSnapshots.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace TORV::apfs {

int ResolveSnapshot(const SnapshotEntry* entries, u32 count, const char* selector) {
  if (!entries || !selector) return -1;
  if (std::strncmp(selector, "xid:", 4) == 0) {
    const char* digits = selector + 4;
    // strtoull would accept a sign and wrap "-1" to the largest number.
    if (!*digits || *digits == '-' || *digits == '+') return -1;
    char* end = nullptr;
    const unsigned long long xid = std::strtoull(digits, &end, 0);
    // The number must fill the rest of the selector: "xid:12a" matches nothing.
    if (!end || *end) return -1;
    for (u32 i = 0; i < count; ++i)
      if (entries[i].xid == xid) return static_cast<int>(i);
    // A selector with the prefix is never tried as a name, even if a snapshot is called "xid:5".
    return -1;
  }
  for (u32 i = 0; i < count; ++i)
    if (std::strcmp(entries[i].name, selector) == 0) return static_cast<int>(i);
  return -1;
}

void FormatSnapshotLine(const SnapshotEntry& entry, char* out, u32 outSize) {
  if (!out || outSize == 0) return;
  // The dash stays when the time is zero or cannot be converted.
  char when[64] = "-";
  // APFS times count nanoseconds since 1970 in UTC.
  const std::time_t seconds = static_cast<std::time_t>(entry.createTime / 1000000000ULL);
  std::tm local{};
  if (entry.createTime && localtime_r(&seconds, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  const char* state = entry.state == VolumeState::kReadable ? "readable" : StateName(entry.state);
  std::snprintf(out, outSize, "%s\txid %" PRIu64 "\t%s\t%s%s%s", entry.name, static_cast<uint64_t>(entry.xid), when,
                state, entry.reason[0] ? ": " : "", entry.reason);
}

}  // namespace TORV::apfs
