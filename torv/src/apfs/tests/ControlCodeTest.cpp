// The APFS control requests that reach past the common layer: the resource
// fork opened as a file object of its own (140), and the paged inode listing
// (512) joined page by page against one whole walk and against the directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ApfsFixture.h"
#include "apfs/ApfsInodeList.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsVolume.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

using Opened = testhost::OpenedPath;

constexpr u32 kCodeFork = 140;
constexpr u32 kCodeList = 512;

// ---- resource fork ----

std::vector<u8> ForkByXattr(CFSObject* object) {
  u32 length = 0;
  EXPECT_EQ(object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, nullptr, 0, &length), kOk);
  std::vector<u8> bytes(length);
  if (length) {
    EXPECT_EQ(object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, bytes.data(), length, &length), kOk);
  }
  return bytes;
}

Status OpenFork(CFileSystem* fs, CFSObject* object, CFSObject** fork, u32 outSize = sizeof(CFSObject*),
                u32* returned = nullptr) {
  u32 localReturned = 0;
  u8 out[16];
  std::memset(out, 0xAB, sizeof out);
  *fork = nullptr;
  const Status s = fs->IoControl(kCodeFork, &object, sizeof object, out, outSize, returned ? returned : &localReturned);
  if (s == kOk) std::memcpy(fork, out, sizeof *fork);
  else EXPECT_EQ(out[0], 0xAB) << "a failed request wrote its output";
  return s;
}

struct ForkCase {
  std::string image;  // empty: the macOS image
  std::string path;
  u32 chunk;
};

// The fork object reads the attribute's bytes, in pieces crossing block ends,
// after the file it was opened from has been closed: it holds the inode itself.
TEST(ApfsControlCodes, ResourceForkReadsAsTheAttribute) {
  const ForkCase cases[] = {
      {"compressed-rsrc", "z4-small", 4097},   // fork in a data stream, file compressed from it
      {"compressed-rsrc", "z4-multi", 1000},
      {"", "a_directory/a_resourcefork", 5},  // inline fork of a plain file
  };
  for (const ForkCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string image = c.image.empty() ? MacosImage() : FixtureImage(c.image);
    if (c.image.empty() && !std::filesystem::exists(image)) {
      // Only the macOS-made image has a fork stored inline.
      EXPECT_FALSE(testhost::SharedFixturesRequired()) << image << " is missing";
      continue;
    }
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    CFSObject* forkObject = nullptr;
    std::vector<u8> expected;
    u64 fileSize = 0;
    std::string fileName;
    {
      Opened file(m.fs, c.path);
      ASSERT_EQ(file.status, kOk);
      expected = ForkByXattr(file.object);
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(file.File()->GetSize(&fileSize, nullptr, nullptr), kOk);
      u32 returned = 0;
      ASSERT_EQ(OpenFork(m.fs, file.object, &forkObject, 8, &returned), kOk);
      EXPECT_EQ(returned, sizeof forkObject);
      ASSERT_NE(forkObject, nullptr);
      EXPECT_NE(forkObject, file.object);
      EXPECT_EQ(forkObject->GetInode(), file.object->GetInode());
      u32 nameLength = 0;
      const char* name = static_cast<CApfsInode*>(file.object->GetInode())->Name(&nameLength);
      fileName.assign(name, nameLength);
    }
    auto* fork = static_cast<CFile*>(forkObject);
    EXPECT_EQ(fork->GetType(), kObjectFile);
    u64 size = 0;
    ASSERT_EQ(fork->GetSize(&size, nullptr, nullptr), kOk);
    EXPECT_EQ(size, expected.size());
    FileInfo info{};
    ASSERT_EQ(fork->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.size, expected.size());
    EXPECT_EQ(info.attributes & kAttrCompressed, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), fileName);
    std::vector<u8> got;
    std::vector<u8> buffer(c.chunk);
    for (u64 position = 0;;) {
      u32 done = 0;
      ASSERT_EQ(fork->Read(&position, &done, buffer.data(), c.chunk), kOk) << position;
      if (done == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + done);
      position += done;
    }
    EXPECT_EQ(got, expected);
    // The data of the file itself stay the file's: only the second object reads the fork.
    EXPECT_NE(fileSize, size);
    u64 zero = 0;
    u32 done = 0;
    EXPECT_EQ(fork->Write(&zero, &done, buffer.data(), 1), kErrReadOnly);
    MapInfo map{};
    u64 length = 1;
    ASSERT_EQ(fork->GetMap(&zero, &length, 0, &map), kOk);
    EXPECT_EQ(map.deviceOffset, kMapForbidden) << "the fork's blocks must not be taken for the file's";
    fork->Release();
  }
}

