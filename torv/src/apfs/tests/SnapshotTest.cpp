// Snapshots of a volume the guest's APFS driver wrote (images.d/snapshots.desc): each served as
// the root and compared with what that driver reads of it (expected/snapshots.VIEW.truth), the
// snapshots folder, inode numbers across views, and snapshots damaged one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ApfsFixture.h"
#include "TreeListing.h"
#include "apfs/ApfsSnapshots.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Endian.h"
#include "unixfs/Encoding.h"
#include "unixfs/FileInfo.h"
#include "unixfs/Status.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

const char* const kSnapshotNames[] = {"before-edits", "com.apple.TimeMachine.2024-05-01-103000.backup",
                                      "com.apple.TimeMachine.2024-05-02-103000.backup"};

// The guest's reading: "d ./PATH", "l TARGET ./PATH", "f SIZE SHA256 ./PATH", sorted.
std::vector<std::string> Truth(const std::string& view) {
  std::ifstream in(std::string(APFS_EXPECTED_DIR) + "/snapshots." + view + ".truth");
  EXPECT_TRUE(in.good()) << view;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The engine's listing in the same form.
std::vector<std::string> AsTruth(const std::vector<std::string>& listing) {
  std::vector<std::string> lines;
  for (const std::string& line : listing) {
    std::istringstream in(line);
    std::string type, mode, links, size, mtime, content, path;
    in >> type >> mode >> links >> size >> mtime >> content >> path;
    if (path == ".") continue;
    if (type == "d") lines.push_back("d ./" + path);
    else if (type == "l") lines.push_back("l " + content.substr(2) + " ./" + path);
    else lines.push_back(type + " " + size + " " + content + " ./" + path);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// flags kEnumNamesOnly: names and types alone, as a mount lists a folder.
std::vector<std::string> Names(CDir* dir, u32 flags = 0) {
  std::vector<std::string> names;
  CEntryNumerator* e = nullptr;
  if (dir->StartFind(&e, flags) != kOk) return names;
  FileInfo info{};
  while (dir->FindNext(e, &info) == kOk) names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
  e->Release();
  std::sort(names.begin(), names.end());
  return names;
}

u64 IdOf(CDir* root, const std::string& path) {
  FileInfo info{};
  const Status s = static_cast<CUnixDir*>(root)->ResolvePath(path.data(), static_cast<u32>(path.size()), false, &info);
  EXPECT_EQ(s, kOk) << path;
  return s == kOk ? info.id : 0;
}

}  // namespace

TEST(ApfsSnapshot, TheLiveTreeAndEverySnapshotReadAsTheWritersDriverReadsThem) {
  const std::string image = FixtureImage("snapshots");
  const std::string before = Sha256(image);
  std::vector<std::pair<const char*, std::string>> views = {{nullptr, "live"}};
  for (const char* name : kSnapshotNames) views.emplace_back(name, name);
  std::vector<std::vector<std::string>> listings;
  for (const auto& [selector, view] : views) {
    SCOPED_TRACE(view);
    Mount m(image);
    m.snapshot = selector;
    ASSERT_EQ(m.Open(), kOk);
    const std::vector<std::string> listing = apfsls::ListTree(m.fs);
    EXPECT_EQ(AsTruth(listing), Truth(view));
    listings.push_back(AsTruth(listing));
  }
  // Each step left a trace: every view differs from the next.
  for (std::size_t i = 1; i < listings.size(); ++i) EXPECT_NE(listings[i - 1], listings[i]) << i;
  EXPECT_EQ(Sha256(image), before);
}

TEST(ApfsSnapshot, ListedInOrderAndChosenByNameOrTransaction) {
  Mount m(FixtureImage("snapshots"));
  ASSERT_EQ(m.Open(), kOk);
  CApfsVolume* volume = m.fs->ServedVolume();
  ASSERT_EQ(volume->ReadSnapshots(), kOk);
  ASSERT_EQ(volume->SnapshotCount(), 3u);
  EXPECT_EQ(volume->Super().snapshotCount, 3u);
  const SnapshotEntry* s = volume->Snapshots();
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(s[i].name, kSnapshotNames[i]);
    EXPECT_EQ(s[i].state, VolumeState::kReadable) << s[i].reason;
    EXPECT_TRUE(s[i].byName);
    EXPECT_GT(s[i].createTime, 0u);
    if (i) {
      EXPECT_GT(s[i].xid, s[i - 1].xid);
    }
    EXPECT_LE(s[i].xid, volume->Super().header.xid);
  }
  const std::string byXid = "xid:" + std::to_string(s[1].xid);
  struct Case {
    std::string selector;
    int index;
  } cases[] = {{kSnapshotNames[0], 0}, {byXid, 1}, {"xid:0x" + [&] {
                                                       char hex[32];
                                                       std::snprintf(hex, sizeof hex, "%llx",
                                                                     static_cast<unsigned long long>(s[2].xid));
                                                       return std::string(hex);
                                                     }(),
                                                     2},
               {"BEFORE-EDITS", -1}, {"xid:", -1}, {"xid:1x", -1}, {"", -1}, {"xid:99999999", -1}};
  for (const Case& c : cases) EXPECT_EQ(ResolveSnapshot(s, 3, c.selector.c_str()), c.index) << c.selector;

  // A snapshot served as the root counts the objects its superblock copy counts.
  {
    Mount snap(FixtureImage("snapshots"));
    snap.snapshot = kSnapshotNames[0];
    ASSERT_EQ(snap.Open(), kOk);
    CApfsVolume* view = nullptr;
    ASSERT_EQ(snap.fs->ServedVolume()->OpenSnapshot(0, &view), kOk);
    const u64 counted = view->Super().fileCount + view->Super().directoryCount;
    EXPECT_EQ(snap.Container()->GetTotalObjects(), counted);
    EXPECT_LT(counted, volume->Super().fileCount + volume->Super().directoryCount);
    EXPECT_EQ(m.Container()->GetTotalObjects(), volume->Super().fileCount + volume->Super().directoryCount);
  }
  // An unknown snapshot fails the mount; the same volume serves its live tree.
  Mount unknown(FixtureImage("snapshots"));
  unknown.snapshot = "nothing";
  EXPECT_EQ(unknown.Open(), kErrNotFound);
  EXPECT_TRUE(unknown.host.log.Contains("has no snapshot 'nothing'"));

  char line[640];
  FormatSnapshotLine(s[0], line, sizeof line);
  EXPECT_EQ(std::string(line).rfind("before-edits\txid " + std::to_string(s[0].xid) + "\t2025-01-01 ", 0), 0u) << line;
  EXPECT_TRUE(std::string(line).ends_with("\treadable")) << line;
}

TEST(ApfsSnapshot, TheSnapshotsFolderIsReachedButNotListed) {
  Mount m(FixtureImage("snapshots"));
  ASSERT_EQ(m.Open(), kOk);
  CDir* root = m.fs->GetRoot();
  const std::vector<std::string> top = Names(root);
  EXPECT_EQ(std::count(top.begin(), top.end(), kSnapshotsFolderName), 0);
  EXPECT_NE(std::count(top.begin(), top.end(), "z.txt"), 0);

  CFSObject* folder = nullptr;
  ASSERT_EQ(root->OpenDir(kEncodingUtf8, ".snapshots", 10, &folder, nullptr), kOk);
  const u32 slot = m.fs->ServedVolume()->Slot();
  EXPECT_EQ(folder->GetId(), ViewPrefix(slot, kSnapshotsFolderView) | 2);
  std::vector<std::string> expected(std::begin(kSnapshotNames), std::end(kSnapshotNames));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(static_cast<CDir*>(folder)), expected);
  FileInfo info{};
  ASSERT_EQ(folder->GetObjectInfo(&info), kOk);
  EXPECT_EQ(info.mode & kModeTypeMask, kModeDirectory);
  EXPECT_EQ(info.mode & 0222, 0);
  root->CloseChild(folder);

  // Inode numbers: the same object in two views differs only in the view bits; a file
  // unchanged since a snapshot reads the same in both.
  const u64 live = IdOf(root, "docs/report.bin");
  const u64 first = IdOf(root, ".snapshots/before-edits/docs/report.bin");
  const u64 second = IdOf(root, ".snapshots/com.apple.TimeMachine.2024-05-01-103000.backup/docs/report.bin");
  EXPECT_EQ(ViewOf(live), kLiveView);
  EXPECT_EQ(ViewOf(first), 1);
  EXPECT_EQ(ViewOf(second), 2);
  EXPECT_EQ(live & ((1ULL << kViewShift) - 1), first & ((1ULL << kViewShift) - 1));
  EXPECT_EQ(live >> 56, first >> 56);
  EXPECT_NE(live, first);
  EXPECT_NE(first, second);
  // What only a snapshot holds is reached through it alone.
  EXPECT_NE(IdOf(root, ".snapshots/before-edits/photos/p1.txt"), 0u);
  FileInfo gone{};
  EXPECT_NE(static_cast<CUnixDir*>(root)->ResolvePath("photos/p1.txt", 13, false, &gone), kOk);
  EXPECT_NE(static_cast<CUnixDir*>(root)->ResolvePath(".snapshots/nothing", 18, false, &gone), kOk);
  // A snapshot served as the root has no snapshots folder of its own.
  Mount snap(FixtureImage("snapshots"));
  snap.snapshot = kSnapshotNames[0];
  ASSERT_EQ(snap.Open(), kOk);
  EXPECT_EQ(ViewOf(snap.fs->GetRoot()->GetId()), 1);
  EXPECT_NE(static_cast<CUnixDir*>(snap.fs->GetRoot())->ResolvePath(".snapshots", 10, false, &gone), kOk);
}

