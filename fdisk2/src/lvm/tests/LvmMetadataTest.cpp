// Metadata text: the tokenizer and parse tree, and the VG, PV, LV and segment model built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "CLvmConfig.h"
#include "LvmItemInfo.h"
#include "LvmMetadata.h"
#include "LvmTestSupport.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {

// Each test parses into a fresh set whose allocations come from memory, which counts the live
// ones. The tests add PV devices to the set first when the group needs them.
class LvmMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLog();
    set = new (&memory) CLvmSet;
    set->memory = &memory;
  }
  void TearDown() override {
    // The set owns the devices and groups hung on it, so it must go before the count is taken.
    // Anything a failed parse left behind then shows as a live allocation.
    FreeLvmSet(set);
    EXPECT_EQ(memory.Live(), 0);
  }
  Status Parse(const std::string& text) {
    return ParseLvmMetadataText(set, text.data(), static_cast<u32>(text.size()));
  }
  // A PV device for a UUID, so that the VG is not partial.
  void AddDevice(const std::string& uuid, u64 dataSize = 64ull << 20) {
    // The new device goes to the head of the list, and the set frees it. The parser can find it by
    // UUID only if it is added before Parse.
    CLvmDevice* d = new (&memory) CLvmDevice;
    std::memcpy(d->uuid, uuid.data(), 32);
    d->dataSize = dataSize;
    d->next = set->devices;
    set->devices = d;
  }
  testhost::HeapMemory memory;
  CLvmSet* set = nullptr;
};

struct ConfigCase {
  std::string text;
  bool ok;
};

TEST_F(LvmMetadataTest, TokenizerAndGrammar) {
  // The length 17 in the zero-byte case is 5 for "a = 1", 1 for the zero and 11 for the rest.
  // Without it the string would end at the zero and the garbage would never reach the parser.
  const ConfigCase cases[] = {
      {"", true},
      {"a = 1\nb = -5 # comment = {\nc = \"x\\\"y\"\nd = 'q\"'\ne = []\nf = [1, \"two\", 3]\n", true},
      {"s { t { u = 1 } v = [\"x\"] }", true},
      {std::string("a = 1\0garbage {{{", 17), true},  // a zero byte ends the text
      {"a = ", false},
      {"a = [1, ]", false},
      {"a = [1 2]", false},
      {"a = [[1]]", false},
      {"a 1", false},
      {"a = \"open", false},
      {"s { a = 1", false},
      {"}", false},
      {"= 1", false},
      {"a = 99999999999999999999", false},  // does not fit 64 bits
      {"a = b", false},                     // a bare word is no value
  };
  // Every text gets its own config, so a refused one cannot affect the next. Only success or
  // failure is compared here; the values are looked at below.
  for (const ConfigCase& c : cases) {
    CLvmConfig* config = new (&memory) CLvmConfig;
    EXPECT_EQ(config->Parse(c.text.data(), static_cast<u32>(c.text.size())) == 0, c.ok) << c.text;
    delete config;
  }

  const std::string text =
      "a = 1\nb = -5 # x\nc = \"x\\\"y\"\nd = 'q\"'\ne = []\nf = [1, \"two\"]\ns { t { u = 7 } }\n";
  CLvmConfig* config = new (&memory) CLvmConfig;
  ASSERT_EQ(config->Parse(text.data(), static_cast<u32>(text.size())), 0u);
  const LvmConfigNode* root = config->Root();
  EXPECT_EQ(FindLvmNode(root, "b")->number, -5);
  const LvmConfigNode* c = FindLvmNode(root, "c");
  // The stored string is four characters long: x, backslash, quote, y. The backslash keeps the
  // quote from ending the string but is not removed.
  EXPECT_EQ(std::string(c->string, c->stringLength), "x\\\"y");  // the escape stays in the string
  const LvmConfigNode* d = FindLvmNode(root, "d");
  EXPECT_EQ(std::string(d->string, d->stringLength), "q\"");
  EXPECT_EQ(FindLvmNode(root, "e")->kind, LvmConfigNode::kEmptyArray);
  const LvmConfigNode* f = FindLvmNode(root, "f");
  ASSERT_EQ(f->kind, LvmConfigNode::kArray);
  EXPECT_EQ(f->child->number, 1);
  EXPECT_EQ(f->child->next->kind, LvmConfigNode::kString);
  // A path walks down through sections, and the leading slash is optional. A missing last name
  // gives null, and so does a path through a plain value, as with a/b where a is a number.
  EXPECT_EQ(FindLvmNode(root, "/s/t/u")->number, 7);
  EXPECT_EQ(FindLvmNode(root, "s/t/x"), nullptr);
  EXPECT_EQ(FindLvmNode(root, "a/b"), nullptr);
  delete config;
}

