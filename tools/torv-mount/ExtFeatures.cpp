/*
 * Decides whether an ext volume may be mounted by the chosen driver, and words the reason when it
 * may not. The superblock is read straight from the device, and its feature words and state are
 * tested before any driver is involved. Bits the driver does not serve are turned into names by
 * the tables, and the joined text becomes the message. An empty string means no objection
 * throughout, so the helpers' results can be tested or returned directly.
 */
#include "ExtFeatures.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "ext2fs/lib/ext2fs/TvVolume.h"
#include "extfs2/ExtFormat.h"

namespace {

using TORV::u32;
namespace ext = TORV::ExtFS2;

struct Feature {
  u32 bit;
  const char* name;
};

// The names mke2fs and tune2fs use for each word's bits.
constexpr Feature kIncompatNames[] = {
    {0x1, "compression"}, {0x2, "filetype"},     {0x4, "needs_recovery"},         {0x8, "journal_dev"},
    {0x10, "meta_bg"},    {0x40, "extent"},      {0x80, "64bit"},                 {0x100, "mmp"},
    {0x200, "flex_bg"},   {0x400, "ea_inode"},   {0x1000, "dirdata"},             {0x2000, "metadata_csum_seed"},
    {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},         {0x20000, "casefold"},
};
// The same value means different things in the two words: 0x40 is extent among the incompat bits
// but extra_isize here, so each word must be passed with its own table.
constexpr Feature kRoCompatNames[] = {
    {0x1, "sparse_super"},    {0x2, "large_file"},   {0x8, "huge_file"},       {0x10, "uninit_bg"},
    {0x20, "dir_nlink"},      {0x40, "extra_isize"}, {0x80, "snapshot"},       {0x100, "quota"},
    {0x200, "bigalloc"},      {0x400, "metadata_csum"}, {0x800, "replica"},    {0x1000, "read-only"},
    {0x2000, "project"},      {0x4000, "shared_blocks"}, {0x8000, "verity"},   {0x10000, "orphan_present"},
};

// "quota, verity"; a bit without a name shows as its value.
template <size_t N>
std::string names(const Feature (&table)[N], u32 bits) {
  std::string out;
  // The shift pushes the top bit out and leaves 0, which ends the loop after 32 rounds. Names come
  // out in bit order, whatever the table's order: incompat bits 0x50 give "meta_bg, extent".
  for (u32 bit = 1; bit != 0; bit <<= 1) {
    if (!(bits & bit)) continue;
    const char* name = nullptr;
    for (const Feature& feature : table)
      if (feature.bit == bit) name = feature.name;
    if (!out.empty()) out += ", ";
    // Declared outside the if because name may point into it until the append below. The longest
    // text, "0x80000000", fits with its terminator.
    char unknown[16];
    if (!name) {
      std::snprintf(unknown, sizeof unknown, "0x%X", bit);
      name = unknown;
    }
    out += name;
  }
  return out;
}

std::string both(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + ", " + b;
}

// Written in place (no journal to replay), a volume a crash left half-changed
// is checked before anything is built on it, as a boot-time check would.
std::string uncheckedRefusal(const TORV::u8* sb) {
  const TORV::u16 state = ext::Sb16(sb, ext::sbf::kState);
  // Both conditions must hold: a volume can carry the clean bit and still have recorded errors,
  // and that one is refused too.
  if ((state & ext::kStateClean) && !(state & ext::kStateErrors)) return {};
  const char* what = !(state & ext::kStateErrors) ? "was not unmounted cleanly"
                     : (state & ext::kStateClean)   ? "has errors"
                                                    : "has errors and was not unmounted cleanly";
  return std::string("the volume ") + what +
         ": check it with e2fsck (e2fsck -f IMAGE) before mounting it with --rw, or mount it without --rw";
}

}  // namespace

// The first objection found is returned. An empty result does not prove the device holds an ext
// volume: a null device, a failed read or another magic number also gives one.
std::string extRefusal(api::IDeviceRWBlock* device, bool legacyDriver, bool writable) {
  if (!device) return {};
  TORV::u8 sb[ext::kSuperBlockSize];
  const std::uint64_t offset = ext::kSuperBlockOffset;
  if (device->Read(&offset, sb, sizeof sb, 0) != 0) return {};
  if (ext::Sb16(sb, ext::sbf::kMagic) != ext::kExtMagic) return {};
  const u32 incompat = ext::Sb32(sb, ext::sbf::kIncompat), roCompat = ext::Sb32(sb, ext::sbf::kRoCompat);
  if (legacyDriver) {
    // The journal device bit is added back after the mask, so it is refused even if the served set
    // includes it.
    const std::string unserved = both(names(kIncompatNames, (incompat & ~TORV::ExtFS::kServedIncompat) |
                                                                (incompat & ext::kIncompatJournalDev)),
                                      names(kRoCompatNames, roCompat & ~TORV::ExtFS::kServedRoCompat));
    if (!unserved.empty()) return "the legacy ext driver does not serve this volume's " + unserved;
    if (writable && (incompat & ext::kIncompatRecover))
      return "the legacy ext driver cannot write this volume: its journal needs recovery (needs_recovery); "
             "mount it without --rw";
    // libext2fs writes metadata in place, outside the journal: a kill in
    // the middle of a change would leave what a journal promises to prevent.
    if (writable && (ext::Sb32(sb, ext::sbf::kCompat) & ext::kCompatHasJournal))
      return "the legacy ext driver cannot write a volume with a journal (has_journal): it writes around the "
             "journal; mount it without --rw, or use the default ext driver";
    return writable ? uncheckedRefusal(sb) : std::string();
  }
  // Incompat bits are refused unless accepted, so an unknown one stops even a read-only mount. Of
  // the ro-compat bits only bigalloc does so; the others matter for writing alone and are tested
  // below.
  const std::string unserved = both(names(kIncompatNames, incompat & ~ext::kIncompatAccepted),
                                    names(kRoCompatNames, roCompat & ext::kRoCompatBigalloc));
  if (!unserved.empty()) return "the ext driver does not serve this volume's " + unserved;
  // Block numbers past 32 bits reach its bitmaps and counts: refused whole
  // rather than served in part.
  if (const std::uint64_t blocks = ext::SbBlocksCount(sb); blocks >> 32)
    return "the ext driver does not serve a volume of more than 2^32 blocks (this one has " + std::to_string(blocks) +
           ")";
  if (writable) {
    const std::string unwritable = names(kRoCompatNames, roCompat & ~ext::kRoCompatWritable);
    if (!unwritable.empty()) return "the ext driver cannot write a volume with " + unwritable + "; mount it without --rw";
    // With a journal the state word is not consulted, so a volume not cleanly unmounted passes
    // here.
    if (!(ext::Sb32(sb, ext::sbf::kCompat) & ext::kCompatHasJournal)) return uncheckedRefusal(sb);
  }
  return {};
}