// Images make-generated damages one snapshot in: that snapshot is refused (or keeps no
// folder) with its reason; the live tree and the other snapshots are served as before.
// Browsing checks a snapshot's superblock copy only when the snapshot is opened: a damaged
// copy leaves its name in the folder's listing of names, and opening it answers the copy's
// status with one log line. Damage the tree's records show keeps the snapshot out of the
// folder from the start.
TEST(ApfsSnapshot, ADamagedSnapshotIsRefusedAlone) {
  struct Case {
    const char* image;
    u32 index;               // the snapshot damaged
    VolumeState state;       // what it becomes
    bool byName;             // its name could name a folder
    bool listed;             // the folder shows it (and opening it then fails when damaged)
    const char* reason;      // part of its reason
    u32 count = 3;           // snapshots listed
  } cases[] = {
      {"gen-snap-bad-copy", 1, VolumeState::kDamaged, true, true, "superblock checksum does not match"},
      {"gen-snap-newer-xid", 2, VolumeState::kDamaged, true, false, "newer than the volume's"},
      {"gen-snap-same-name", 2, VolumeState::kReadable, false, false, "has the same name: served by xid:"},
      {"gen-snap-slash-name", 0, VolumeState::kReadable, false, false, "its name cannot name a folder"},
      {"gen-snap-copy-outside", 0, VolumeState::kDamaged, true, false, "outside the container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = FixtureImage(c.image);
    // Browsed first: the folder, then each snapshot in it opened.
    {
      Mount browsed(image);
      ASSERT_EQ(browsed.Open(), kOk);
      CApfsVolume* volume = browsed.fs->ServedVolume();
      CFSObject* dir = nullptr;
      ASSERT_EQ(browsed.fs->GetRoot()->OpenDir(kEncodingUtf8, ".snapshots", 10, &dir, nullptr), kOk);
      auto* folder = static_cast<CDir*>(dir);
      ASSERT_EQ(volume->SnapshotCount(), c.count);
      const SnapshotEntry& bad = volume->Snapshots()[c.index];
      std::vector<std::string> expected;
      for (u32 i = 0; i < c.count; ++i)
        if (i != c.index) expected.push_back(kSnapshotNames[i]);
      if (c.listed) expected.push_back(bad.name);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Names(folder, kEnumNamesOnly), expected);
      // Listing read no superblock copy.
      for (u32 i = 0; i < c.count; ++i) EXPECT_FALSE(volume->Snapshots()[i].copyChecked) << i;
      const int linesBefore = browsed.host.log.Count(c.reason);
      for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        CFSObject* snapshot = nullptr;
        const Status opened =
            folder->OpenDir(kEncodingUtf8, name.c_str(), static_cast<u32>(name.size()), &snapshot, nullptr);
        if (c.listed && name == bad.name) {
          EXPECT_NE(opened, kOk);
          EXPECT_EQ(opened, bad.status);
          EXPECT_EQ(bad.state, c.state);
          EXPECT_NE(std::string(bad.reason).find(c.reason), std::string::npos) << bad.reason;
        } else {
          ASSERT_EQ(opened, kOk);
          folder->CloseChild(snapshot);
        }
      }
      // The damaged copy's reason was logged once, when it was found; the name stays listed.
      if (c.listed) {
        EXPECT_EQ(browsed.host.log.Count(c.reason), linesBefore + 1);
      }
      EXPECT_EQ(Names(folder, kEnumNamesOnly), expected);
      browsed.fs->GetRoot()->CloseChild(dir);
    }
    // Every snapshot's full account, copies included, for the tools.
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* volume = m.fs->ServedVolume();
    EXPECT_EQ(volume->ReadSnapshots(), kOk);
    ASSERT_EQ(volume->SnapshotCount(), c.count);
    const SnapshotEntry& bad = volume->Snapshots()[c.index];
    EXPECT_EQ(bad.state, c.state);
    EXPECT_EQ(bad.byName, c.byName);
    EXPECT_NE(std::string(bad.reason).find(c.reason), std::string::npos) << bad.reason;
    for (u32 i = 0; i < c.count; ++i) {
      if (i != c.index) {
        EXPECT_EQ(volume->Snapshots()[i].state, VolumeState::kReadable) << i;
      }
    }
    // The live tree lists whole, as does every other snapshot.
    EXPECT_EQ(AsTruth(apfsls::ListTree(m.fs)), Truth("live"));
    for (u32 i = 0; i < volume->SnapshotCount(); ++i) {
      if (i == c.index) continue;
      SCOPED_TRACE(i);
      Mount other(image);
      const std::string selector = "xid:" + std::to_string(volume->Snapshots()[i].xid);
      other.snapshot = selector.c_str();
      ASSERT_EQ(other.Open(), kOk);
      EXPECT_EQ(AsTruth(apfsls::ListTree(other.fs)), Truth(kSnapshotNames[i]));
    }
    // The damaged one: refused with its status when asked for by transaction, or served when only its name is unusable.
    Mount asked(image);
    const std::string selector = "xid:" + std::to_string(bad.xid);
    asked.snapshot = selector.c_str();
    if (c.state == VolumeState::kReadable) {
      ASSERT_EQ(asked.Open(), kOk);
      EXPECT_EQ(AsTruth(apfsls::ListTree(asked.fs)), Truth(kSnapshotNames[c.index]));
    } else {
      EXPECT_EQ(asked.Open(), bad.status);
    }
  }
}

