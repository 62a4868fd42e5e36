// Volume groups written by the real lvm2 tools: the library, and the item tree
// the partition manager builds over the same images, must agree with lvm2's
// own pvs, vgs and lvs reports, and every LV must read back a pattern placed
// by the mapping lvm2 reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "CLvmVolumeRW.h"
#include "LvmItemRecords.h"
#include "LvmDiscovery.h"
#include "LvmLabel.h"
#include "LvmTestSupport.h"
#include "MemDisk.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {

using Row = std::map<std::string, std::string>;

// Picks the rows out of lvm2's JSON report with a pattern instead of a parser: a line that
// contains an opening brace followed by a quote is one row, and its "key":"value" pairs fill the
// map. This relies on lvm2 printing each row on one line and on values without quotes inside. A
// file that cannot be opened gives no rows.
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

// A missing key throws instead of reading as 0. The conversion stops at the first character that
// is not a digit, so text after the number is ignored.
u64 Num(const Row& r, const char* key) { return std::stoull(r.at(key)); }

// lvm2 prints the names of hidden LVs in brackets, while the library stores them bare: "[m_0]"
// becomes "m_0".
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
    // The script's own exit code is kept, since SetUp treats 77 as a reason to skip. A shell that
    // did not exit normally counts as a plain failure, 1.
    s_status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  void SetUp() override {
    ClearLog();
    if (s_status == 77) GTEST_SKIP() << "needs root, loop devices and lvm2";
    ASSERT_EQ(s_status, 0) << "fixture script failed, see " << Root() << "/lvm.log";
  }
  // Runs after a skipped test too, with set still null. The set must be freed before the
  // allocation count is checked. Patterns are stored straight into the image bytes and not through
  // the device, so a counted write would come from the code under test.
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
      // A line of the devices file holds the loop device, the image, the PV's byte offset and its
      // length. Several PVs may share one image, which then gets a single map entry.
      lengths[dev] = length;
      // Disk numbers follow the images' order, as the manager's disk indexes do.
      if (!disks.count(image)) disks[image] = nullptr;
      places[dev] = {image, offset};
    }
    // The disks are made only once every image name is in the map. IndexOf is a name's position in
    // sorted order, so inserting "a.img" after "b.img" had got index 0 would move the latter to 1.
    for (auto& [image, disk] : disks)
      disk = std::make_unique<fdisktest::MemDisk>(ReadFile(dir + "/" + image), 512, kMediaFixed, IndexOf(image));
    for (const auto& [dev, place] : places) {
      const auto& [image, offset] = place;
      testhost::MemBlockDevice* disk = disks[image].get();
      const u32 index = IndexOf(image);
      const u64 length = lengths[dev];
      // A PV at a nonzero offset sits inside a partition and is passed with style 1, the value
      // that stands for GPT. Offset 0 means a PV on the whole disk.
      candidates.push_back({disk, index, offset ? 1u : 0u, offset, length ? length : disk->GetSize()});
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

  // The name must already be in the map; the result is its place in sorted order.
  u32 IndexOf(const std::string& image) const {
    return static_cast<u32>(std::distance(disks.begin(), disks.find(image)));
  }

  // The library's VG, PVs, LVs and segments against lvm2's reports.
  void CompareWithReports() {
    // Besides comparing, this fills pvUuidOfDevice, which its own segment loop and the later item
    // checks look up. It therefore has to run after Load and before CheckItemTree.
    const Row& v = vgs[0];
    EXPECT_EQ(vg->name, v.at("vg_name"));
    EXPECT_EQ(Dashed(vg->uuid), v.at("vg_uuid"));
    // The library counts in 512-byte sectors and the reports in bytes: an extent of 8192 sectors
    // is 4194304 bytes.
    EXPECT_EQ(u64{vg->extentSize} * 512, Num(v, "vg_extent_size"));
    EXPECT_EQ(vg->totalExtents, Num(v, "vg_extent_count"));
    EXPECT_EQ(vg->freeExtents, Num(v, "vg_free_count"));
    EXPECT_EQ(vg->pvCount, Num(v, "pv_count"));
    EXPECT_EQ(vg->seqno, Num(v, "vg_seqno"));
    // vg_attr is a string with one letter per position. In "wz-pn-" the letter at index 1 says
    // resizeable and the one at index 3 says partial.
    EXPECT_EQ((vg->status & kVgPartial) != 0, v.at("vg_attr")[3] == 'p');
    EXPECT_EQ((vg->status & kVgResizeable) != 0, v.at("vg_attr")[1] == 'z');
    u32 visible = 0;
    for (const CLvmLv* lv = vg->lvs; lv; lv = lv->next) visible += (lv->status & kLvVisible) != 0;
    EXPECT_EQ(visible, Num(v, "lv_count"));

    for (const Row& r : pvs) {
      if (r.at("vg_name") != vg->name) continue;
      // PVs are matched by UUID, because a missing PV has no device name to go by.
      const CLvmPv* pv = nullptr;
      for (const CLvmPv* p = vg->pvs; p; p = p->next)
        if (Dashed(p->uuid) == r.at("pv_uuid")) pv = p;
      ASSERT_TRUE(pv) << r.at("pv_uuid");
      EXPECT_EQ(pv->peStart * 512, Num(r, "pe_start"));
      EXPECT_EQ(pv->peCount, Num(r, "pv_pe_count"));
      EXPECT_EQ(pv->allocated, Num(r, "pv_pe_alloc_count"));
      EXPECT_EQ(pv->device == nullptr, r.at("pv_missing") == "missing");
      // Only PVs that are present get an entry, so a missing PV is never looked up here by device
      // name.
      if (pv->device) pvUuidOfDevice[r.at("pv_name")] = pv->uuid;
    }

    std::map<std::string, int> lvNames;
    // The report has one row per segment, so an LV with two segments appears twice. The map folds
    // these rows into distinct names, hidden LVs included, for the count at the end.
    for (const Row& r : segs) {
      const std::string name = Unbracket(r.at("lv_name"));
      lvNames[name]++;
      const CLvmLv* lv = vg->FindLv(name.c_str());
      ASSERT_TRUE(lv) << name;
      EXPECT_EQ(Dashed(lv->uuid), r.at("lv_uuid"));
      EXPECT_EQ(lv->size * 512, Num(r, "lv_size"));
      EXPECT_EQ((lv->status & kLvVisible) == 0, r.at("lv_name")[0] == '[') << name;
      // The segment is found by its first extent, so the order of the report's rows does not
      // matter.
      const CLvmSegment* seg = lv->segments;
      while (seg && seg->startExtent != Num(r, "seg_start_pe")) seg = seg->next;
      ASSERT_TRUE(seg) << name << " " << r.at("seg_start_pe");
      EXPECT_EQ(seg->extentCount, Num(r, "seg_size_pe"));
      const std::string type = r.at("segtype");
      // A linear segment is held as a striped one with a single area, so every type but mirror
      // must read as striped.
      EXPECT_EQ(seg->type, type == "mirror" ? kSegMirror : kSegStriped) << type;
      EXPECT_EQ(seg->areaCount, Num(r, "stripes"));
      if (type == "striped") {
        EXPECT_EQ(u64{seg->stripeSize} * 512, Num(r, "stripe_size"));
      }
      std::istringstream ranges(r.at("seg_pe_ranges"));
      u32 i = 0;
      for (std::string token; ranges >> token; ++i) {
        ASSERT_LT(i, seg->areaCount);
        // A token such as "/dev/loop0:5-9" splits into the place "/dev/loop0", the first extent 5
        // and the last extent 9. The search runs from the end, so a dash inside a device or LV
        // name does no harm.
        const auto colon = token.rfind(':'), dash = token.rfind('-');
        const std::string where = token.substr(0, colon);
        const u32 first = static_cast<u32>(std::stoul(token.substr(colon + 1, dash - colon - 1)));
        const u32 last = static_cast<u32>(std::stoul(token.substr(dash + 1)));
        const CLvmSegArea& area = seg->areas[i];
        // A path is a PV that is present and "[unknown]" is a missing one; both must be PE runs.
        // Other names are LVs that serve as areas.
        if (where[0] == '/' || where == "[unknown]") {
          ASSERT_EQ(area.kind, CLvmSegArea::kPv) << token;
          EXPECT_EQ(area.pe->startPe, first);
          // The report's last extent is inclusive: 5-9 is 5 extents.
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
      // The loop stops a report with too many areas; this catches one with too few.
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
  // Turns the segment rows into byte ranges. Only the report feeds this, not the library's
  // segments, so that the pattern's position does not depend on the code being tested. The extent
  // size is the one exception, and CompareWithReports checks it against the report.
  std::map<std::string, std::vector<ReportSegment>> ParseSegments() {
    const u64 extent = u64{vg->extentSize} * 512;
    std::map<std::string, std::vector<ReportSegment>> out;
    for (const Row& r : segs) {
      ReportSegment seg{Num(r, "seg_start_pe") * extent, Num(r, "seg_size_pe") * extent,
                        r.at("segtype") == "mirror", Num(r, "stripes"), Num(r, "stripe_size"), {}};
      std::istringstream ranges(r.at("seg_pe_ranges"));
      // The number is read up to the dash, so "/dev/loop0:5-9" gives first = 5. The last extent is
      // not needed, as the row already states the segment's size.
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
      // Each copy of a mirror gets the tag at the same offset, so a read finds it whichever copy
      // it is served from.
      if (seg.mirror) {
        for (const ReportArea& a : seg.areas) targets.push_back({&a, v});
      } else if (seg.stripes == 1) {
        targets.push_back({&seg.areas[0], v});
      } else {
        // Chunks go round the stripes in turn. With 2 stripes of 64 KiB chunks, v = 200 KiB lies 8
        // KiB into chunk 3: area 3 % 2 = 1, row 3 / 2 = 1, so the offset within the area is 64 + 8
        // = 72 KiB.
        targets.push_back({&seg.areas[(v / seg.chunk) % seg.stripes],
                           (v / seg.chunk / seg.stripes) * seg.chunk + v % seg.chunk});
      }
      for (const auto& [area, member] : targets) {
        // An area that is itself an LV is resolved by placing the tag at the matching byte of that
        // LV, until a PV is reached.
        if (area->where[0] != '/') {
          Place(layout, area->where, area->first * extent + member, tag);
          continue;
        }
        const auto& [image, pvOffset] = places.at(area->where);
        // The position adds up the PV's start in the image, the start of its extents, the run's
        // first extent and the offset in the run. With a PV at 0, extents from 1 MiB, first extent
        // 2 and 4 MiB extents, member 512 lands at 9 MiB + 512.
        const u64 pos = pvOffset + peStartOfDevice.at(area->where) + area->first * extent + member;
        TORV::StoreLe64(disks.at(image)->Bytes().data() + pos, tag);
      }
      return;
    }
    FAIL() << "no segment of " << lvName << " holds " << at;
  }

  // Writes a pattern into every visible LV that sits on present PVs: each
  // 512-byte block holds (the LV's number << 48) + its LV byte offset.
  void PlacePatterns(const std::set<std::string>& unreadable) {
    // Leaves behind the layout, the extent starts and the LV numbers that ReadBack and
    // CheckRunOnDevice need, so it comes before them.
    layout = ParseSegments();
    for (const Row& p : pvs) peStartOfDevice[p.at("pv_name")] = Num(p, "pe_start");
    u64 index = 0;
    for (CLvmLv* lv = vg->lvs; lv; lv = lv->next) {
      if (!(lv->status & kLvVisible)) continue;
      // Numbers start at 1, so a block of zeros never matches, not even at offset 0. The low 48
      // bits hold the offset: LV 2 at byte 1024 gets 0x0002000000000400. The number advances for
      // an unreadable LV as well.
      numberOf[lv->name] = ++index;
      if (!unreadable.count(lv->name))
        for (u64 at = 0; at < lv->size * 512; at += 512) Place(layout, lv->name, at, (index << 48) + at);
    }
  }

  // Reads an LV's pattern back: whole in 1 MiB reads, then pieces that
  // straddle chunk and segment edges, then past its end. An LV on a missing
  // PV fails with 0x8004041E.
  void ReadBack(api::IDeviceRWBlock* v, const std::string& name, bool unreadable) {
    std::vector<std::uint8_t> buf(1 << 20);
    u64 offset = 0;
    // One block is enough here: the read must report the missing device instead of handing out
    // data.
    if (unreadable) {
      EXPECT_EQ(v->Read(&offset, buf.data(), 512, 0), 0x8004041Eu) << name;
      return;
    }
    const u64 index = numberOf.at(name);
    // The offset goes in by pointer, and both the comparison and the loop step rely on Read
    // leaving it unchanged. The last read is cut to what remains of the LV.
    for (offset = 0; offset < v->GetSize(); offset += buf.size()) {
      const u32 len = static_cast<u32>(std::min<u64>(buf.size(), v->GetSize() - offset));
      ASSERT_EQ(v->Read(&offset, buf.data(), len, 0), 0u) << name << " " << offset;
      for (u32 i = 0; i < len; i += 512)
        ASSERT_EQ(TORV::LoadLe64(buf.data() + i), (index << 48) + offset + i) << name << " " << offset + i;
    }
    // Starts at 1536 so that reads do not line up with chunks. The first one covers bytes 1536 to
    // 103936 and so crosses the edge of a 64 KiB chunk at 65536.
    for (u64 odd = 3 * 512; odd + 100 * 1024 < v->GetSize(); odd += 700 * 1024) {
      ASSERT_EQ(v->Read(&odd, buf.data(), 100 * 1024, 0), 0u);
      for (u32 i = 0; i < 100 * 1024; i += 512)
        ASSERT_EQ(TORV::LoadLe64(buf.data() + i), (index << 48) + odd + i) << name << " " << odd + i;
    }
    // A read that begins exactly at the size is already out of range and must fail.
    offset = v->GetSize();
    EXPECT_EQ(v->Read(&offset, buf.data(), 512, 0), 0xA000100Cu);
  }

  // Reads every visible LV back through the LVM2 reader.
  void CheckPatterns(const std::set<std::string>& unreadable = {}) {
    PlacePatterns(unreadable);
    for (CLvmLv* lv = vg->lvs; lv; lv = lv->next) {
      if (!(lv->status & kLvVisible)) continue;
      // Opened from the library's LV directly, without an item tree. The volume has to be released
      // before TearDown counts live allocations.
      CLvmVolumeRW* v = nullptr;
      ASSERT_EQ(OpenLvmVolume(nullptr, lv, &v, true), 0u);
      ReadBack(v, lv->name, unreadable.count(lv->name) != 0);
      v->Release();
    }
  }

  std::vector<Row> SegmentRows(const std::string& lvName) const {
    std::vector<Row> rows;
    for (const Row& r : segs)
      if (Unbracket(r.at("lv_name")) == lvName) rows.push_back(r);
    // The item check pairs the rows with the segment items by position, so they are put in extent
    // order. The comparison is numeric, since as text "10" would come before "9".
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return Num(a, "seg_start_pe") < Num(b, "seg_start_pe"); });
    return rows;
  }

  // An LV item and its subtree against lvm2's segment rows of that LV.
  void CheckLvItem(IFDiskItem* item, const std::string& name) {
    SCOPED_TRACE(name);
    const ItemRecord r = InfoOfItem(item);
    ASSERT_EQ(r.info.type, u32{FDISK_ITEM_LVM_LV});
    EXPECT_EQ(r.Text(52), name);
    const auto rows = SegmentRows(name);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(r.Text(12), rows[0].at("lv_uuid"));
    EXPECT_EQ(r.U64(0), Num(rows[0], "lv_size"));
    const auto segItems = ChildItems(item);
    ASSERT_EQ(segItems.size(), rows.size());
    for (std::size_t s = 0; s < rows.size(); ++s) {
      const Row& row = rows[s];
      const ItemRecord seg = InfoOfItem(segItems[s]);
      ASSERT_EQ(seg.info.type, u32{FDISK_ITEM_LVM_LE});
      EXPECT_EQ(seg.U32(0), row.at("segtype") == "mirror" ? kSegMirror : kSegStriped);
      EXPECT_EQ(seg.U32(4), Num(row, "seg_start_pe"));
      EXPECT_EQ(seg.U32(8), Num(row, "seg_size_pe"));
      // The stripe size is compared only where there is more than one stripe to switch between.
      if (Num(row, "stripes") > 1) {
        EXPECT_EQ(u64{seg.U32(12)} * 512, Num(row, "stripe_size"));
      }
      // One child per area on a present PV or LV, in the report's order.
      const auto areas = ChildItems(segItems[s]);
      std::size_t next = 0;
      std::istringstream ranges(row.at("seg_pe_ranges"));
      for (std::string token; ranges >> token;) {
        const auto colon = token.rfind(':'), dash = token.rfind('-');
        const std::string where = token.substr(0, colon);
        const u32 first = static_cast<u32>(std::stoul(token.substr(colon + 1, dash - colon - 1)));
        const u32 last = static_cast<u32>(std::stoul(token.substr(dash + 1)));
        if (where == "[unknown]") continue;  // a missing PV has no item
        ASSERT_LT(next, areas.size()) << token;
        // The child index moves only for areas that have an item, so it falls behind the report's
        // position once a missing PV is skipped.
        IFDiskItem* area = areas[next++];
        if (where[0] != '/') {
          CheckLvItem(area, where);
          continue;
        }
        const ItemRecord run = InfoOfItem(area);
        ASSERT_EQ(run.info.type, u32{FDISK_ITEM_LVM_PE}) << token;
        EXPECT_EQ(run.U32(20), first) << token;
        EXPECT_EQ(run.U32(24), last - first + 1) << token;
        CheckRunOnDevice(area, where);
      }
      // No child may be left over that the report does not mention.
      EXPECT_EQ(next, areas.size());
    }
  }

  // A PE run item with its PV disk item, on the image that lvm2's device maps to.
  void CheckRunOnDevice(IFDiskItem* runItem, const std::string& device) {
    // Serves both the runs under a segment and the free runs directly under the group.
    const auto& [image, pvOffset] = places.at(device);
    const ItemRecord run = InfoOfItem(runItem);
    EXPECT_EQ(run.Text(28), Dashed(pvUuidOfDevice.at(device)));
    EXPECT_EQ(run.U32(16), IndexOf(image));
    // The run's start is a sector number on the whole disk. With a PV at 1 MiB and extents 1 MiB
    // further on, the base is 4096; first extent 3 at 8192 sectors each gives 4096 + 24576 =
    // 28672.
    EXPECT_EQ(run.U64(0), (pvOffset + peStartOfDevice.at(device)) / 512 + u64{run.U32(20)} * vg->extentSize);
    const auto diskItems = ChildItems(runItem);
    ASSERT_EQ(diskItems.size(), 1u);
    const ItemRecord disk = InfoOfItem(diskItems[0]);
    EXPECT_EQ(disk.info.type, u32{FDISK_ITEM_LVM_DISK});
    EXPECT_EQ(disk.U64(160), pvOffset / 512);
    EXPECT_EQ(disk.U32(176), IndexOf(image));
    EXPECT_EQ(disk.U32(180), pvOffset ? 1u : 0u);
    EXPECT_EQ(disk.Text(184), run.Text(28));
    // The item must hand out the very disk object given to the manager, not a wrapper around it.
    EXPECT_EQ(diskItems[0]->GetDiskRWBlock(), disks.at(image).get());
  }

  // The tree CreateFDisk builds over the fixture's images: the VG's group
  // with its visible LVs (each read back through the item's block device)
  // and its free PE runs; the extents helper lists each PV's metadata area.
  void CheckItemTree(const std::set<std::string>& unreadable = {}) {
    std::vector<api::IDeviceRWBlock*> devices;
    // Walking the map gives the devices in the order of IndexOf, so the manager's disk indexes
    // agree with the ones expected here.
    for (auto& [image, disk] : disks) devices.push_back(disk.get());
    IFDiskManager* manager = nullptr;
    ASSERT_EQ(CreateFDisk(devices.data(), static_cast<u32>(devices.size()), &memory, nullptr, &manager), 0u);
    // Holds the manager from here on, so that a failed assertion that leaves early still releases
    // it before the allocation count in TearDown.
    std::unique_ptr<IFDiskManager, void (*)(IFDiskManager*)> owner(manager, [](IFDiskManager* m) { m->Release(); });
    std::vector<IFDiskItem*> groups;
    for (IFDiskItem* c : ChildItems(manager->GetRoot()))
      if (InfoOfItem(c).info.type == FDISK_ITEM_LVM_GROUP) groups.push_back(c);
    ASSERT_EQ(groups.size(), 1u);
    const Row& v = vgs[0];
    const ItemRecord g = InfoOfItem(groups[0]);
    EXPECT_EQ(g.Text(4), v.at("vg_name"));
    EXPECT_EQ(g.Text(36), v.at("vg_uuid"));
    EXPECT_EQ((g.U32(0) & kVgPartial) != 0, v.at("vg_attr")[3] == 'p');

    std::set<std::string> visible, shown;
    for (const Row& r : segs)
      if (r.at("lv_name")[0] != '[') visible.insert(r.at("lv_name"));
    u64 freeShown = 0;
    // The group's children are free runs and visible LVs mixed, told apart by type. Anything else
    // fails the assertion below.
    for (IFDiskItem* c : ChildItems(groups[0])) {
      const ItemRecord r = InfoOfItem(c);
      if (r.info.type == FDISK_ITEM_LVM_PE) {
        freeShown += r.U32(24);
        std::string device;
        for (const auto& [dev, uuid] : pvUuidOfDevice)
          if (Dashed(uuid) == r.Text(28)) device = dev;
        ASSERT_FALSE(device.empty()) << r.Text(28);
        CheckRunOnDevice(c, device);
        continue;
      }
      ASSERT_EQ(r.info.type, u32{FDISK_ITEM_LVM_LV});
      const std::string name = r.Text(52);
      // An insert that finds the name already there means the LV is shown twice.
      EXPECT_TRUE(shown.insert(name).second) << name;
      CheckLvItem(c, name);
      api::IDeviceRWBlock* dev = nullptr;
      ASSERT_EQ(c->OpenRWBlock(&dev, true), 0u) << name;
      EXPECT_EQ(dev->GetSize(), r.U64(0));
      ReadBack(dev, name, unreadable.count(name) != 0);
      dev->Release();
    }
    EXPECT_EQ(shown, visible);
    // The VG's own free count cannot be used, since it may include extents on a missing PV, which
    // has no run items. A present PV with 15 extents, 10 of them allocated, adds 5.
    u64 freeOnPresentPvs = 0;
    for (const Row& r : pvs)
      if (r.at("vg_name") == vg->name && r.at("pv_missing") != "missing")
        freeOnPresentPvs += Num(r, "pv_pe_count") - Num(r, "pv_pe_alloc_count");
    EXPECT_EQ(freeShown, freeOnPresentPvs);

    for (const CLvmDevice* d = set->devices; d; d = d->next) {
      // Room for an 8-byte head and 32 entries of 16 bytes, 520 bytes in all. The count stands at
      // byte 0, and entry i has its offset at 8 + 16 * i and its length 8 bytes later, so entry 1
      // is read at 24 and 32.
      std::vector<std::uint8_t> record(8 + 16 * 32);
      ASSERT_EQ(manager->GetFDiskExtentsHlp(d->diskIndex, record.data(), static_cast<u32>(record.size())), 0u);
      bool found = false;
      // The metadata area has to appear as an entry of its own, with its exact start and size; one
      // merged into a larger range would not be found.
      for (u32 i = 0; i < TORV::LoadLe32(record.data()); ++i)
        found = found || (TORV::LoadLe64(record.data() + 8 + 16 * i) == d->pvOffset + d->mdaOffset &&
                          TORV::LoadLe64(record.data() + 16 + 16 * i) == d->mdaSize);
      EXPECT_TRUE(found) << "metadata area of disk " << d->diskIndex;
    }
  }

  static int s_status;
  testhost::HeapMemory memory;
  std::map<std::string, std::unique_ptr<fdisktest::MemDisk>> disks;
  std::map<std::string, std::pair<std::string, u64>> places;  // loop device -> image, PV offset
  std::map<std::string, std::string> pvUuidOfDevice;
  std::map<std::string, u64> peStartOfDevice;
  std::map<std::string, u64> lengths;                  // loop device -> PV length (0: whole image)
  std::map<std::string, u64> numberOf;                 // LV -> pattern number
  std::map<std::string, std::vector<ReportSegment>> layout;
  std::string dir;
  std::vector<Row> vgs, pvs, segs;
  CLvmSet* set = nullptr;
  CLvmVg* vg = nullptr;
};
int LvmRealFixture::s_status = 0;

// The data area is the 64 MiB image less the 1 MiB in front of the first extent, so 63 MiB.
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
  // Counted from the start of the disk, not of the partition: 1 MiB to the partition and 1 MiB
  // more to the first extent.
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
  // The mirrored LV has at least two segments, the second one starting at extent 2, so the read
  // back crosses from one into the other.
  EXPECT_EQ(m->segments->next->startExtent, 2u);
  CheckPatterns();
}

TEST_F(LvmRealFixture, MetadataTextWrapsAroundTheArea) {
  Load("wrap");
  // lvm2 left the current text running past the area's end.
  const auto& bytes = disks.at("a.img")->Bytes();
  const u8* h = bytes.data() + set->devices->mdaOffset;
  // The metadata area's header holds the area's size at byte 32, then the current text's offset at
  // 40 and its length at 48, both offsets being relative to the area.
  const u64 areaSize = TORV::LoadLe64(h + 32), offset = TORV::LoadLe64(h + 40), size = TORV::LoadLe64(h + 48);
  // Makes sure the fixture really wraps. For example, an area of 2048 bytes with 900 bytes of text
  // at 1536 would end at 2436, leaving 388 bytes to be read from the front part.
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
  // The missing PV must be named in the log by its UUID, which lvm2 gives in a report of its own.
  EXPECT_TRUE(Logged("Can't find device for " + missing[0].at("pv_uuid")));
  CheckPatterns({"onB"});
}

// The item tree the partition manager builds over each fixture's images.
class LvmRealTree : public LvmRealFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(LvmRealTree, ItemsMatchReportsAndLvsReadBack) {
  Load(GetParam());
  CompareWithReports();
  // The VG with a missing PV scans without harm; its LV on that PV cannot be read.
  std::set<std::string> unreadable;
  if (std::string(GetParam()) == "partial") unreadable.insert("onB");
  // The order matters: the comparison has filled the UUIDs, and this adds the extent starts and
  // patterns. The manager then scans the images anew, apart from the set that Load found.
  PlacePatterns(unreadable);
  CheckItemTree(unreadable);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LvmRealTree, ::testing::Values("basic", "gpt", "mirror", "wrap", "partial"));

}  // namespace