TEST(ApfsControlCodes, ResourceForkRefusals) {
  Mount m(FixtureImage("compressed-rsrc"));
  ASSERT_EQ(m.Open(), kOk);
  Opened plain(m.fs, "plain.txt");
  Opened withFork(m.fs, "z4-small");
  ASSERT_EQ(plain.status, kOk);
  ASSERT_EQ(withFork.status, kOk);
  CFSObject* fork = nullptr;
  EXPECT_EQ(OpenFork(m.fs, plain.object, &fork), kErrNotFound);
  EXPECT_EQ(OpenFork(m.fs, m.fs->GetRoot(), &fork), kErrInvalidArgument);
  EXPECT_EQ(OpenFork(m.fs, nullptr, &fork), kErrInvalidArgument);
  // A pointer does not fit in four bytes.
  EXPECT_EQ(OpenFork(m.fs, withFork.object, &fork, 4), kErrBufferTooSmall);
  EXPECT_EQ(fork, nullptr);
}

// ---- inode listing ----

struct Row {
  u64 id, parent, size;
  u32 attributes;
  i64 times[4];
  std::string name;
  bool operator==(const Row& o) const {
    return std::tie(id, parent, size, attributes, name) == std::tie(o.id, o.parent, o.size, o.attributes, o.name) &&
           std::memcmp(times, o.times, sizeof times) == 0;
  }
};

struct Page {
  Status status = kOk;
  u32 returned = 0;
  u64 resume = 0;
  u16 position = 0;
  u16 visited = 0;
  std::vector<Row> rows;
};

Page ListPage(CFileSystem* fs, u64 first, u16 skip, u32 outSize) {
  u8 in[12] = {};
  StoreLe64(in, first);
  StoreLe16(in + 8, skip);
  std::vector<u8> out(outSize, 0xCD);
  Page page;
  page.status = fs->IoControl(kCodeList, in, sizeof in, out.data(), outSize, &page.returned);
  if (page.returned < kInodeListHeaderBytes) return page;
  EXPECT_LE(page.returned, outSize);
  page.resume = LoadLe64(out.data());
  page.position = LoadLe16(out.data() + 8);
  page.visited = LoadLe16(out.data() + 10);
  u32 at = kInodeListHeaderBytes;
  while (at + kInodeListFixedBytes <= page.returned) {
    const u8* r = out.data() + at;
    const u32 length = LoadLe16(r), nameLength = LoadLe16(r + 2);
    EXPECT_EQ(length, kInodeListFixedBytes + nameLength);
    EXPECT_LE(at + length, page.returned);
    if (length != kInodeListFixedBytes + nameLength || at + length > page.returned) break;
    Row row{LoadLe64(r + 4), LoadLe64(r + 12), LoadLe64(r + 24), LoadLe32(r + 20), {}, {}};
    for (u32 i = 0; i < 4; ++i) row.times[i] = static_cast<i64>(LoadLe64(r + 32 + 8 * i));
    EXPECT_EQ(LoadLe32(r + 64), 0u);
    row.name.assign(reinterpret_cast<const char*>(r + kInodeListFixedBytes), nameLength);
    page.rows.push_back(row);
    at += length;
  }
  EXPECT_EQ(at, page.returned) << "bytes past the last whole record";
  if (outSize - page.returned >= 2) {
    EXPECT_EQ(LoadLe16(out.data() + page.returned), 0u) << "no end mark";
  }
  return page;
}

struct Walk {
  std::vector<Row> rows;
  u32 pages = 0;
  u64 visited = 0;
};

// Pages until the listing says it is exhausted; sizeFor picks each page's size
// from the number of rows gathered so far.
template <typename SizeFor>
Walk ListAll(CFileSystem* fs, SizeFor sizeFor) {
  Walk walk;
  u64 first = 0;
  u16 skip = 0;
  for (;;) {
    const Page page = ListPage(fs, first, skip, sizeFor(walk.rows.size()));
    EXPECT_EQ(page.status, kOk) << "page " << walk.pages;
    if (page.status != kOk) break;
    EXPECT_TRUE(!page.rows.empty() || page.resume == ~0ULL) << "a page that does not advance";
    walk.rows.insert(walk.rows.end(), page.rows.begin(), page.rows.end());
    walk.visited += page.visited;
    ++walk.pages;
    if (page.resume == ~0ULL || page.rows.empty()) break;
    first = page.resume;
    skip = page.position;
  }
  return walk;
}