TEST(ApfsSnapshot, ALoopInTheSnapshotTreeLeavesTheLiveTreeServed) {
  Mount m(FixtureImage("gen-snap-tree-loop"));
  ASSERT_EQ(m.Open(), kOk);
  CApfsVolume* volume = m.fs->ServedVolume();
  EXPECT_EQ(volume->ReadSnapshots(), kErrCorrupt);
  EXPECT_EQ(volume->SnapshotCount(), 0u);
  EXPECT_EQ(AsTruth(apfsls::ListTree(m.fs)), Truth("live"));
  FileInfo info{};
  EXPECT_NE(static_cast<CUnixDir*>(m.fs->GetRoot())->ResolvePath(".snapshots", 10, false, &info), kOk);
}

// The snapshots volume sealed with every snapshot (make-generated): each view's superblock copy
// names its own sealed tree, integrity object and file-extent tree, and each view is read and
// checked through those alone.
TEST(ApfsSnapshot, ASealedVolumeServesEachSnapshotThroughItsOwnSeal) {
  const std::string image = FixtureImage("gen-snapshots-sealed");
  u64 liveExtents = 0, oldestRoot = 0;
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* volume = m.fs->ServedVolume();
    ASSERT_TRUE(volume->IsSealed());
    ASSERT_EQ(volume->ReadSnapshots(), kOk);
    ASSERT_EQ(volume->SnapshotCount(), 3u);
    liveExtents = volume->Super().fextTreeOid;
    std::vector<u64> integrity = {volume->Super().integrityMetaOid}, extents = {liveExtents};
    for (u32 i = 0; i < 3; ++i) {
      SCOPED_TRACE(kSnapshotNames[i]);
      EXPECT_EQ(volume->Snapshots()[i].state, VolumeState::kReadable) << volume->Snapshots()[i].reason;
      CApfsVolume* view = nullptr;
      ASSERT_EQ(volume->OpenSnapshot(i, &view), kOk);
      EXPECT_TRUE(view->IsSealed());
      ASSERT_NE(view->ExtentTree(), nullptr);
      integrity.push_back(view->Super().integrityMetaOid);
      extents.push_back(view->Super().fextTreeOid);
      if (i == 0) {
        OmapValue where{};
        ASSERT_EQ(volume->ObjectMap()->LookupObject(view->Super().rootTreeOid, &where, volume->Snapshots()[0].xid), kOk);
        oldestRoot = where.address;
      }
    }
    std::sort(integrity.begin(), integrity.end());
    std::sort(extents.begin(), extents.end());
    EXPECT_EQ(std::unique(integrity.begin(), integrity.end()), integrity.end());
    EXPECT_EQ(std::unique(extents.begin(), extents.end()), extents.end());
  }
  // Each view reads as the writer's driver read it before the volume was sealed.
  std::vector<std::pair<const char*, std::string>> views = {{nullptr, "live"}};
  for (const char* name : kSnapshotNames) views.emplace_back(name, name);
  for (const auto& [selector, view] : views) {
    SCOPED_TRACE(view);
    Mount m(image);
    m.snapshot = selector;
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(AsTruth(apfsls::ListTree(m.fs)), Truth(view));
  }
  // The live file-extent tree's extents moved past the end of the container: the live files
  // no longer read, and every snapshot still reads through its own extent tree.
  const u64 leaf = liveExtents * kBlock;
  testhost::FileBlockDevice probe(image);
  ASSERT_NE(ReadLe32(probe, leaf + 32) & 0x2, 0u) << "the live file-extent tree is one leaf";
  const u32 count = ReadLe32(probe, leaf + 36);
  const u32 toc = ReadLe32(probe, leaf + 40) & 0xFFFF;
  ASSERT_GT(count, 0u);
  for (const auto& [selector, view] : views) {
    SCOPED_TRACE(view);
    Mount m(image);
    for (u32 i = 0; i < count; ++i) {
      const u32 valueOffset = ReadLe32(m.device, leaf + 56 + toc + 4 * i) >> 16;
      m.device.PatchLe64(leaf + kBlock - 40 - valueOffset + 8, 1ULL << 40);
    }
    FixChecksum(m.device, liveExtents);
    m.snapshot = selector;
    ASSERT_EQ(m.Open(), kOk);
    const std::vector<std::string> listing = AsTruth(apfsls::ListTree(m.fs));
    if (selector) {
      EXPECT_EQ(listing, Truth(view));
    } else {
      EXPECT_EQ(std::count_if(listing.begin(), listing.end(),
                              [](const std::string& line) { return line.find(" read-error:") != std::string::npos; }),
                6);
    }
  }
  // The root of the oldest snapshot's tree no longer matches that snapshot's integrity object:
  // that snapshot is refused as damaged, with its reason, already in the full account of the
  // snapshots (as a live seal is checked when the volume is listed); the live tree and the
  // others are served, and the damaged one keeps its name in the folder, answering its status.
  Mount m(image);
  m.device.Patch(oldestRoot * kBlock + kBlock / 2, {0x5A});
  ASSERT_EQ(m.Open(), kOk);
  CApfsVolume* volume = m.fs->ServedVolume();
  ASSERT_EQ(volume->ReadSnapshots(), kOk);
  EXPECT_EQ(volume->Snapshots()[0].state, VolumeState::kDamaged);
  EXPECT_STREQ(volume->Snapshots()[0].reason, "its seal does not match the root of its file-system tree");
  for (u32 i = 1; i < volume->SnapshotCount(); ++i)
    EXPECT_EQ(volume->Snapshots()[i].state, VolumeState::kReadable) << volume->Snapshots()[i].reason;
  CApfsVolume* view = nullptr;
  EXPECT_EQ(volume->OpenSnapshot(0, &view), kErrCorrupt);
  EXPECT_EQ(AsTruth(apfsls::ListTree(m.fs)), Truth("live"));
  CFSObject* dir = nullptr;
  ASSERT_EQ(m.fs->GetRoot()->OpenDir(kEncodingUtf8, ".snapshots", 10, &dir, nullptr), kOk);
  EXPECT_EQ(Names(static_cast<CDir*>(dir), kEnumNamesOnly),
            std::vector<std::string>(std::begin(kSnapshotNames), std::end(kSnapshotNames)));
  m.fs->GetRoot()->CloseChild(dir);
  const std::string inDamaged = std::string(".snapshots/") + kSnapshotNames[0] + "/docs";
  FileInfo info{};
  EXPECT_EQ(static_cast<CUnixDir*>(m.fs->GetRoot())
                ->ResolvePath(inDamaged.data(), static_cast<u32>(inDamaged.size()), false, &info),
            kErrCorrupt);
  EXPECT_NE(IdOf(m.fs->GetRoot(), ".snapshots/com.apple.TimeMachine.2024-05-02-103000.backup/docs/y.txt"), 0u);
}