TEST_F(LvmMetadataTest, DeepNestingIsRefused) {
  std::string text;
  // Opens 100000 sections inside each other. A parser that recursed once per level without a limit
  // could run out of stack here, so the point is to get an error status back instead of a crash.
  for (int i = 0; i < 100000; ++i) text += "a{";
  CLvmConfig* config = new (&memory) CLvmConfig;
  EXPECT_EQ(config->Parse(text.data(), static_cast<u32>(text.size())), 0xA0001001u);
  delete config;
}

TEST_F(LvmMetadataTest, VolumeGroupModel) {
  const std::string a = Uuid("pva"), b = Uuid("pvb");
  AddDevice(a);
  AddDevice(b);
  const std::string text = VgText(
      "data", Uuid("vg"), 2048, PvSection("pv0", a, 20) + PvSection("pv1", b, 20),
      LvSection("striped", Uuid("lv1"), {StripedSegment(1, 0, 8, {{"pv0", 0}, {"pv1", 0}})}) +
          LvSection("linear", Uuid("lv2"),
                    {StripedSegment(2, 3, 2, {{"pv1", 10}}), StripedSegment(1, 0, 3, {{"pv0", 6}})}));
  ASSERT_EQ(Parse(text), 0u);
  const CLvmVg* vg = set->groups;
  ASSERT_TRUE(vg);
  EXPECT_STREQ(vg->name, "data");
  EXPECT_EQ(std::string(vg->uuid), Uuid("vg"));
  EXPECT_EQ(vg->status, kVgResizeable | kVgRead | kVgWrite);
  EXPECT_EQ(vg->extentSize, 2048u);
  // The shift is the base-2 logarithm of the extent size: 2048 sectors is 2 to the power 11.
  EXPECT_EQ(vg->extentShift, 11u);
  EXPECT_EQ(vg->seqno, 3u);
  EXPECT_EQ(vg->allocPolicy, kAllocNormal);
  EXPECT_EQ(vg->pvCount, 2u);
  EXPECT_EQ(vg->lvCount, 2u);
  EXPECT_EQ(vg->totalExtents, 40u);
  // The striped LV takes 8 extents, 4 from each PV, and the linear one takes 2 + 3, which leaves
  // 27 of 40.
  EXPECT_EQ(vg->freeExtents, 40u - 8 - 5);

  const CLvmLv* lv = vg->FindLv("striped");
  ASSERT_TRUE(lv);
  // The mask compares the low 16 bits only, because the status also has flags above them, such as
  // the mirror image bit 0x40000.
  EXPECT_EQ(lv->status & 0xFFFF, 0x340u);  // READ, WRITE, VISIBLE
  EXPECT_EQ(lv->allocPolicy, kAllocInherit);
  EXPECT_EQ(lv->extentCount, 8u);
  // The model counts LV sizes in sectors, so 8 extents of 2048 make 16384. The item record gives
  // bytes instead.
  EXPECT_EQ(lv->size, 8u * 2048);
  const CLvmSegment* seg = lv->segments;
  EXPECT_EQ(seg->areaCount, 2u);
  // The length is per area: 8 extents over 2 stripes leave 4 on each PV.
  EXPECT_EQ(seg->areaLength, 4u);
  EXPECT_EQ(seg->stripeSize, 128u);

  // Segments listed out of order are kept ordered by start extent.
  const CLvmLv* lin = vg->FindLv("linear");
  ASSERT_EQ(lin->segmentCount, 2u);
  EXPECT_EQ(lin->segments->startExtent, 0u);
  EXPECT_EQ(lin->segments->next->startExtent, 3u);
  // Neither LV passes a stripe size to the helper, yet the segment with one area holds 1 where the
  // one with two areas holds 128.
  EXPECT_EQ(lin->segments->stripeSize, 1u);

  // PE runs of pv0: [0,4) striped, [4,6) free, [6,9) linear, [9,20) free.
  const CLvmPv* pv0 = vg->FindPv("pv0");
  struct Run {
    u32 start, count;
    bool used;
  } expect[] = {{0, 4, true}, {4, 2, false}, {6, 3, true}, {9, 11, false}};
  // The runs must cover the PV in order without gaps: 4 + 2 + 3 + 11 = 20 PEs. A free run is one
  // whose segment is null.
  const CLvmArea* area = pv0->areas;
  for (const Run& r : expect) {
    ASSERT_TRUE(area);
    EXPECT_EQ(area->startPe, r.start);
    EXPECT_EQ(area->peCount, r.count);
    EXPECT_EQ(area->segment != nullptr, r.used);
    area = area->next;
  }
  // The list has to end after the fourth run, so no empty run may follow the last free one.
  EXPECT_FALSE(area);
  // PE 7 is inside [6,9), the third run, so the lookup must match anywhere in a run and not just
  // at its start.
  EXPECT_EQ(FindLvmArea(pv0, 7), pv0->areas->next->next);
  EXPECT_EQ(pv0->allocated, 7u);
}

