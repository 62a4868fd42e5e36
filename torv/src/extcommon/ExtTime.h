#pragma once
// A time as an ext inode keeps it: the low 32 bits of the seconds since 1970,
// read back as signed, in the base field; in inodes with room for an extra
// field, two epoch bits that extend the seconds and the nanoseconds above
// them. A time outside what the inode can hold is refused rather than
// wrapped, so that nothing claims to have stored a time it did not.
#include "unixfs/FileInfo.h"
#include "unixfs/Types.h"

namespace TORV {

struct ExtTime {
  u32 seconds = 0;
  u32 extra = 0;
};

// Seconds since 1970 and nanoseconds into the inode's two fields; false when
// the seconds do not fit (the extra field adds 3 * 2^32 seconds after 2038).
constexpr bool EncodeExtTime(i64 seconds, u32 nanoseconds, bool hasExtra, ExtTime* out) {
  constexpr i64 kLowest = -(i64{1} << 31);
  const i64 highest = hasExtra ? (i64{1} << 31) - 1 + 3 * (i64{1} << 32) : (i64{1} << 31) - 1;
  if (seconds < kLowest || seconds > highest || nanoseconds >= 1000000000u) return false;
  const u32 low = static_cast<u32>(seconds);
  const i64 epoch = (seconds - static_cast<i64>(static_cast<i32>(low))) >> 32;
  out->seconds = low;
  out->extra = hasExtra ? (nanoseconds << 2) | static_cast<u32>(epoch & 3) : 0;
  return true;
}

// A record's time (100 ns units since 1601) into the inode's two fields.
constexpr bool EncodeExtTime(u64 units, bool hasExtra, ExtTime* out) {
  const i64 seconds = static_cast<i64>(units / 10000000ULL) - kSecondsFrom1601To1970;
  return EncodeExtTime(seconds, static_cast<u32>(units % 10000000ULL) * 100u, hasExtra, out);
}

// The inode's two fields back into a record's time (100 ns units since 1601):
// the base field signed, the extra field's epoch bits above it and its
// nanoseconds (extra null: the inode has no room for it).
constexpr u64 DecodeExtTime(u32 seconds, const u32* extra) {
  i64 whole = static_cast<i32>(seconds);
  u32 nanoseconds = 0;
  if (extra) {
    whole += static_cast<i64>(*extra & 3) << 32;
    nanoseconds = *extra >> 2;
  }
  const i64 since1601 = whole + kSecondsFrom1601To1970;
  return since1601 < 0 ? 0 : static_cast<u64>(since1601) * 10000000ULL + nanoseconds / 100;
}

}  // namespace TORV