// One leaf of the middle snapshot's sealed tree fails the hash its parent holds: what it holds
// (docs/after-first.bin's inode, photos/p2.txt's data-stream record) answers EIO in that snapshot
// alone; the rest of it, the live tree and the other snapshots are served whole.
TEST(ApfsSnapshot, ALeafOfOneSnapshotsSealThatFailsFailsThereAlone) {
  const std::string image = FixtureImage("gen-snapshots-sealed-bad-leaf");
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(AsTruth(apfsls::ListTree(m.fs)), Truth("live"));
    CFSObject* dir = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(kEncodingUtf8, ".snapshots", 10, &dir, nullptr), kOk);
    EXPECT_EQ(Names(static_cast<CDir*>(dir)), std::vector<std::string>(std::begin(kSnapshotNames), std::end(kSnapshotNames)));
    m.fs->GetRoot()->CloseChild(dir);
    for (const std::string path : {"before-edits/photos/p2.txt", "com.apple.TimeMachine.2024-05-02-103000.backup/docs/after-first.bin"})
      EXPECT_NE(IdOf(m.fs->GetRoot(), ".snapshots/" + path), 0u);
  }
  for (const char* name : kSnapshotNames) {
    SCOPED_TRACE(name);
    Mount m(image);
    m.snapshot = name;
    ASSERT_EQ(m.Open(), kOk);
    const std::vector<std::string> listing = AsTruth(apfsls::ListTree(m.fs));
    if (std::strcmp(name, kSnapshotNames[1]) != 0) {
      EXPECT_EQ(listing, Truth(name));
      continue;
    }
    auto* root = static_cast<CUnixDir*>(m.fs->GetRoot());
    for (const std::string path : {"docs/after-first.bin", "photos/p2.txt"}) {
      FileInfo info{};
      EXPECT_EQ(root->ResolvePath(path.data(), static_cast<u32>(path.size()), false, &info), kErrCorrupt) << path;
    }
    EXPECT_TRUE(m.host.log.Contains("does not match the hash its parent holds"));
    // A listing leaves out the entries whose inodes cannot be loaded, and only those.
    std::vector<std::string> rest;
    for (const std::string& line : Truth(name))
      if (!line.ends_with("/after-first.bin") && !line.ends_with("/p2.txt")) rest.push_back(line);
    EXPECT_EQ(listing, rest);
  }
}