TEST_F(LvmMetadataTest, MirrorWithImagesAndLog) {
  const std::string a = Uuid("pva");
  AddDevice(a);
  const std::string lvs =
      LvSection("m", Uuid("lvm"),
                {"segment1 {\nstart_extent = 0\nextent_count = 4\ntype = \"mirror\"\nmirror_count = 2\n"
                 "mirror_log = \"m_mlog\"\nregion_size = 1024\nmirrors = [\"m_mimage_0\", 0, \"m_mimage_1\", 0]\n}\n"}) +
      LvSection("m_mlog", Uuid("lvl"), {StripedSegment(1, 0, 1, {{"pv0", 8}})}, "[\"READ\", \"WRITE\"]") +
      LvSection("m_mimage_0", Uuid("li0"), {StripedSegment(1, 0, 4, {{"pv0", 0}})}, "[\"READ\", \"WRITE\"]") +
      LvSection("m_mimage_1", Uuid("li1"), {StripedSegment(1, 0, 4, {{"pv0", 4}})}, "[\"READ\", \"WRITE\"]");
  ASSERT_EQ(Parse(VgText("vg", Uuid("vg"), 8, PvSection("pv0", a, 10), lvs)), 0u);
  const CLvmVg* vg = set->groups;
  const CLvmLv* m = vg->FindLv("m");
  EXPECT_TRUE(m->status & kLvMirrored);
  // m comes before its log and images in the text, so names must resolve whatever the order of the
  // LV sections.
  EXPECT_EQ(m->segments->logLv, vg->FindLv("m_mlog"));
  EXPECT_EQ(m->segments->regionSize, 1024u);
  // The text gives the log and the images only READ and WRITE. Their mirror flags come from being
  // named in m's segment.
  EXPECT_TRUE(vg->FindLv("m_mlog")->status & kLvMirrorLog);
  const CLvmLv* img = vg->FindLv("m_mimage_1");
  EXPECT_TRUE(img->status & kLvMirrorImage);
  EXPECT_FALSE(img->status & kLvVisible);
  ASSERT_TRUE(img->users);
  // The link runs both ways: the segment's area points to the image, and the image's user entry
  // points back to the segment.
  EXPECT_EQ(img->users->segment, m->segments);
  EXPECT_EQ(m->segments->areas[1].kind, CLvmSegArea::kLv);
  EXPECT_TRUE(Logged("as an user of m_mimage_0"));
}

