/*
 * Turns a GenSet into complete disk images in memory. BuildDisks numbers all objects with
 * AssignIds, encodes them with Records and packs them into slots with Vmdb; that one area and one
 * TOC are copied to every disk, while the private header is made per disk. WritePattern runs last,
 * because volumes may span disks and RAID-5 parity is XORed into bytes that must still be zero.
 * GUIDs are computed from fixed seeds, so records, headers and tests arrive at the same text
 * without sharing state. CheckPattern recomputes the pattern to verify data read back.
 */
#include "LdmTestGenerator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ldmgen {

namespace {

// Big-endian record writer of the generator.
class Out {
 public:
  void U8(std::uint8_t v) { b.push_back(v); }
  void U16(std::uint16_t v) { Be(v, 2); }
  void U32(std::uint32_t v) { Be(v, 4); }
  void U64(std::uint64_t v) { Be(v, 8); }
  void Be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Length byte and the fewest big-endian bytes holding v.
  void Num(std::uint64_t v) {
    int n = 0;
    // Zero needs no value bytes: 0 is stored as 00 alone, and 300 as 02 01 2C.
    for (std::uint64_t t = v; t; t >>= 8) ++n;
    U8(static_cast<std::uint8_t>(n));
    Be(v, n);
  }
  // The length is a single byte, so s may hold at most 255 bytes.
  void Str(const std::string& s) {
    U8(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void Wide(const std::u16string& s) {
    // A length byte of 255 announces the wide form, so a text of exactly 255 characters must use
    // that form even if all of them fit in a byte. "A" becomes 01 41, while the single character
    // U+0416 becomes FF 01 04 16.
    bool wide = s.size() == 255;
    for (char16_t c : s) wide = wide || c > 0xFF;
    if (!wide) {
      U8(static_cast<std::uint8_t>(s.size()));
      for (char16_t c : s) U8(static_cast<std::uint8_t>(c));
      return;
    }
    U8(255);
    U8(static_cast<std::uint8_t>(s.size()));
    for (char16_t c : s) U16(c);
  }
  // Cuts or zero-pads to exactly n bytes: "ACTIVE" in 14 bytes is six letters and eight zeros.
  void Fixed(const std::string& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) U8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
  }
  // GUID text "xxxxxxxx-xxxx-..." as 16 bytes in text order.
  void GuidBin(const std::string& text) {
    // Expects 32 hex digits besides the dashes and ignores further ones. The bytes keep the order
    // of the text; no group is byte-swapped.
    std::string hex;
    for (char c : text)
      if (c != '-') hex += c;
    for (std::size_t i = 0; i < 32; i += 2)
      U8(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  std::vector<std::uint8_t> b;
};

void PutBe(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}
// The MBR fields are little-endian, unlike the LDM structures, which go through PutBe.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds a repeatable GUID from two seeds, with the version 4 and variant bits set in the third
// and fourth groups. Only the low 16 bits of b matter. GuidText(0x5E7, 1) gives
// 000005e7-0001-45e7-8001-12345678a0a3.
std::string GuidText(std::uint32_t a, std::uint32_t b) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", a, b & 0xFFFF, 0x4000 | (a & 0xFFF),
                0x8000 | (b & 0x3FFF), 0x123456789ABCULL + a);
  return text;
}

// One object before it is cut into slots. Type and flags stay outside data because Vmdb writes
// them into the header of the first fragment.
struct Record {
  std::uint8_t type;
  std::uint8_t flags;
  std::vector<std::uint8_t> data;
};

// Object IDs: group 1, disks from 2, then volumes, plexes and partitions.
struct Ids {
  std::uint64_t next = 1;
  std::uint64_t group = 0;
  std::vector<std::uint64_t> disks, volumes;
  // Indexed like the set itself: parts[v][p][k] belongs to volumes[v].plexes[p].parts[k].
  std::vector<std::vector<std::uint64_t>> plexes;
  std::vector<std::vector<std::vector<std::uint64_t>>> parts;
};

// Numbers depth first, so each volume is followed by its plexes and each plex by its partitions.
// With two disks (2 and 3), a first volume with one plex and one partition takes 4, 5 and 6, and
// the next volume starts at 7.
Ids AssignIds(const GenSet& set) {
  Ids ids;
  ids.group = ids.next++;
  for (std::size_t i = 0; i < set.disks.size(); ++i) ids.disks.push_back(ids.next++);
  for (const GenVolume& v : set.volumes) {
    ids.volumes.push_back(ids.next++);
    ids.plexes.emplace_back();
    ids.parts.emplace_back();
    for (const GenPlex& p : v.plexes) {
      ids.plexes.back().push_back(ids.next++);
      ids.parts.back().emplace_back();
      for (std::size_t k = 0; k < p.parts.size(); ++k) ids.parts.back().back().push_back(ids.next++);
    }
  }
  return ids;
}

// Encodes the group, the disks and then each volume with its plexes and their partitions. Children
// name their parent by ID, which is why all IDs are assigned beforehand. The fields have no tags,
// so their order here is the format.
std::vector<Record> Records(const GenSet& set, const Ids& ids) {
  std::vector<Record> records;
  // Vmdb writes the same 7 into the area header; change both together.
  const std::uint64_t commit = 7;
  {
    Out o;
    o.Num(ids.group);
    o.Str(set.groupName);
    // Revision 4 stores two GUIDs as 16 bytes each, revision 3 a single one as text. The high
    // digit of the record type carries the revision, so it has to follow the same condition.
    if (set.revision >= 4) {
      o.GuidBin(GroupGuidText(set));
      o.GuidBin(GuidText(0x5E7, 1));
    } else {
      o.Str(GroupGuidText(set));
    }
    o.U32(0);
    o.U64(commit);
    records.push_back({static_cast<std::uint8_t>(set.revision >= 4 ? 0x45 : 0x35), 0, o.b});
  }
  for (std::size_t i = 0; i < set.disks.size(); ++i) {
    Out o;
    o.Num(ids.disks[i]);
    o.Str(set.disks[i].name);
    if (set.revision >= 4) {
      o.GuidBin(DiskGuidText(set, static_cast<int>(i)));
      o.GuidBin(GuidText(0xD15C, static_cast<std::uint32_t>(i)));
    } else {
      o.Str(DiskGuidText(set, static_cast<int>(i)));
    }
    o.Wide(set.disks[i].altName);
    o.U32(0);
    o.U64(commit);
    records.push_back({static_cast<std::uint8_t>(set.revision >= 4 ? 0x44 : 0x34), 0, o.b});
  }
  for (std::size_t v = 0; v < set.volumes.size(); ++v) {
    const GenVolume& vol = set.volumes[v];
    Out o;
    o.Num(ids.volumes[v]);
    o.Str(vol.name);
    o.Str(vol.Raid5() ? "raid5" : "gen");
    o.Str("");
    o.Fixed("ACTIVE", 14);
    o.U8(vol.Raid5() ? 4 : 3);
    o.U8(1);
    o.U8(0);
    o.U32(0);
    o.Num(vol.plexes.size());
    o.U64(commit);
    o.U64(0);
    o.Num(vol.size);
    o.U8(0);
    o.U32(vol.partitionType);
    o.GuidBin(VolumeGuidText(set, static_cast<int>(v)));
    // Optional fields come at the end of a record, and a flag bit tells the reader that they are
    // there. The bit and the field must be written together.
    std::uint8_t flags = 0;
    if (!vol.driveHint.empty()) {
      flags |= 0x02;
      o.Str(vol.driveHint);
    }
    records.push_back({0x51, flags, o.b});
    for (std::size_t p = 0; p < vol.plexes.size(); ++p) {
      const GenPlex& plex = vol.plexes[p];
      Out c;
      c.Num(ids.plexes[v][p]);
      c.Str(plex.name);
      c.Str("ACTIVE");
      // A mirror has no layout code of its own: it is a volume with several plexes.
      c.U8(plex.layout == GenLayout::Striped ? 1 : plex.layout == GenLayout::Raid5 ? 3 : 2);
      c.U32(0);
      c.Num(plex.parts.size());
      c.U64(commit);
      c.U64(0);
      c.Num(ids.volumes[v]);
      c.U8(0);
      std::uint8_t plexFlags = 0;
      // The stripe size and the number of columns follow only for striped and RAID-5 plexes,
      // announced by flag 0x10. Each column is exactly one partition, hence parts.size() for both
      // counts.
      if (plex.layout != GenLayout::Concat) {
        plexFlags = 0x10;
        c.Num(plex.stripe);
        c.Num(plex.parts.size());
      }
      records.push_back({0x32, plexFlags, c.b});
      for (std::size_t k = 0; k < plex.parts.size(); ++k) {
        const GenPart& part = plex.parts[k];
        Out s;
        s.Num(ids.parts[v][p][k]);
        s.Str(part.name);
        s.U32(0);
        s.U64(commit);
        s.U64(part.start);
        s.U64(part.volumeOffset);
        s.Num(part.size);
        s.Num(ids.plexes[v][p]);
        // part.disk is an index into set.disks and must be in range; the record holds the disk's
        // object ID instead.
        s.Num(ids.disks[part.disk]);
        std::uint8_t partFlags = 0;
        // The column number is present only with flag 0x08. Concatenated parts are placed by
        // volumeOffset alone.
        if (plex.layout != GenLayout::Concat) {
          partFlags = 0x08;
          s.Num(part.column);
        }
        records.push_back({0x33, partFlags, s.b});
      }
    }
  }
  return records;
}

// The VMDB area: header and the records in slots (long records in several).
std::vector<std::uint8_t> Vmdb(const GenSet& set, const std::vector<Record>& records) {
  const std::uint32_t vblk = set.vblkSize;
  // Zero-filled, so slots after the last record carry no VBLK mark.
  std::vector<std::uint8_t> area(set.VmdbSectors() * set.sectorSize, 0);
  const std::uint32_t firstOffset = 512;
  std::uint32_t slot = 0;
  auto slotAt = [&](std::uint32_t i) { return area.data() + firstOffset + i * vblk; };
  std::uint32_t counts[4] = {0, 0, 0, 0};
  for (std::size_t r = 0; r < records.size(); ++r) {
    // Tallies volumes, plexes, partitions and disks, in this order, for the header below. The
    // group record is not counted.
    const Record& rec = records[r];
    switch (rec.type) {
      case 0x51: ++counts[0]; break;
      case 0x32: ++counts[1]; break;
      case 0x33: ++counts[2]; break;
      case 0x34: case 0x44: ++counts[3]; break;
      default: break;
    }
    // The first fragment has a 24-byte header and later ones 16, since only the first repeats no
    // type, flags and length. With 128-byte slots they hold 104 and 112 bytes, so a record of 121
    // bytes needs 1 + (17 + 111) / 112 = 2 slots.
    const std::uint32_t first = vblk - 24, more = vblk - 16;
    std::uint32_t fragments = 1;
    if (rec.data.size() > first)
      fragments = 1 + static_cast<std::uint32_t>((rec.data.size() - first + more - 1) / more);
    std::vector<std::uint32_t> order;
    for (std::uint32_t f = 0; f < fragments; ++f) order.push_back(f);
    // Fragment 0 keeps its place and only the rest is turned round: four fragments are stored as
    // 0, 3, 2, 1. A reader must then go by the fragment number, not by the position.
    if (set.reverseFragments && fragments > 1) std::reverse(order.begin() + 1, order.end());
    for (std::uint32_t f = 0; f < fragments; ++f) {
      std::uint8_t* s = slotAt(slot + f);
      const std::uint32_t fragment = order[f];
      // Stops before anything is written past the area when the set has too many records.
      if (firstOffset + (slot + f + 1) * vblk > area.size()) throw std::runtime_error("VMDB full");
      std::memcpy(s, "VBLK", 4);
      // Slots are numbered from the start of the area, header included: with 128-byte slots the
      // first record slot at offset 512 is number 4.
      PutBe(s + 4, firstOffset / vblk + slot + f, 4);
      // All fragments of a record share this number, which ties them together; it starts at 1.
      PutBe(s + 8, r + 1, 4);
      PutBe(s + 12, fragment, 2);
      PutBe(s + 14, fragments, 2);
      if (fragment == 0) {
        s[0x12] = rec.flags;
        s[0x13] = rec.type;
        PutBe(s + 0x14, rec.data.size(), 4);
        std::memcpy(s + 24, rec.data.data(), std::min<std::size_t>(first, rec.data.size()));
      } else {
        // With 128-byte slots fragment 2 continues at data byte 104 + 112 = 216.
        std::size_t from = first + (fragment - 1) * more;
        std::memcpy(s + 16, rec.data.data() + from, std::min<std::size_t>(more, rec.data.size() - from));
      }
    }
    slot += fragments;
  }
  std::uint8_t* h = area.data();
  std::memcpy(h, "VMDB", 4);
  // Number of the last slot in use, counted as in the slots themselves: 20 slots of 128 bytes give
  // 4 + 20 - 1 = 23.
  PutBe(h + 0x04, firstOffset / vblk + slot - 1, 4);
  PutBe(h + 0x08, vblk, 4);
  PutBe(h + 0x0C, firstOffset, 4);
  PutBe(h + 0x10, 1, 2);
  PutBe(h + 0x12, 4, 2);
  PutBe(h + 0x14, 10, 2);
  // At most 31 bytes, so that the name ends before the GUID text at 0x35.
  std::memcpy(h + 0x16, set.groupName.data(), std::min<std::size_t>(31, set.groupName.size()));
  std::string guid = GroupGuidText(set);
  std::memcpy(h + 0x35, guid.data(), guid.size());
  PutBe(h + 0x75, 7, 8);
  PutBe(h + 0x7D, 7, 8);
  // The same four counts are stored twice, at 0x85 and at 0xA1.
  for (int i = 0; i < 4; ++i) {
    PutBe(h + 0x85 + 4 * i, counts[i], 4);
    PutBe(h + 0xA1 + 4 * i, counts[i], 4);
  }
  return area;
}

std::vector<std::uint8_t> PrivateHeader(const GenSet& set, int disk) {
  std::vector<std::uint8_t> s(set.sectorSize, 0);
  std::uint8_t* p = s.data();
  std::memcpy(p, "PRIVHEAD", 8);
  PutBe(p + 0x0C, 2, 2);
  PutBe(p + 0x0E, 12, 2);
  PutBe(p + 0x10, 0x1C9ULL, 8);
  PutBe(p + 0x18, 0x2C8ULL, 8);
  std::string g = DiskGuidText(set, disk);
  std::memcpy(p + 0x30, g.data(), g.size());
  // This GUID is the same on every disk, while the one at 0x30 differs per disk.
  g = GuidText(0x4057, 0);
  std::memcpy(p + 0x70, g.data(), g.size());
  g = GroupGuidText(set);
  std::memcpy(p + 0xB0, g.data(), g.size());
  std::string name = set.groupName;
  // 31 bytes reach exactly to the sector size field at 0x10F.
  std::memcpy(p + 0xF0, name.data(), std::min<std::size_t>(31, name.size()));
  PutBe(p + 0x10F, set.sectorSize, 4);
  PutBe(p + 0x11B, set.LogicalStart(), 8);
  PutBe(p + 0x123, set.LogicalSize(), 8);
  PutBe(p + 0x12B, set.ConfigStart(), 8);
  PutBe(p + 0x133, set.ConfigSize(), 8);
  PutBe(p + 0x13B, 2, 8);
  PutBe(p + 0x143, 1, 8);
  PutBe(p + 0x14B, 1, 4);
  PutBe(p + 0x14F, 1, 4);
  PutBe(p + 0x153, set.VmdbSectors(), 8);
  PutBe(p + 0x15B, 224, 8);
  PutBe(p + 0x163, 0x7E55 + disk, 4);
  // Sums the first 512 bytes without the four that hold the sum itself. It must come after all
  // other fields, and for larger sectors the remaining bytes do not count.
  std::uint32_t sum = 0;
  for (int i = 0; i < 512; ++i)
    if (i < 8 || i >= 12) sum += p[i];
  PutBe(p + 8, sum, 4);
  return s;
}

std::vector<std::uint8_t> Toc(const GenSet& set) {
  std::vector<std::uint8_t> s(set.sectorSize, 0);
  std::uint8_t* p = s.data();
  std::memcpy(p, "TOCBLOCK", 8);
  PutBe(p + 0x08, 1, 4);
  PutBe(p + 0x10, 0, 4);
  std::memcpy(p + 0x24, "config", 6);
  PutBe(p + 0x2E, set.VmdbStart(), 8);
  PutBe(p + 0x36, set.VmdbSectors(), 8);
  std::memcpy(p + 0x46, "log", 3);
  // The log follows directly after the VMDB, at sector 17 + 1470 = 1487 of the configuration area
  // for 512-byte sectors.
  PutBe(p + 0x50, set.VmdbStart() + set.VmdbSectors(), 8);
  PutBe(p + 0x58, 224 * 512 / set.sectorSize, 8);
  return s;
}

// Disk byte offset of a partition position (512-byte units within it).
std::uint64_t DiskOffset(const GenSet& set, const GenPart& part, std::uint64_t withinBytes) {
  // LogicalStart counts device sectors but part.start always counts 512-byte units, hence the two
  // factors. With 512-byte sectors a part at 4096 begins at 63 * 512 + 4096 * 512 = 2129408.
  return set.LogicalStart() * set.sectorSize + part.start * 512 + withinBytes;
}

// Words are stored in host byte order. The block at volume offset 512 holds 512, 513 and so on up
// to 575.
void FillBlock(std::uint8_t* block, std::uint64_t volumeOffset) {
  for (unsigned w = 0; w < 64; ++w) {
    std::uint64_t v = PatternWord(volumeOffset, w);
    std::memcpy(block + 8 * w, &v, 8);
  }
}

// Looks the column up by its number, so the parts may be listed in any order.
const GenPart& ColumnPart(const GenPlex& plex, std::uint32_t column) {
  for (const GenPart& p : plex.parts)
    if (p.column == column) return p;
  throw std::runtime_error("column without partition");
}

// Every plex receives the whole volume, so the copies of a mirror hold equal blocks. A volume of
// size 0 writes nothing. Offsets index the images directly, so the set must keep its partitions
// within diskBytes.
void WritePattern(const GenSet& set, const GenVolume& vol, std::vector<std::vector<std::uint8_t>>& disks) {
  std::uint8_t block[512];
  for (const GenPlex& plex : vol.plexes) {
    const std::uint64_t chunk = plex.stripe * 512;
    const std::uint32_t n = static_cast<std::uint32_t>(plex.parts.size());
    for (std::uint64_t o = 0; o < vol.size * 512; o += 512) {
      FillBlock(block, o);
      if (plex.layout == GenLayout::Concat) {
        for (const GenPart& p : plex.parts) {
          // Block 3000 of Volume2 skips the part covering [0, 2048) and lands 952 units into the
          // part at volume offset 2048.
          if (o / 512 < p.volumeOffset || o / 512 >= p.volumeOffset + p.size) continue;
          std::memcpy(&disks[p.disk][DiskOffset(set, p, o - p.volumeOffset * 512)], block, 512);
        }
      } else if (plex.layout == GenLayout::Striped) {
        // k is the chunk within the volume; k % n picks the column and k / n the row. With three
        // columns and chunks of 65536 bytes, offset 307200 is in chunk 4, so it goes to column 1,
        // row 1, at 65536 + 45056 = 110592.
        std::uint64_t k = o / chunk;
        const GenPart& p = ColumnPart(plex, static_cast<std::uint32_t>(k % n));
        std::memcpy(&disks[p.disk][DiskOffset(set, p, (k / n) * chunk + o % chunk)], block, 512);
      } else {
        // A row holds n - 1 data chunks and one parity chunk, so n must be at least 2. Parity
        // moves one column to the left per row and data starts right after it. With three columns,
        // row 0 has parity in column 2 and data in 0 and 1; row 1 has parity in 1 and data in 2,
        // then 0.
        std::uint64_t k = o / chunk, row = k / (n - 1), j = k % (n - 1);
        std::uint32_t parity = static_cast<std::uint32_t>((n - 1) - row % n);
        std::uint32_t column = static_cast<std::uint32_t>((parity + 1 + j) % n);
        std::uint64_t within = row * chunk + o % chunk;
        const GenPart& p = ColumnPart(plex, column);
        std::memcpy(&disks[p.disk][DiskOffset(set, p, within)], block, 512);
        const GenPart& q = ColumnPart(plex, parity);
        std::uint8_t* par = &disks[q.disk][DiskOffset(set, q, within)];
        // Each data block of the row is XORed in once, starting from the zeroed image. Writing the
        // same volume twice would cancel the parity.
        for (int b = 0; b < 512; ++b) par[b] ^= block[b];
      }
    }
  }
}

}  // namespace

// The seeds are the revision here and the index and sector size below, so different sets may share
// GUIDs.
std::string GroupGuidText(const GenSet& set) { return GuidText(0x6A0, set.revision); }
std::string DiskGuidText(const GenSet& set, int disk) {
  return GuidText(0xD1000 + static_cast<std::uint32_t>(disk), set.sectorSize);
}
std::string VolumeGuidText(const GenSet& set, int volume) {
  return GuidText(0xB0100 + static_cast<std::uint32_t>(volume), set.sectorSize);
}

std::vector<std::vector<std::uint8_t>> BuildDisks(const GenSet& set) {
  const Ids ids = AssignIds(set);
  // All disks get the same database; only the private header tells them apart.
  const std::vector<std::uint8_t> vmdb = Vmdb(set, Records(set, ids));
  const std::vector<std::uint8_t> toc = Toc(set);
  std::vector<std::vector<std::uint8_t>> disks;
  const std::uint64_t ss = set.sectorSize;
  for (std::size_t d = 0; d < set.disks.size(); ++d) {
    std::vector<std::uint8_t> img(set.diskBytes, 0);
    // MBR with one 0x42 entry over the rest of the disk.
    std::uint8_t* mbr = img.data();
    PutLe32(mbr + 440, 0x5EED0000u + static_cast<std::uint32_t>(d));
    // The first of the partition entries; the others stay zero.
    std::uint8_t* e = mbr + 446;
    e[4] = 0x42;
    PutLe32(e + 8, static_cast<std::uint32_t>(set.LogicalStart()));
    PutLe32(e + 12, static_cast<std::uint32_t>(set.Sectors() - set.LogicalStart()));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const std::vector<std::uint8_t> ph = PrivateHeader(set, static_cast<int>(d));
    // Three copies of the private header: near the start, in the last sector and 192 sectors
    // before the end. The last two lie inside the configuration area.
    for (std::uint64_t sector : {std::uint64_t{6}, set.Sectors() - 1, set.Sectors() - 192})
      std::memcpy(&img[sector * ss], ph.data(), ph.size());
    // Two identical TOC copies, both ahead of the VMDB at sector 17 of the area.
    for (std::uint64_t sector : {set.ConfigStart() + 1, set.ConfigStart() + 2})
      std::memcpy(&img[sector * ss], toc.data(), toc.size());
    std::memcpy(&img[(set.ConfigStart() + set.VmdbStart()) * ss], vmdb.data(), vmdb.size());
    disks.push_back(std::move(img));
  }
  for (const GenVolume& vol : set.volumes) WritePattern(set, vol, disks);
  return disks;
}

// Compares in blocks of 512 bytes, so o must be a multiple of 512. A shorter tail is compared only
// as far as it goes, and an empty buffer counts as good.
std::uint64_t CheckPattern(const std::uint8_t* data, std::uint64_t o, std::uint64_t bytes) {
  std::uint8_t block[512];
  for (std::uint64_t at = 0; at < bytes; at += 512) {
    FillBlock(block, o + at);
    if (std::memcmp(block, data + at, std::min<std::uint64_t>(512, bytes - at)) != 0) return o + at;
  }
  return ~0ULL;
}

GenSet SimpleSpannedMirrorSet(std::uint32_t sectorSize) {
  GenSet set;
  set.sectorSize = sectorSize;
  // The configuration area always takes 2048 sectors, which is already 8 MiB with 4096-byte
  // sectors, so those disks need 16 MiB.
  set.diskBytes = sectorSize == 512 ? 8ull << 20 : 16ull << 20;
  set.disks = {{"Disk1", u""}, {"Disk2", u""}};
  // 512-byte units; multiples of 8 so they suit 4096-byte sectors too.
  set.volumes.push_back({"Volume1", 2048, {{"Volume1-01", GenLayout::Concat, 0, {{"Disk1-01", 0, 0, 0, 2048, 0}}}}, "E:", 7});
  set.volumes.push_back({"Volume2", 2048 + 1536,
                         {{"Volume2-01", GenLayout::Concat, 0,
                           {{"Disk1-02", 0, 4096, 0, 2048, 0}, {"Disk2-01", 1, 0, 2048, 1536, 0}}}},
                         "", 7});
  // Together the volumes leave gaps on both disks, such as [2048, 4096) on Disk1. The resize tests
  // take their expected limits from these positions, so moving a part changes their numbers.
  set.volumes.push_back({"Volume3", 1024,
                         {{"Volume3-01", GenLayout::Concat, 0, {{"Disk1-03", 0, 8192, 0, 1024, 0}}},
                          {"Volume3-02", GenLayout::Concat, 0, {{"Disk2-02", 1, 4096, 0, 1024, 0}}}},
                         "", 7});
  return set;
}

namespace {
// Puts one column at unit 2048 of each of three disks. columnSize should be a multiple of the
// stripe of 128, so that the volume ends with a full row.
GenSet ColumnSet(std::uint32_t sectorSize, GenLayout layout, const char* name, std::uint64_t columnSize) {
  GenSet set;
  set.sectorSize = sectorSize;
  set.diskBytes = sectorSize == 512 ? 8ull << 20 : 16ull << 20;
  set.disks = {{"Disk1", u""}, {"Disk2", u""}, {"Disk3", u""}};
  GenPlex plex{std::string(name) + "-01", layout, 128, {}};
  for (std::uint32_t c = 0; c < 3; ++c)
    plex.parts.push_back({"Disk" + std::to_string(c + 1) + "-01", static_cast<int>(c), 2048, 0, columnSize, c});
  // One column's worth of space goes to parity in RAID-5: columns of 1280 units give 2560, while
  // striped columns of 1152 give 3456.
  std::uint64_t size = columnSize * (layout == GenLayout::Raid5 ? 2 : 3);
  set.volumes.push_back({name, size, {plex}, "", 7});
  return set;
}
}  // namespace

GenSet StripedSet(std::uint32_t sectorSize) {
  GenSet set = ColumnSet(sectorSize, GenLayout::Striped, "Stripe1", 1024 + 128);
  // A disk record long enough to need several slots, stored in revision 3.
  set.revision = 3;
  // 63 characters make this record 121 bytes long, more than the 104 that fit into its first slot.
  set.disks[1].altName = u"An alternate disk name long enough to continue in a second slot";
  return set;
}

GenSet Raid5Set(std::uint32_t sectorSize) {
  return ColumnSet(sectorSize, GenLayout::Raid5, "Raid1", 1024 + 256);
}

}  // namespace ldmgen
