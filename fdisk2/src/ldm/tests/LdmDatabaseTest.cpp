/*
 * Loads generated LDM disk sets from memory and checks the database that comes out, then what
 * writing and deleting do to the disks. Expected values come from the generator's description of
 * the set, so a test either loads images as built or first edits chosen bytes in them. The offset
 * helpers find the place to edit, and a private header has to be resealed after an edit unless a
 * bad checksum is the point. Load gives one overall status, so the exact cause of a failure is
 * looked up among the reported errors. A reload frees the earlier database, so pointers into it
 * must be fetched again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "LdmFixture.h"

namespace ldmtest {
namespace {

using namespace fdisk;
using ldmgen::GenSet;

// Byte offset of the VMDB area and of slot i in a generated disk.
std::size_t VmdbOffset(const GenSet& set) {
  // Both starts are counted in the disk's own sectors, so the sum is scaled by sectorSize and not
  // by a fixed 512.
  return (set.ConfigStart() + set.VmdbStart()) * set.sectorSize;
}
// Slots follow a 512-byte header without gaps, so slot 3 begins at 512 + 3 * vblkSize past the
// VMDB start. The tests edit a slot at fixed places: magic at 0, number at 8, fragment count
// ending at 0x0F, flags at 0x12, type at 0x13, length at 0x14 and the object ID after its length
// byte.
std::size_t SlotOffset(const GenSet& set, int i) { return VmdbOffset(set) + 512 + i * set.vblkSize; }

// Stores the highest byte first: for i = 0 the shift is 24, for i = 3 it is 0.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Recomputes a private header's checksum after an edit.
void Reseal(std::uint8_t* ph) {
  // The sum covers the 512 header bytes except 8 to 11, where the checksum itself is stored;
  // counting those would make the result depend on the old checksum.
  std::uint32_t sum = 0;
  for (int i = 0; i < 512; ++i)
    if (i < 8 || i >= 12) sum += ph[i];
  PutBe32(ph + 8, sum);
}

// Searches the errors reported since the log was last cleared, because a failed load returns
// kNoDatabase whatever the cause was.
bool Reported(Status s) {
  for (std::uint32_t e : ReportedErrors())
    if (e == s) return true;
  return false;
}

// The parameter is the sector size in bytes, so unit conversions are tested where a sector is one
// 512-byte unit and where it is eight.
class LdmDatabaseBySector : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LdmDatabaseBySector, LoadsSimpleSpannedAndMirroredVolumes) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(GetParam());
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  ASSERT_EQ(s.set->m_databases.Count(), 1u);
  CLdmDatabase* db = s.Db();
  EXPECT_EQ(db->GroupState(), 1u);
  EXPECT_STREQ(db->m_group->m_name, "TessoryDg0");
  EXPECT_EQ(db->m_disks.Count(), 2u);
  ASSERT_EQ(db->m_volumes.Count(), 3u);

  CLdmVolume* v1 = db->m_volumes[0];
  EXPECT_STREQ(v1->m_name, "Volume1");
  EXPECT_EQ(v1->m_size, 2048);
  EXPECT_EQ(v1->PartitionType(), 7);
  ASSERT_NE(v1->m_driveHint, nullptr);
  EXPECT_EQ(std::u16string(v1->m_driveHint), u"E:");
  char guid[37];
  LdmGuidToText(v1->m_guid, guid);
  EXPECT_EQ(guid, ldmgen::VolumeGuidText(gen, 0));
  ASSERT_EQ(v1->m_plexes.Count(), 1u);
  EXPECT_EQ(GetPlexLayout(v1->m_plexes[0]), ldm::kLayoutSimple);
  EXPECT_EQ(v1->ConnectionState(), 1u);

  CLdmVolume* v2 = db->m_volumes[1];
  EXPECT_STREQ(v2->m_name, "Volume2");
  ASSERT_EQ(v2->m_plexes.Count(), 1u);
  CLdmPlex* spanned = v2->m_plexes[0];
  EXPECT_EQ(GetPlexLayout(spanned), ldm::kLayoutSpanned);
  ASSERT_EQ(spanned->m_partitions.Count(), 2u);
  EXPECT_STREQ(spanned->m_partitions[0]->m_disk->m_name, "Disk1");
  EXPECT_EQ(spanned->m_partitions[0]->m_start, 4096u);
  EXPECT_STREQ(spanned->m_partitions[1]->m_disk->m_name, "Disk2");
  // The second partition continues the volume where the first ends, at unit 2048; with its 1536
  // units the volume has 3584.
  EXPECT_EQ(spanned->m_partitions[1]->m_volumeOffset, 2048u);
  EXPECT_EQ(spanned->m_partitions[1]->m_size, 1536u);

  CLdmVolume* v3 = db->m_volumes[2];
  ASSERT_EQ(v3->m_plexes.Count(), 2u);
  EXPECT_EQ(GetPlexLayout(v3->m_plexes[0]), ldm::kLayoutSimple);
  EXPECT_EQ(GetPlexLayout(v3->m_plexes[1]), ldm::kLayoutSimple);

  // Disk records matched with their disks; free space between and after
  // partitions (a gap of exactly 2048 units is not free space).
  ASSERT_EQ(db->m_diskRecords.Count(), 2u);
  CLdmDisk* d1 = db->m_diskRecords[0];
  CLdmDisk* d2 = db->m_diskRecords[1];
  ASSERT_NE(d1->m_header, nullptr);
  EXPECT_EQ(d1->m_header->m_index, 0u);
  EXPECT_EQ(d2->m_header->m_index, 1u);
  // Partition starts and sizes are in 512-byte units, while LogicalSize counts disk sectors; on a
  // 4096-byte disk each sector gives eight units.
  const std::uint64_t logicalUnits = gen.LogicalSize() * gen.sectorSize / 512;
  ASSERT_EQ(d1->m_partitions.Count(), 4u);
  EXPECT_FALSE(d1->m_partitions[1]->IsFree());
  EXPECT_FALSE(d1->m_partitions[2]->IsFree());
  EXPECT_TRUE(d1->m_partitions[3]->IsFree());
  EXPECT_EQ(d1->m_partitions[3]->m_start, 9216u);
  EXPECT_EQ(d1->m_partitions[3]->m_size, logicalUnits - 9216);
  ASSERT_EQ(d2->m_partitions.Count(), 4u);
  // The gap from 1536 to 4096 is 2560 units, more than 2048, so it is listed as a free partition.
  EXPECT_TRUE(d2->m_partitions[1]->IsFree());
  EXPECT_EQ(d2->m_partitions[1]->m_start, 1536u);
  EXPECT_EQ(d2->m_partitions[1]->m_size, 4096u - 1536u);
  EXPECT_TRUE(LogContains("Group State: OK"));
}

TEST_P(LdmDatabaseBySector, LoadsStripedRevision3WithFragmentedRecord) {
  // The expectations are the same for both settings of reverseFragments, so the joined record must
  // not depend on it.
  for (bool reverse : {false, true}) {
    GenSet gen = ldmgen::StripedSet(GetParam());
    gen.reverseFragments = reverse;
    LoadedSet s;
    s.Build(gen);
    ASSERT_EQ(s.Load(), 0u) << reverse;
    CLdmDatabase* db = s.Db();
    ASSERT_EQ(db->m_volumes.Count(), 1u);
    CLdmPlex* plex = db->m_volumes[0]->m_plexes[0];
    EXPECT_EQ(GetPlexLayout(plex), ldm::kLayoutStriped);
    EXPECT_EQ(plex->m_stripeSize, 128);
    EXPECT_EQ(plex->m_columns, 3u);
    // Partitions must be stored in column order, so that the index in the list is also the column
    // number.
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(plex->m_partitions[c]->m_column, c);
    CLdmDisk* d2 = db->m_diskRecords[1];
    EXPECT_EQ(d2->m_fragmentCount, 2u);
    ASSERT_NE(d2->m_altName, nullptr);
    EXPECT_EQ(std::u16string(d2->m_altName), gen.disks[1].altName);
    EXPECT_EQ(d2->Revision(), 3);
  }
}

TEST_P(LdmDatabaseBySector, LoadsRaid5) {
  const GenSet gen = ldmgen::Raid5Set(GetParam());
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmVolume* v = s.Db()->m_volumes[0];
  EXPECT_TRUE(v->IsRaid5Type());
  EXPECT_EQ(GetPlexLayout(v->m_plexes[0]), ldm::kLayoutRaid5);
}

INSTANTIATE_TEST_SUITE_P(Sectors, LdmDatabaseBySector, ::testing::Values(512u, 4096u));

// Disk 1 is left out, but its record is still known from the copy of the database on disk 0.
// Volume1 stays connected, Volume2 does not, and the group gets state 3. Deleting is refused even
// for the intact Volume1, because the check concerns the whole group.
TEST(LdmDatabase, MissingDiskLoadsWithStateThreeAndRefusesChanges) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen, {1}));
  CLdmDatabase* db = s.Db();
  EXPECT_EQ(db->GroupState(), 3u);
  EXPECT_TRUE(LogContains("Group State: Not connected"));
  ASSERT_EQ(db->m_volumes.Count(), 3u);
  EXPECT_EQ(s.Volume("Volume1")->ConnectionState(), 1u);
  EXPECT_EQ(s.Volume("Volume2")->ConnectionState(), 2u);
  EXPECT_EQ(db->m_diskRecords[1]->m_header, nullptr);
  EXPECT_EQ(DeleteLdmVolume(nullptr, s.Volume("Volume1")), ldm::kNotConnected);
}

TEST(LdmDatabase, PrivateHeaderCopiesAreTriedFromTheLastFound) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  const std::uint64_t n = gen.Sectors();
  // The image has 16384 sectors, so the copies lie at 6, 16383 and 16192; the last is the 0x3f40
  // named in the log check below.
  const std::uint64_t sectors[] = {6, n - 1, n - 192};
  auto images = ldmgen::BuildDisks(gen);
  // Tell the copies apart by their first stored value.
  for (int i = 0; i < 3; ++i) {
    std::uint8_t* ph = &images[0][sectors[i] * 512];
    // Byte 0x17 is the lowest byte of the big-endian value1, so value1 & 0xFF later tells which
    // copy was used: 1, 2 or 3.
    ph[0x17] = static_cast<std::uint8_t>(i + 1);
    Reseal(ph);
  }
  {
    LoadedSet s;
    s.Serve(images, 512);
    // Disk 1 is left out so that m_disks[0] is certainly the edited disk.
    ASSERT_EQ(s.Load({1}), 0u);
    EXPECT_EQ(s.Db()->m_disks[0]->m_header.value1 & 0xFF, 3u);
    EXPECT_EQ(s.Db()->m_disks[0]->m_locationCount, 3u);
    EXPECT_TRUE(LogContains("Private Headers differ at sector"));
  }
  // This edit is not resealed on purpose: the copy at n - 192 now fails its checksum, and the
  // loader must fall back to the one at n - 1, marked 2.
  images[0][(n - 192) * 512 + 0x20] ^= 0xFF;  // checksum no longer matches
  {
    ClearLog();
    LoadedSet s;
    s.Serve(images, 512);
    ASSERT_EQ(s.Load({1}), 0u);
    EXPECT_EQ(s.Db()->m_disks[0]->m_header.value1 & 0xFF, 2u);
    EXPECT_TRUE(LogContains("CheckSum of Private Headers failed at sector 0x3f40"));
  }
}

// Each case damages disk 0 in one way and names the status that must be reported for it. The
// length 0xFFFFFFF0 is chosen close to the 32-bit limit, where adding a header size of 16 or more
// would wrap to a small number and slip past a plain comparison.
TEST(LdmDatabase, DamagedDatabasesFailWithTheirStatus) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  const std::size_t vmdb = VmdbOffset(gen);
  const std::size_t config = gen.ConfigStart() * 512;
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so each edit works out its
    // offsets from g.
    void (*edit)(std::vector<std::uint8_t>& d, const GenSet& g);
    Status reported;
  } cases[] = {
      {"no VMDB magic", [](auto& d, const GenSet& g) { d[VmdbOffset(g)] = 'X'; }, ldm::kNoVmdb},
      {"no TOC",
       [](auto& d, const GenSet& g) {
         // Both sectors that can hold the table lose their first byte; with one left intact the
         // load could still find it.
         d[(g.ConfigStart() + 1) * 512] = 0;
         d[(g.ConfigStart() + 2) * 512] = 0;
       },
       ldm::kNoToc},
      {"slot without VBLK", [](auto& d, const GenSet& g) { d[SlotOffset(g, 2)] = 'X'; }, ldm::kBadRecord},
      {"record longer than its slot",
       [](auto& d, const GenSet& g) { PutBe32(&d[SlotOffset(g, 0) + 0x14], 0xFFFFFFF0u); }, ldm::kBadRecord},
      {"record longer than its fragments",
       [](auto& d, const GenSet& g) {
         // Two fragments are declared, but 1000 bytes are more than two slots can hold, so the
         // length is refused before any joining.
         d[SlotOffset(g, 0) + 0x0F] = 2;
         PutBe32(&d[SlotOffset(g, 0) + 0x14], 1000);
       },
       ldm::kBadRecord},
      {"fragment missing",
       [](auto& d, const GenSet& g) {
         // Here 150 bytes would fit two fragments, so the length passes and the load fails because
         // the second fragment is nowhere in the database.
         d[SlotOffset(g, 0) + 0x0F] = 2;
         PutBe32(&d[SlotOffset(g, 0) + 0x14], 150);
       },
       ldm::kFragmentMissing},
      {"unknown flag", [](auto& d, const GenSet& g) { d[SlotOffset(g, 1) + 0x12] = 0x01; }, ldm::kBadRecord},
      {"no group record", [](auto& d, const GenSet& g) { d[SlotOffset(g, 0) + 0x13] = 0x3F; }, ldm::kNoGroup},
      {"two group records",
       [](auto& d, const GenSet& g) {
         // A copy of the group record in the first free slot, with its own number.
         int last = 0;
         while (d[SlotOffset(g, last)] == 'V') ++last;
         // The loop above stops at the first slot that does not begin with 'V', so the copy
         // overwrites no record.
         std::memcpy(&d[SlotOffset(g, last)], &d[SlotOffset(g, 0)], g.vblkSize);
         // A number of its own keeps the copy from being taken for the record in slot 0.
         PutBe32(&d[SlotOffset(g, last) + 8], 500);
       },
       ldm::kManyGroups},
      {"duplicate object ID",
       [](auto& d, const GenSet& g) {
         // Volume2 takes Volume1's object ID (both single-byte IDs after the length byte).
         std::size_t v1 = SlotOffset(g, 3), v2 = v1;
         while (d[v2 + 0x13] != 0x51 || v2 == v1) v2 += g.vblkSize;
         // The search starts at Volume1's own slot, which the v2 == v1 test steps over, and ends
         // at the next record of type 0x51.
         d[v2 + 0x19] = d[v1 + 0x19];
       },
       ldm::kLinkedTwice},
      {"VMDB beyond the configuration area",
       [](auto& d, const GenSet& g) {
         // Both table sectors get the same change, so neither copy still gives the old value.
         for (int t : {1, 2}) d[(g.ConfigStart() + t) * 512 + 0x36 + 6] = 0x20;
       },
       ldm::kInvalid},
      {"VBLK size 0", [](auto& d, const GenSet& g) { PutBe32(&d[VmdbOffset(g) + 8], 0); }, ldm::kInvalid},
      {"private header version 3",
       [](auto& d, const GenSet& g) {
         // All three copies must be changed, since one good copy is enough for the loader.
         // Resealing makes the version the reason for refusal and not the checksum.
         for (std::uint64_t sec : {std::uint64_t{6}, g.Sectors() - 1, g.Sectors() - 192}) {
           d[sec * 512 + 0x0D] = 3;
           Reseal(&d[sec * 512]);
         }
       },
       ldm::kNoPrivateHeader},
  };
  (void)vmdb;
  (void)config;
  const auto images = ldmgen::BuildDisks(gen);
  for (const Case& c : cases) {
    ClearLog();
    // Each case edits a fresh copy, so damage does not add up from one case to the next.
    auto copy = images;
    c.edit(copy[0], gen);
    LoadedSet s;
    s.Serve(copy, 512);
    // The undamaged disk 1 is left out; with it present the load could succeed from its copy.
    EXPECT_EQ(s.Load({1}), ldm::kNoDatabase) << c.what;
    EXPECT_TRUE(Reported(c.reported)) << c.what;
    EXPECT_EQ(s.set, nullptr);
    // Freed here and not left to the destructor, so that Live counts only what the failed load
    // left behind.
    s.Free();
    EXPECT_EQ(s.memory.Live(), 0) << c.what;
  }
}

TEST(LdmDatabase, UnknownRecordTypeIsSkipped) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  auto images = ldmgen::BuildDisks(gen);
  // The type is changed on both disks, so their databases still agree. Volume1's plex and
  // partition records remain without their volume, and the load must accept that.
  for (auto& d : images) d[SlotOffset(gen, 3) + 0x13] = 0x5F;  // Volume1's record
  LoadedSet s;
  s.Serve(images, 512);
  ASSERT_EQ(s.Load(), 0u);
  EXPECT_TRUE(LogContains("Unknown type 0x5F"));
  EXPECT_EQ(s.Db()->m_volumes.Count(), 2u);
}

TEST(LdmDatabase, HeadersDifferingInSequenceMakeTwoGroups) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  auto images = ldmgen::BuildDisks(gen);
  // One bit differs in the VMDB header of disk 1 only, so the disks no longer belong together.
  // Each forms a group that misses the other disk, hence state 3 twice.
  images[1][VmdbOffset(gen) + 7] ^= 1;
  LoadedSet s;
  s.Serve(images, 512);
  ASSERT_EQ(s.Load(), 0u);
  ASSERT_EQ(s.set->m_databases.Count(), 2u);
  EXPECT_EQ(s.Db(0)->GroupState(), 3u);
  EXPECT_EQ(s.Db(1)->GroupState(), 3u);
}

TEST(LdmDatabase, PlexWithUnequalColumnsIsSpanned) {
  GenSet gen = ldmgen::StripedSet(512);
  // Only the third column changes. The other two keep their size, and columns of unequal length
  // are not treated as a stripe.
  gen.volumes[0].plexes[0].parts[2].size = 512;
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  EXPECT_EQ(GetPlexLayout(s.Db()->m_volumes[0]->m_plexes[0]), ldm::kLayoutSpanned);
}

TEST(LdmDatabase, WideNameSurvivesWriteAndReload) {
  const GenSet gen = ldmgen::StripedSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmDisk* d1 = s.Db()->m_diskRecords[0];
  static const char16_t kName[] = u"Dysk \u0144 \u4E2D";
  // The name comes from the memory manager the set was loaded with, because the set releases its
  // strings through it. The old string is freed first, as the pointer is replaced directly.
  auto* name = static_cast<char16_t*>(s.memory.Alloc(sizeof(kName), 0));
  std::memcpy(name, kName, sizeof(kName));
  s.memory.Free(d1->m_altName);
  d1->m_altName = name;
  // Marks the record for encoding again on the next write.
  d1->m_changed = true;
  ASSERT_EQ(WriteLdmDatabase(s.Db()), 0u);
  // Every disk holds the same area again.
  const std::size_t area = VmdbOffset(gen), size = gen.VmdbSectors() * 512;
  for (int d = 1; d < 3; ++d)
    EXPECT_EQ(std::memcmp(&s.Bytes(0)[area], &s.Bytes(d)[area], size), 0);
  ASSERT_EQ(s.Load(), 0u);
  // Load has freed the old database, so d1 must be fetched again before use.
  d1 = s.Db()->m_diskRecords[0];
  ASSERT_NE(d1->m_altName, nullptr);
  EXPECT_EQ(std::u16string(d1->m_altName), std::u16string(kName));
  // The fragmented record of the second disk is unchanged.
  EXPECT_EQ(std::u16string(s.Db()->m_diskRecords[1]->m_altName), gen.disks[1].altName);
}

TEST(LdmDatabase, RewriteLongerThanTheSlotsWritesNothing) {
  const GenSet gen = ldmgen::StripedSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  const auto before = s.Bytes(0);
  // 90 characters do not fit the single slot of the first disk's record.
  CLdmDisk* d1 = s.Db()->m_diskRecords[0];
  auto* name = static_cast<char16_t*>(s.memory.Alloc(91 * 2, 0));
  for (int i = 0; i < 90; ++i) name[i] = u'a' + i % 26;
  name[90] = 0;
  d1->m_altName = name;
  d1->m_changed = true;
  // The size is checked before the first write: disk 0 keeps its bytes and counts no write at all.
  EXPECT_EQ(WriteLdmDatabase(s.Db()), ldm::kInvalid);
  EXPECT_TRUE(s.Bytes(0) == before);
  EXPECT_EQ(s.devices[0]->Writes(), 0);
  // The two-slot record of the second disk takes a name that still fits its slots.
  CLdmDisk* d2 = s.Db()->m_diskRecords[1];
  // Cuts the same buffer to 70 characters and hands it to the second disk. Clearing d1's pointer
  // leaves the block one owner; otherwise it would be released twice.
  name[70] = 0;
  d2->m_altName = name;
  d1->m_altName = nullptr;
  d1->m_changed = false;
  d2->m_changed = true;
  ASSERT_EQ(WriteLdmDatabase(s.Db()), 0u);
  ASSERT_EQ(s.Load(), 0u);
  EXPECT_EQ(LdmName16Length(s.Db()->m_diskRecords[1]->m_altName), 70u);
}

TEST(LdmDatabase, WriteReachesEveryDiskAndReturnsTheFirstFailure) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  s.devices[0]->m_writeStatus = ldm::kDeviceWrite;
  s.devices[1]->m_writeStatus = ldm::kReadOnly;
  EXPECT_EQ(WriteLdmDatabase(s.Db()), ldm::kDeviceWrite);  // not the two ORed together
  s.devices[1]->m_writeStatus = 0;
  CLdmVolume* v1 = s.Volume("Volume1");
  // "Renamed" is as long as "Volume1", so the record keeps its length and its slot.
  std::strcpy(v1->m_name, "Renamed");
  v1->m_changed = true;
  EXPECT_EQ(WriteLdmDatabase(s.Db()), ldm::kDeviceWrite);
  // The failure on disk 0 must not stop the write to disk 1. The count is 1 because the refused
  // write before it never reached the counting base class.
  EXPECT_EQ(s.devices[1]->Writes(), 1);
  s.devices[0]->m_writeStatus = 0;
  // Disk 0 still holds the old name, so only disk 1 is read back.
  ASSERT_EQ(s.Load({0}), 0u);
  EXPECT_NE(s.Volume("Renamed"), nullptr);
}

TEST(LdmDatabase, DeletedVolumeIsGoneAfterReload) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  ASSERT_EQ(DeleteLdmVolume(nullptr, s.Volume("Volume2")), 0u);
  EXPECT_TRUE(LogContains("Delete partition \"Disk2-01\""));
  EXPECT_TRUE(LogContains("Delete volume \"Volume2\""));
  ASSERT_EQ(s.Load(), 0u);
  CLdmDatabase* db = s.Db();
  ASSERT_EQ(db->m_volumes.Count(), 2u);
  EXPECT_EQ(s.Volume("Volume2"), nullptr);
  // The set began with 3 volumes, 4 plexes and 5 partitions. Volume2 takes one volume, one plex
  // and two partitions with it, which leaves 2, 3 and 3.
  EXPECT_EQ(db->m_vmdb.committed[0], 2u);
  EXPECT_EQ(db->m_vmdb.committed[1], 3u);
  EXPECT_EQ(db->m_vmdb.committed[2], 3u);
  EXPECT_EQ(db->m_partitions.Count(), 3u);
}

TEST(LdmDatabase, NoCandidatesAndNullArguments) {
  testhost::HeapMemory memory;
  // Starts as a non-null value, so the check below proves that the call with count 0 really stores
  // null.
  CLdmSet* set = reinterpret_cast<CLdmSet*>(1);
  LdmDiskSource none[2];
  EXPECT_EQ(LoadLdmDatabaseFromSources(nullptr, 1, &memory, nullptr, &set), ldm::kInvalid);
  EXPECT_EQ(LoadLdmDatabaseFromSources(none, 0, &memory, nullptr, &set), 0u);
  EXPECT_EQ(set, nullptr);
  // Two sources without a device are no candidates; unlike a count of 0, this is reported as a
  // missing database.
  EXPECT_EQ(LoadLdmDatabaseFromSources(none, 2, &memory, nullptr, &set), ldm::kNoDatabase);
  EXPECT_EQ(memory.Live(), 0);
}

}  // namespace
}  // namespace ldmtest