TEST_F(LvmMetadataTest, SnapshotLvLeavesTheGroup) {
  const std::string a = Uuid("pva");
  AddDevice(a);
  const std::string lvs =
      LvSection("origin", Uuid("lvo"), {StripedSegment(1, 0, 2, {{"pv0", 0}})}) +
      LvSection("cow", Uuid("lvc"), {StripedSegment(1, 0, 1, {{"pv0", 2}})}) +
      LvSection("snapshot0", Uuid("lvs"),
                {"segment1 {\nstart_extent = 0\nextent_count = 2\ntype = \"snapshot\"\nchunk_size = 8\n"
                 "origin = \"origin\"\ncow_store = \"cow\"\n}\n"},
                "[\"READ\", \"WRITE\", \"VISIBLE\"]");
  ASSERT_EQ(Parse(VgText("vg", Uuid("vg"), 8, PvSection("pv0", a, 10), lvs)), 0u);
  const CLvmVg* vg = set->groups;
  // Three LV sections are read but two LVs are counted, because snapshot0 only ties origin and cow
  // together and is taken out of the group.
  EXPECT_EQ(vg->lvCount, 2u);
  EXPECT_FALSE(vg->FindLv("snapshot0"));
  // cow has the same default status as the visible LVs, so the bit must have been cleared when the
  // snapshot was linked to it.
  EXPECT_FALSE(vg->FindLv("cow")->status & kLvVisible);
}

TEST_F(LvmMetadataTest, StatusListsAndPartialGroups) {
  // Empty status and flag lists carry no bits; a PV without a device makes the VG partial.
  const std::string pv =
      "pv0 {\nid = \"" + Dashed(Uuid("gone")) + "\"\nstatus = []\nflags = []\npe_start = 2048\npe_count = 5\n}\n";
  // No device was added, yet the parse succeeds: a missing PV is reported through the status and
  // the log, not as an error. The status argument also carries a second line, which puts an empty
  // tags list into the LV section.
  ASSERT_EQ(Parse(VgText("vg", Uuid("vg"), 8, pv,
                         LvSection("lv", Uuid("lv"), {StripedSegment(1, 0, 1, {{"pv0", 0}})},
                                   "[\"READ\", \"WRITE\", \"VISIBLE\"]\ntags = []"))),
            0u);
  const CLvmVg* vg = set->groups;
  EXPECT_TRUE(vg->status & kVgPartial);
  EXPECT_EQ(vg->pvs->status, 0u);
  EXPECT_EQ(vg->pvs->device, nullptr);
  EXPECT_TRUE(Logged("Can't find device for " + Dashed(Uuid("gone"))));
}

// One change to a good text: the first occurrence of from becomes to, and message is a piece of
// the log that the refusal must leave.
struct BadCase {
  const char* name;
  const char* from;
  const char* to;
  const char* message;
};