// Every (parent, name) -> id below dir, directories first opened by name.
void WalkDirs(CDir* dir, std::map<std::pair<u64, std::string>, u64>* out) {
  CEntryNumerator* e = nullptr;
  ASSERT_EQ(dir->StartFind(&e, 0), kOk);
  FileInfo info{};
  std::vector<std::string> subdirs;
  while (dir->FindNext(e, &info) == kOk) {
    const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
    (*out)[{dir->GetId(), name}] = info.id;
    if ((info.mode & kModeTypeMask) == kModeDirectory) subdirs.push_back(name);
  }
  e->Release();
  for (const std::string& name : subdirs) {
    CFSObject* sub = nullptr;
    ASSERT_EQ(dir->OpenDir(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &sub, nullptr), kOk) << name;
    WalkDirs(static_cast<CDir*>(sub), out);
    sub->Flush(true);
  }
}

constexpr u64 kRootParent = 1;

class ApfsInodeListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mount = new Mount(FixtureImage("basic"));
    ASSERT_EQ(mount->Open(), kOk);
    whole = new Walk(ListAll(mount->fs, [](size_t) { return 1u << 20; }));
  }
  static void TearDownTestSuite() {
    delete whole;
    delete mount;
    whole = nullptr;
    mount = nullptr;
  }
  static Mount* mount;
  static Walk* whole;
};
Mount* ApfsInodeListing::mount = nullptr;
Walk* ApfsInodeListing::whole = nullptr;

// One whole walk names every entry of every directory once: an inode with its
// own name and parent, or a link of a hard-linked inode; ids never repeat.
TEST_F(ApfsInodeListing, WholeWalkMatchesTheDirectories) {
  ASSERT_EQ(whole->pages, 1u);
  std::map<std::pair<u64, std::string>, u64> dirs;
  WalkDirs(mount->fs->GetRoot(), &dirs);
  ASSERT_GT(dirs.size(), 3000u);

  std::map<std::pair<u64, std::string>, u64> listed;
  std::set<u64> ids;
  std::map<u64, std::vector<const Row*>> linksOf;
  const Row* inode = nullptr;
  for (const Row& row : whole->rows) {
    EXPECT_TRUE(ids.insert(row.id).second) << "id listed twice: " << row.id;
    if (row.attributes & kAttrInodeRecord) {
      inode = &row;
      continue;
    }
    // A link: of the inode listed before it, with that inode's size and times.
    ASSERT_NE(inode, nullptr) << row.name;
    EXPECT_EQ(row.attributes, kAttrSymlink) << row.name;
    EXPECT_EQ(row.size, inode->size) << row.name;
    EXPECT_EQ(std::memcmp(row.times, inode->times, sizeof row.times), 0) << row.name;
    linksOf[inode->id].push_back(&row);
  }
  inode = nullptr;
  for (const Row& row : whole->rows) {
    if (row.attributes & kAttrInodeRecord) {
      if (row.parent == kRootParent) continue;  // the root and the private folder are in no folder
      if (linksOf.count(row.id)) continue;     // named by its links
      listed[{row.parent, row.name}] = row.id;
    }
  }
  for (const auto& [id, links] : linksOf)
    for (const Row* link : links) listed[{link->parent, link->name}] = id;
  EXPECT_EQ(listed, dirs);

  // The file with three names in two folders.
  Opened top(mount->fs, "hardlinks", true);
  Opened sub(mount->fs, "hardlinks/sub", true);
  Opened original(mount->fs, "hardlinks/original");
  ASSERT_EQ(original.status, kOk);
  const auto& links = linksOf[original.object->GetId()];
  std::set<std::tuple<u64, std::string, u64>> got;
  for (const Row* link : links) got.insert({link->parent, link->name, link->size});
  const std::set<std::tuple<u64, std::string, u64>> want = {
      {top.object->GetId(), "original", 5000}, {top.object->GetId(), "second", 5000}, {sub.object->GetId(), "third", 5000}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(mount->host.log.Contains("Link ")) << "no link line";
  EXPECT_TRUE(mount->host.log.Contains("LastInode "));
}

// Pages of every size join to the whole walk: one record a page (each page
// just big enough for the next record, so pages end between an inode and its
// first link and between links), a few records, and an odd size. The counts
// of records gone through add up to the whole walk's.
TEST_F(ApfsInodeListing, PagesJoinToTheWholeWalk) {
  const std::vector<Row>& rows = whole->rows;
  ASSERT_GT(rows.size(), 3000u);
  const Walk single = ListAll(mount->fs, [&](size_t done) {
    const size_t next = done < rows.size() ? done : rows.size() - 1;
    return kInodeListHeaderBytes + kInodeListFixedBytes + static_cast<u32>(rows[next].name.size());
  });
  EXPECT_EQ(single.pages, rows.size());
  EXPECT_TRUE(single.rows == rows);
  EXPECT_EQ(single.visited, whole->visited);
  for (u32 size : {400u, 4096u, 65537u}) {
    SCOPED_TRACE(size);
    const Walk paged = ListAll(mount->fs, [&](size_t) { return size; });
    EXPECT_GT(paged.pages, 1u);
    EXPECT_TRUE(paged.rows == rows);
    EXPECT_EQ(paged.visited, whole->visited);
  }
}

TEST_F(ApfsInodeListing, CountsStartsAndSizeErrors) {
  CFileSystem* fs = mount->fs;
  u32 returned = 0;
  ASSERT_EQ(fs->IoControl(kCodeList, nullptr, 0, nullptr, 0, &returned), kOk);
  EXPECT_EQ(returned, mount->Container()->ServedVolume()->FsTree()->RecordCount());
  EXPECT_GE(returned, whole->visited);

  // Inode numbers below 2 start at the root; all ones (the end mark handed back) lists nothing.
  const Page fromZero = ListPage(fs, 0, 0, 4096), fromRoot = ListPage(fs, 2, 0, 4096);
  ASSERT_FALSE(fromZero.rows.empty());
  EXPECT_TRUE(fromZero.rows == fromRoot.rows);
  EXPECT_EQ(fromZero.rows[0].id, 2u);
  const Page past = ListPage(fs, ~0ULL, 0, 4096);
  EXPECT_EQ(past.status, kOk);
  EXPECT_EQ(past.returned, kInodeListHeaderBytes);
  EXPECT_EQ(past.resume, ~0ULL);

  // A page of the smallest size holds no record with a name of more than one byte:
  // refused, with the header naming where to go on with a bigger page.
  const Page tiny = ListPage(fs, 2, 0, kInodeListMinOutput);
  EXPECT_EQ(tiny.status, kErrBufferTooSmall);
  EXPECT_EQ(tiny.returned, kInodeListHeaderBytes);
  EXPECT_EQ(tiny.resume, 2u);
  EXPECT_EQ(tiny.position, 0u);
  EXPECT_TRUE(tiny.rows.empty());

  u8 in[12] = {};
  std::vector<u8> out(4096);
  struct Case {
    const char* what;
    u32 inSize;
    bool withOut;
    u32 outSize;
    Status status;
  } cases[] = {
      {"short input", 11, true, 4096, kErrInvalidArgument},
      {"no output", 12, false, 0, kErrInvalidArgument},
      {"output below one record", 12, true, kInodeListMinOutput - 1, kErrInvalidArgument},
  };
  for (const Case& c : cases) {
    returned = 7;
    EXPECT_EQ(fs->IoControl(kCodeList, in, c.inSize, c.withOut ? out.data() : nullptr, c.outSize, &returned), c.status)
        << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
  }
}

}  // namespace