// A snapshot metadata record decoded alone: whether it decodes, and whether its name can name
// a folder.
TEST(ApfsSnapshot, MetadataRecordsAndTheirNames) {
  auto record = [](const std::string& name, u16 stated, std::size_t cut = 0) {
    std::vector<u8> value(kSnapMetadataValueBytes + name.size());
    StoreLe64(value.data() + 8, 1234);            // superblock copy
    StoreLe64(value.data() + 16, 1700000000ULL);  // created
    StoreLe16(value.data() + 48, stated);
    std::memcpy(value.data() + kSnapMetadataValueBytes, name.data(), name.size());
    value.resize(value.size() - cut);
    return value;
  };
  struct Case {
    const char* what;
    std::string name;  // stored bytes
    int stated;        // name length field (-1: the stored length)
    std::size_t cut;   // bytes taken off the value's end
    bool decodes;
    bool usable;
    const char* shown;
  } cases[] = {
      {"plain", std::string("snap\0", 5), -1, 0, true, true, "snap"},
      {"time machine", std::string("com.apple.TimeMachine.2024-05-01-103000.backup\0", 47), -1, 0, true, true,
       "com.apple.TimeMachine.2024-05-01-103000.backup"},
      {"slash", std::string("a/b\0", 4), -1, 0, true, false, "a/b"},
      {"NUL inside", std::string("a\0b\0", 4), -1, 0, true, false, "a"},
      {"no terminator", "abc", -1, 0, true, false, "abc"},
      {"empty", std::string("\0", 1), -1, 0, true, false, ""},
      {"dot", std::string(".\0", 2), -1, 0, true, false, "."},
      {"dot dot", std::string("..\0", 3), -1, 0, true, false, ".."},
      {"longer than 255 bytes", std::string(300, 'x') + '\0', -1, 0, true, false, nullptr},
      {"length past the value", std::string("abc\0", 4), 40, 0, false, false, nullptr},
      {"value cut before the length", "", 0, 10, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> value = record(c.name, static_cast<u16>(c.stated < 0 ? c.name.size() : c.stated), c.cut);
    u8 key[8];
    StoreLe64(key, KeyHeader(42, kRecSnapMetadata));
    SnapMetadata meta{};
    EXPECT_EQ(DecodeSnapMetadata({key, 8}, {value.data(), value.size()}, &meta), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(meta.xid, 42u);
    EXPECT_EQ(meta.superBlock, 1234u);
    EXPECT_EQ(meta.nameUsable, c.usable);
    if (c.shown) {
      EXPECT_STREQ(meta.name, c.shown);
    }
    EXPECT_LE(meta.nameLength, kSnapNameBytes);
    EXPECT_EQ(meta.name[meta.nameLength], 0);
  }
  // Another record type is no snapshot metadata.
  u8 key[8];
  StoreLe64(key, KeyHeader(42, kRecSnapshotName));
  const std::vector<u8> value = record(std::string("snap\0", 5), 5);
  SnapMetadata meta{};
  EXPECT_FALSE(DecodeSnapMetadata({key, 8}, {value.data(), value.size()}, &meta));
  EXPECT_FALSE(DecodeSnapMetadata({key, 4}, {value.data(), value.size()}, &meta));
}