TEST_F(LvmMetadataTest, MetadataThatIsRefused) {
  const std::string a = Uuid("pva");
  // No device is added, so even the good text describes a partial group. That is no ground for
  // refusal, as the last check of this test shows.
  const std::string good = VgText("vg", Uuid("vg"), 8, PvSection("pv0", a, 10),
                                  LvSection("lv", Uuid("lv"), {StripedSegment(1, 0, 4, {{"pv0", 2}})}));
  // All cases end in the same status, so the message is what tells which check refused the text.
  // In "pes taken twice" the 4 extents move from PEs 2-5 to 8-11, past the PV's last PE 9, and so
  // are not free.
  const BadCase cases[] = {
      {"linear type", "type = \"striped\"", "type = \"linear\"", "Unsupported segment type"},
      {"zero type", "type = \"striped\"", "type = \"zero\"", "Unsupported segment type"},
      {"raid1 type", "type = \"striped\"", "type = \"raid1\"", "Unknown segment type 'raid1'"},
      {"contents", "Text Format Volume Group", "Something", "unrecognised contents field"},
      {"version", "version = 1", "version = 2", "unrecognised version number"},
      {"unknown flag", "\"RESIZEABLE\"", "\"BOUNCY\"", "Unknown status flag 'BOUNCY'."},
      {"status number", "status = [\"ALLOCATABLE\"]", "status = 5", "Status value is not a string."},
      {"extent size", "extent_size = 8", "extent_size = 12", "power of two"},
      {"bad uuid", "id = \"lv", "id = \"_v", "Invalid uuid"},
      {"pes taken twice", "\"pv0\", 2", "\"pv0\", 8", "not free"},
      {"segment count", "segment_count = 1", "segment_count = 2", "segment_count"},
      {"unknown area", "\"pv0\", 2", "\"pv9\", 2", "Couldn't find volume"},
      {"no pvs", "physical_volumes {", "physical_volumez {", "physical volumes"},
      {"system id", "format = \"lvm2\"", "system_id = 5", "system_id must be a string"},
  };
  for (const BadCase& c : cases) {
    std::string text = good;
    const auto at = text.find(c.from);
    // If the helpers' wording changes and from is no longer found, the test stops here instead of
    // parsing an unchanged text.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, std::strlen(c.from), c.to);
    // Clearing the log makes sure the message found comes from this case and not from an earlier
    // one.
    ClearLog();
    EXPECT_EQ(Parse(text), 0xA0001001u) << c.name;
    EXPECT_TRUE(Logged(c.message)) << c.name;
    // A refused text must not leave a half-built group in the set, which all cases share.
    EXPECT_FALSE(set->groups) << c.name;
  }
  // No VG section at all.
  EXPECT_EQ(Parse("contents = \"Text Format Volume Group\"\nversion = 1\n"), 0xA0001001u);
  EXPECT_TRUE(Logged("Couldn't find volume group in file."));
  // The same set still takes the good text after every refusal, so the failures left nothing that
  // gets in the way.
  EXPECT_EQ(Parse(good), 0u);
}

TEST_F(LvmMetadataTest, FailedAllocationsUnwind) {
  const std::string a = Uuid("pva");
  AddDevice(a);
  const std::string text = VgText("vg", Uuid("vg"), 8, PvSection("pv0", a, 10),
                                  LvSection("lv", Uuid("lv"), {StripedSegment(1, 0, 4, {{"pv0", 2}})}));
  // Lets the allocation failure happen one step later in each round until a parse gets through, so
  // every allocation on the way fails once. What a round does not give back is caught by the live
  // count in TearDown.
  for (long n = 0;; ++n) {
    memory.FailAfter(n);
    const Status s = Parse(text);
    // Turns the failures off again before the result is looked at, so the set is left with working
    // memory when the loop ends.
    memory.FailAfter(-1);
    if (s == 0) break;
    EXPECT_EQ(s, 0xA0001007u) << n;
    // Ends the loop if the parse never succeeds.
    ASSERT_LT(n, 1000);
  }
  EXPECT_TRUE(set->groups);
}

