// Volume groups written by the real lvm2 tools: the library must agree with
// lvm2's own pvs, vgs and lvs reports, and every LV must read back a pattern
// placed by the mapping lvm2 reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "CLvmVolumeRW.h"
#include "LvmDiscovery.h"
#include "LvmLabel.h"
#include "LvmTestSupport.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {

using Row = std::map<std::string, std::string>;

std::vector<Row> ReadReport(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  const std::regex field("\"([a-z_]+)\":\"([^\"]*)\"");
  for (std::string line; std::getline(in, line);) {
    if (line.find("{\"") == std::string::npos) continue;
    Row row;
    for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it)
      row[(*it)[1]] = (*it)[2];
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

u64 Num(const Row& r, const char* key) { return std::stoull(r.at(key)); }

std::string Unbracket(std::string name) {
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  return name;
}

// Fixtures are built once per build tree; a missing tool or root skips them.
class LvmRealFixture : public ::testing::Test {
 protected:
  static std::string Root() { return std::string(TESSORY_BINARY_DIR) + "/lvm-fixtures"; }
  static void SetUpTestSuite() {
    const std::string cmd = std::string("bash '") + TESSORY_SOURCE_DIR +
                            "/fdisk2/src/lvm/tests/make_lvm_fixtures.sh' '" + Root() + "'";
    const int rc = std::system(cmd.c_str());
    s_status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  void SetUp() override {
    ClearLog();
    if (s_status == 77) GTEST_SKIP() << "needs root, loop devices and lvm2";
    ASSERT_EQ(s_status, 0) << "fixture script failed, see " << Root() << "/lvm.log";
  }
  void TearDown() override {
    FreeLvmSet(set);
    set = nullptr;
    for (auto& [name, disk] : disks) EXPECT_EQ(disk->Writes(), 0) << name;
    EXPECT_EQ(memory.Live(), 0);
  }

  // Loads a fixture's images and finds its VG.
  void Load(const std::string& name) {
    dir = Root() + "/" + name;
    std::ifstream devs(dir + "/devices");
    std::vector<LvmCandidate> candidates;
    for (std::string line; std::getline(devs, line);) {
      std::istringstream in(line);
      std::string dev, image;
      u64 offset = 0, length = 0;
      in >> dev >> image >> offset >> length;
      if (!disks.count(image))
        disks[image] = std::make_unique<testhost::MemBlockDevice>(ReadFile(dir + "/" + image));
      testhost::MemBlockDevice* disk = disks[image].get();
      const u32 index = static_cast<u32>(std::distance(disks.begin(), disks.find(image)));
      candidates.push_back({disk, index, offset ? 1u : 0u, offset, length ? length : disk->GetSize()});
      places[dev] = {image, offset};
    }
    ASSERT_EQ(DiscoverLvm(candidates.data(), static_cast<u32>(candidates.size()), &memory, nullptr, &set), 0u);
    vgs = ReadReport(dir + "/vgs.json");
    pvs = ReadReport(dir + "/pvs.json");
    segs = ReadReport(dir + "/segs.json");
    ASSERT_EQ(vgs.size(), 1u);
    ASSERT_TRUE(set->groups);
    vg = set->groups;
    EXPECT_FALSE(vg->next);
  }

  // The library's VG, PVs, LVs and segments against lvm2's reports.
  void CompareWithReports() {
    const Row& v = vgs[0];
    EXPECT_EQ(vg->name, v.at("vg_name"));
    EXPECT_EQ(Dashed(vg->uuid), v.at("vg_uuid"));
    EXPECT_EQ(u64{vg->extentSize} * 512, Num(v, "vg_extent_size"));
    EXPECT_EQ(vg->totalExtents, Num(v, "vg_extent_count"));
    EXPECT_EQ(vg->freeExtents, Num(v, "vg_free_count"));
    EXPECT_EQ(vg->pvCount, Num(v, "pv_count"));
    EXPECT_EQ(vg->seqno, Num(v, "vg_seqno"));
    EXPECT_EQ((vg->status & kVgPartial) != 0, v.at("vg_attr")[3] == 'p');
    EXPECT_EQ((vg->status & kVgResizeable) != 0, v.at("vg_attr")[1] == 'z');
    u32 visible = 0;
    for (const CLvmLv* lv = vg->lvs; lv; lv = lv->next) visible += (lv->status & kLvVisible) != 0;
    EXPECT_EQ(visible, Num(v, "lv_count"));

    for (const Row& r : pvs) {
      if (r.at("vg_name") != vg->name) continue;
      const CLvmPv* pv = nullptr;
      for (const CLvmPv* p = vg->pvs; p; p = p->next)
        if (Dashed(p->uuid) == r.at("pv_uuid")) pv = p;
      ASSERT_TRUE(pv) << r.at("pv_uuid");
      EXPECT_EQ(pv->peStart * 512, Num(r, "pe_start"));
      EXPECT_EQ(pv->peCount, Num(r, "pv_pe_count"));
      EXPECT_EQ(pv->allocated, Num(r, "pv_pe_alloc_count"));
      EXPECT_EQ(pv->device == nullptr, r.at("pv_missing") == "missing");
      if (pv->device) pvUuidOfDevice[r.at("pv_name")] = pv->uuid;
    }

    std::map<std::string, int> lvNames;
    for (const Row& r : segs) {
      const std::string name = Unbracket(r.at("lv_name"));
      lvNames[name]++;
      const CLvmLv* lv = vg->FindLv(name.c_str());
      ASSERT_TRUE(lv) << name;
      EXPECT_EQ(Dashed(lv->uuid), r.at("lv_uuid"));
      EXPECT_EQ(lv->size * 512, Num(r, "lv_size"));
      EXPECT_EQ((lv->status & kLvVisible) == 0, r.at("lv_name")[0] == '[') << name;
      const CLvmSegment* seg = lv->segments;
      while (seg && seg->startExtent != Num(r, "seg_start_pe")) seg = seg->next;
      ASSERT_TRUE(seg) << name << " " << r.at("seg_start_pe");
      EXPECT_EQ(seg->extentCount, Num(r, "seg_size_pe"));
      const std::string type = r.at("segtype");
      EXPECT_EQ(seg->type, type == "mirror" ? kSegMirror : kSegStriped) << type;
      EXPECT_EQ(seg->areaCount, Num(r, "stripes"));
      if (type == "striped") {
        EXPECT_EQ(u64{seg->stripeSize} * 512, Num(r, "stripe_size"));
      }
      std::istringstream ranges(r.at("seg_pe_ranges"));
      u32 i = 0;
      for (std::string token; ranges >> token; ++i) {
        ASSERT_LT(i, seg->areaCount);
        const auto colon = token.rfind(':'), dash = token.rfind('-');
        const std::string where = token.substr(0, colon);
        const u32 first = static_cast<u32>(std::stoul(token.substr(colon + 1, dash - colon - 1)));
        const u32 last = static_cast<u32>(std::stoul(token.substr(dash + 1)));
        const CLvmSegArea& area = seg->areas[i];
        if (where[0] == '/' || where == "[unknown]") {
          ASSERT_EQ(area.kind, CLvmSegArea::kPv) << token;
          EXPECT_EQ(area.pe->startPe, first);
          EXPECT_EQ(area.pe->peCount, last - first + 1);
          if (where[0] == '/') {
            EXPECT_EQ(area.pe->pv->uuid, pvUuidOfDevice[where]);
          }
        } else {
          ASSERT_EQ(area.kind, CLvmSegArea::kLv) << token;
          EXPECT_EQ(area.lv->name, where);
          EXPECT_EQ(area.lvStartExtent, first);
        }
      }
      EXPECT_EQ(i, seg->areaCount);
    }
    EXPECT_EQ(vg->lvCount, lvNames.size());
  }

  // One segment row of lvm2's report, decoded for placing the pattern.
  struct ReportArea {
    std::string where;  // PV device or LV name
    u64 first;          // first PE or LE
  };
  struct ReportSegment {
    u64 start, size;  // bytes of the LV
    bool mirror;
    u64 stripes, chunk;
    std::vector<ReportArea> areas;
  };
  std::map<std::string, std::vector<ReportSegment>> ParseSegments() {
    const u64 extent = u64{vg->extentSize} * 512;
    std::map<std::string, std::vector<ReportSegment>> out;
    for (const Row& r : segs) {
      ReportSegment seg{Num(r, "seg_start_pe") * extent, Num(r, "seg_size_pe") * extent,
                        r.at("segtype") == "mirror", Num(r, "stripes"), Num(r, "stripe_size"), {}};
      std::istringstream ranges(r.at("seg_pe_ranges"));
      for (std::string t; ranges >> t;)
        seg.areas.push_back({t.substr(0, t.rfind(':')), std::stoull(t.substr(t.rfind(':') + 1))});
      out[Unbracket(r.at("lv_name"))].push_back(seg);
    }
    return out;
  }

  // Stores tag at byte offset `at` of an LV, following lvm2's reported mapping.
  void Place(const std::map<std::string, std::vector<ReportSegment>>& layout, const std::string& lvName,
             u64 at, u64 tag) {
    const u64 extent = u64{vg->extentSize} * 512;
    for (const ReportSegment& seg : layout.at(lvName)) {
      if (at < seg.start || at >= seg.start + seg.size) continue;
      const u64 v = at - seg.start;
      std::vector<std::pair<const ReportArea*, u64>> targets;  // area, offset within it
      if (seg.mirror) {
        for (const ReportArea& a : seg.areas) targets.push_back({&a, v});
      } else if (seg.stripes == 1) {
        targets.push_back({&seg.areas[0], v});
      } else {
        targets.push_back({&seg.areas[(v / seg.chunk) % seg.stripes],
                           (v / seg.chunk / seg.stripes) * seg.chunk + v % seg.chunk});
      }
      for (const auto& [area, member] : targets) {
        if (area->where[0] != '/') {
          Place(layout, area->where, area->first * extent + member, tag);
          continue;
        }
        const auto& [image, pvOffset] = places.at(area->where);
        const u64 pos = pvOffset + peStartOfDevice.at(area->where) + area->first * extent + member;
        TORV::StoreLe64(disks.at(image)->Bytes().data() + pos, tag);
      }
      return;
    }
    FAIL() << "no segment of " << lvName << " holds " << at;
  }

  // Writes a pattern into every visible LV that sits on present PVs and reads it back.
  void CheckPatterns(const std::set<std::string>& unreadable = {}) {
    const auto layout = ParseSegments();
    for (const Row& p : pvs) peStartOfDevice[p.at("pv_name")] = Num(p, "pe_start");
    u64 index = 0;
    for (CLvmLv* lv = vg->lvs; lv; lv = lv->next) {
      if (!(lv->status & kLvVisible)) continue;
      ++index;
      CLvmVolumeRW* v = nullptr;
      ASSERT_EQ(OpenLvmVolume(nullptr, lv, &v, true), 0u);
      std::vector<std::uint8_t> buf(1 << 20);
      u64 offset = 0;
      if (unreadable.count(lv->name)) {
        EXPECT_EQ(v->Read(&offset, buf.data(), 512, 0), 0x8004041Eu) << lv->name;
        v->Release();
        continue;
      }
      for (u64 at = 0; at < lv->size * 512; at += 512) Place(layout, lv->name, at, (index << 48) + at);
      // Whole LV in 1 MiB reads, then pieces that straddle chunk and segment edges.
      for (offset = 0; offset < v->GetSize(); offset += buf.size()) {
        const u32 len = static_cast<u32>(std::min<u64>(buf.size(), v->GetSize() - offset));
        ASSERT_EQ(v->Read(&offset, buf.data(), len, 0), 0u) << lv->name << " " << offset;
        for (u32 i = 0; i < len; i += 512)
          ASSERT_EQ(TORV::LoadLe64(buf.data() + i), (index << 48) + offset + i) << lv->name << " " << offset + i;
      }
      for (u64 odd = 3 * 512; odd + 100 * 1024 < v->GetSize(); odd += 700 * 1024) {
        ASSERT_EQ(v->Read(&odd, buf.data(), 100 * 1024, 0), 0u);
        for (u32 i = 0; i < 100 * 1024; i += 512)
          ASSERT_EQ(TORV::LoadLe64(buf.data() + i), (index << 48) + odd + i) << lv->name << " " << odd + i;
      }
      offset = v->GetSize();
      EXPECT_EQ(v->Read(&offset, buf.data(), 512, 0), 0xA000100Cu);
      v->Release();
    }
  }

  static int s_status;
  testhost::HeapMemory memory;
  std::map<std::string, std::unique_ptr<testhost::MemBlockDevice>> disks;
  std::map<std::string, std::pair<std::string, u64>> places;  // loop device -> image, PV offset
  std::map<std::string, std::string> pvUuidOfDevice;
  std::map<std::string, u64> peStartOfDevice;
  std::string dir;
  std::vector<Row> vgs, pvs, segs;
  CLvmSet* set = nullptr;
  CLvmVg* vg = nullptr;
};
int LvmRealFixture::s_status = 0;

TEST_F(LvmRealFixture, StripedAndLinearOnTwoDisks) {
  Load("basic");
  CompareWithReports();
  // Labels that lvm2 wrote carry the checksum the library computes.
  EXPECT_EQ(set->devices->dataSize, (64u << 20) - (1u << 20));
  CheckPatterns();
}

TEST_F(LvmRealFixture, PvInsideAGptPartition) {
  Load("gpt");
  CompareWithReports();
  EXPECT_EQ(set->devices->partitionStyle, 1u);
  EXPECT_EQ(set->devices->dataOffset, (1u << 20) + (1u << 20));
  EXPECT_EQ(set->devices->dataSize, (40u << 20) - (1u << 20));
  CheckPatterns();
}

TEST_F(LvmRealFixture, MirrorRestoredFromEditedMetadata) {
  Load("mirror");
  CompareWithReports();
  const CLvmLv* m = vg->FindLv("m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->status & kLvMirrored);
  EXPECT_EQ(m->segments->next->startExtent, 2u);
  CheckPatterns();
}

TEST_F(LvmRealFixture, MetadataTextWrapsAroundTheArea) {
  Load("wrap");
  // lvm2 left the current text running past the area's end.
  const auto& bytes = disks.at("a.img")->Bytes();
  const u8* h = bytes.data() + set->devices->mdaOffset;
  const u64 areaSize = TORV::LoadLe64(h + 32), offset = TORV::LoadLe64(h + 40), size = TORV::LoadLe64(h + 48);
  EXPECT_GT(offset + size, areaSize);
  EXPECT_NE(size % 512, 0u);
  CompareWithReports();
  CheckPatterns();
}

TEST_F(LvmRealFixture, GroupWithAMissingPv) {
  Load("partial");
  CompareWithReports();
  EXPECT_TRUE(vg->status & kVgPartial);
  const auto missing = ReadReport(dir + "/missing.json");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(Logged("Can't find device for " + missing[0].at("pv_uuid")));
  CheckPatterns({"onB"});
}

}  // namespace