namespace {

// Offset of the last occurrence of bytes in an image file, searched from its
// end (this writer keeps its metadata at the end of the container); ~0 when absent.
u64 FindFromEnd(const std::string& path, const std::string& bytes) {
  constexpr u64 kChunk = 8u << 20;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const u64 size = static_cast<u64>(in.tellg());
  std::string chunk;
  for (u64 end = size; end > 0;) {
    const u64 start = end > kChunk ? end - kChunk : 0;
    chunk.resize(std::min<u64>(end - start + bytes.size(), size - start));
    in.seekg(static_cast<std::streamoff>(start));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // memmem, not rfind: test programs are built without optimisation.
    const char* last = nullptr;
    for (const char* from = chunk.data(), *hit; (hit = static_cast<const char*>(memmem(
                                                   from, chunk.data() + chunk.size() - from, bytes.data(), bytes.size())));
         from = hit + 1)
      last = hit;
    if (last) return start + static_cast<u64>(last - chunk.data());
    end = start;
  }
  return ~0ULL;
}

}  // namespace

// A sibling link whose name runs past its record fails the page that reaches
// it, with a line saying so; pages before it still list.
TEST(ApfsInodeListingDamage, SiblingLinkNamePastItsRecord) {
  Mount m(FixtureImage("basic"));
  const u64 at = FindFromEnd(FixtureImage("basic"), std::string("\x06\x00third\x00", 8));
  ASSERT_NE(at, ~0ULL);
  m.device.PatchLe16(at, 0x0FFF);
  FixChecksum(m.device, at / kBlock);
  ASSERT_EQ(m.Open(), kOk);
  const Page first = ListPage(m.fs, 2, 0, 4096);
  EXPECT_EQ(first.status, kOk);
  EXPECT_FALSE(first.rows.empty());
  const Page all = ListPage(m.fs, 2, 0, 1u << 20);
  EXPECT_EQ(all.status, kErrCorrupt);
  EXPECT_EQ(all.returned, 0u);
  EXPECT_TRUE(m.host.log.Contains("sibling link")) << "no line for the damaged record";
}