TEST_F(LvmMetadataTest, ItemPayloads) {
  const std::string a = Uuid("pva");
  AddDevice(a);
  // The device's fields get different values, so a record that takes the wrong one shows up in the
  // numbers below.
  set->devices->dataOffset = 3u << 20;
  set->devices->diskIndex = 4;
  set->devices->partitionStyle = 1;
  set->devices->pvOffset = 2u << 20;
  set->devices->devSize = 0x10000;
  const std::string longName(40, 'n');
  ASSERT_EQ(Parse(VgText("vgname", Uuid("vg"), 8, PvSection("pv0", a, 10),
                         LvSection(longName, Uuid("lv"), {StripedSegment(1, 0, 4, {{"pv0", 1}, {"pv0", 5}}, 16)}))),
            0u);
  const CLvmVg* vg = set->groups;
  auto text = [](const u8* p) { return std::string(reinterpret_cast<const char*>(p)); };
  u8 p[kLvmDiskInfoSize];
  FillLvmGroupInfo(vg, p);
  EXPECT_EQ(TORV::LoadLe32(p), vg->status);
  EXPECT_EQ(text(p + 4), "vgname");
  EXPECT_EQ(text(p + 36), Dashed(Uuid("vg")));

  const CLvmLv* lv = vg->lvs;
  FillLvmLvInfo(lv, p);
  // The record holds bytes: 4 extents of 8 sectors of 512 bytes are 16384.
  EXPECT_EQ(TORV::LoadLe64(p), 4u * 8 * 512);
  EXPECT_EQ(TORV::LoadLe32(p + 8), lv->status);
  EXPECT_EQ(text(p + 12), Dashed(Uuid("lv")));
  // The 40-character name is cut to 31, which leaves room for the terminating zero in a 32-byte
  // field.
  EXPECT_EQ(text(p + 52), std::string(31, 'n'));  // cut to the field

  FillLvmSegmentInfo(lv->segments, p);
  EXPECT_EQ(TORV::LoadLe32(p), u32{kSegStriped});
  EXPECT_EQ(TORV::LoadLe32(p + 8), 4u);
  EXPECT_EQ(TORV::LoadLe32(p + 12), 16u);

  FillLvmExtentRunInfo(lv->segments->areas[1].pe, p);
  // The start sector counts from the start of the disk and builds on dataOffset, not pvOffset: 3
  // MiB is 6144 sectors, plus 5 extents of 8, gives 6184.
  EXPECT_EQ(TORV::LoadLe64(p), (3u << 20) / 512 + 5 * 8);
  // Each of the two stripes has half of the 4 extents, so the run is 2 extents or 16 sectors long.
  EXPECT_EQ(TORV::LoadLe64(p + 8), 2u * 8);
  EXPECT_EQ(TORV::LoadLe32(p + 16), 4u);
  EXPECT_EQ(TORV::LoadLe32(p + 20), 5u);
  EXPECT_EQ(TORV::LoadLe32(p + 24), 2u);
  EXPECT_EQ(text(p + 28), Dashed(a));
  EXPECT_EQ(text(p + 68), "pv0");

  u8 drive[kDriveInfoSize];
  // Neighbouring bytes differ, so drive data copied to a shifted place would fail the comparison.
  for (u32 i = 0; i < sizeof drive; ++i) drive[i] = static_cast<u8>(i);
  FillLvmDiskInfo(drive, set->devices, 12, p);
  EXPECT_EQ(std::memcmp(p, drive, sizeof drive), 0);
  // The 12 passed above is the sector shift, for 4096-byte sectors: 2 MiB becomes sector 512.
  EXPECT_EQ(TORV::LoadLe64(p + 160), (2u << 20) >> 12);
  // devSize is in 512-byte units whatever the disk's sector size, so it is turned into bytes
  // first: 32 MiB gives 8192 sectors.
  EXPECT_EQ(TORV::LoadLe64(p + 168), (0x10000u * 512) >> 12);
  EXPECT_EQ(TORV::LoadLe32(p + 176), 4u);
  EXPECT_EQ(TORV::LoadLe32(p + 180), 1u);
  EXPECT_EQ(text(p + 184), Dashed(a));
}

}  // namespace
