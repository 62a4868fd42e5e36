/*
 * Tests directories, files, links and enumerators on a small in-memory file system whose tree the
 * fixture builds. Mount sets up the root directory, names are opened or resolved from there, and
 * reads and mappings go through the opened objects down to 512-byte blocks. An opened object
 * belongs to the directory it was opened through, and releasing that directory closes it too, so a
 * child must be released before its parent or not at all. Many tests end by checking that nothing
 * below the root stayed open.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MemFsFixture.h"
#include "unixfs/CEntryNumerator.h"

using namespace TORV;

namespace {
// The length comes from the record, so the name need not end in a zero byte.
std::string NameOf(const FileInfo& info) { return std::string(reinterpret_cast<const char*>(info.name), info.nameLength); }
}  // namespace

TEST_F(MemFsTest, OpenChecksNameLengthAndType) {
  Mount();
  CFSObject* out = nullptr;
  std::string longName(kMaxOpenNameUnits + 1, 'x');
  EXPECT_EQ(root->Open(kEncodingUtf8, longName.data(), kMaxOpenNameUnits + 1, &out, nullptr), kErrNameTooLong);
  EXPECT_EQ(root->Open(kEncodingUtf8, longName.data(), kMaxOpenNameUnits, &out, nullptr), kErrNotFound);  // reached the lookup
  // An empty name gives the same error as one that is too long.
  EXPECT_EQ(root->Open(kEncodingUtf8, "docs", 0, &out, nullptr), kErrNameTooLong);
  // A name that exists with the wrong type is reported as not found, so the caller can't tell the
  // two cases apart by the error.
  EXPECT_EQ(root->OpenFile(kEncodingUtf8, "docs", 4, &out, nullptr), kErrNotFound);
  EXPECT_EQ(root->OpenDir(kEncodingUtf8, "ro.txt", 6, &out, nullptr), kErrNotFound);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(NothingOpenBelowRoot());

  FileInfo record{};
  ASSERT_EQ(root->OpenDir(kEncodingUtf8, "docs", 4, &out, &record), kOk);
  EXPECT_EQ(out->GetType(), kObjectDir);
  EXPECT_EQ(out->GetParent(), root);
  EXPECT_EQ(out->GetParentId(), kRootInode);
  // The root has no parent, which is expressed by an id of all ones.
  EXPECT_EQ(root->GetParentId(), ~0ULL);
  FileInfo info{};
  ASSERT_EQ(out->GetObjectInfo(&info), kOk);
  EXPECT_EQ(info.id, record.id);
  EXPECT_EQ(NameOf(info), NameOf(record));
  EXPECT_EQ(info.attributes & kAttrDirectory, record.attributes & kAttrDirectory);
  EXPECT_TRUE(host.log.Contains("CUnixDir::Open 'docs'"));
  EXPECT_EQ(root->CloseChild(out), kOk);
  EXPECT_EQ(root->CloseChild(nullptr), kErrInvalidArgument);
}

TEST_F(MemFsTest, OpenWithUtf16NameKeepsCallersEncoding) {
  Mount();
  const char16_t name[] = u"docs";
  CFSObject* out = nullptr;
  ASSERT_EQ(root->Open(kEncodingUtf16, name, 4, &out, nullptr), kOk);
  u8 encoding = 0;
  u32 length = 0;
  EXPECT_NE(out->GetName(false, &encoding, &length), nullptr);
  EXPECT_EQ(out->GetName(true, &encoding, &length), nullptr);
  // Lengths count code units: "docs" is 4 in UTF-16, not 8 bytes.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(out->CompareName(kEncodingUtf16, name, 4), kOk);
  EXPECT_EQ(out->CompareName(kEncodingUtf16, u"doc", 3), kErrNamesDiffer);
  EXPECT_EQ(out->CompareName(kEncodingUtf16, nullptr, 3), kErrInvalidArgument);
  EXPECT_STREQ(out->PrintableName(), "docs");
  out->Release();
}

TEST_F(MemFsTest, ObjectInfoAttributesByType) {
  Mount();
  struct Case {
    const char* name;
    u32 attributes;
  };
  const Case cases[] = {
      {"ro.txt", 0x8000001},       // regular, no write bits
      {"docs", 0x9000010},         // directory with write bits
      {"socket", 0x8000004},
      {"fifo", 0x88000000},
      {"link_abs", 0x8000400},
  };
  for (const Case& c : cases) {
    FileInfo info{};
    ASSERT_EQ(root->Lookup(kEncodingUtf8, c.name, static_cast<u32>(strlen(c.name)), &info), kOk) << c.name;
    CFSObject* object = OpenChild(root, c.name);
    ASSERT_NE(object, nullptr);
    FileInfo fromObject{};
    ASSERT_EQ(object->GetObjectInfo(&fromObject), kOk);
    EXPECT_EQ(fromObject.attributes, c.attributes) << c.name;
    EXPECT_EQ(fromObject.id, info.id);
    // The opened object carries the link's own name and id for link_abs, so opening a child this
    // way doesn't follow the link.
    EXPECT_EQ(NameOf(fromObject), c.name);
    object->Release();
  }
}

TEST_F(MemFsTest, ReadIsClampedAtTheEndOfTheFile) {
  Mount();
  CFSObject* docs = OpenChild(root, "docs");
  ASSERT_NE(docs, nullptr);
  CFSObject* readme = nullptr;
  ASSERT_EQ(static_cast<CDir*>(docs)->OpenFile(kEncodingUtf8, "readme.txt", 10, &readme, nullptr), kOk);
  auto* f = static_cast<CFile*>(readme);
  const u64 size = tree->readmeText.size();
  u64 fileSize = 0, valid = 0, allocated = 0;
  ASSERT_EQ(f->GetSize(&fileSize, &valid, &allocated), kOk);
  EXPECT_EQ(fileSize, size);
  EXPECT_EQ(valid, size);
  // The 1300 bytes of text occupy three whole blocks, 1536 bytes.
  EXPECT_EQ(allocated, 3u * 512);
  struct Case {
    u64 position;
    u32 bytes;
    u32 expected;
  };
  // Starting at or past the end is a success with 0 bytes. Position 1290 has 10 bytes left of the
  // 100 wanted, and the read of 600 bytes at 500 touches three blocks, as it crosses 512 and 1024.
  const Case cases[] = {{size - 10, 100, 10}, {size, 100, 0}, {size + 1, 100, 0}, {0, 0, 0}, {500, 600, 600}, {0, 4096, 1300}};
  for (const Case& c : cases) {
    // One byte more than requested, so that buffer[done] exists even when the request is filled
    // completely.
    std::vector<char> buffer(c.bytes + 1, '#');
    // A value no case expects, which shows that Read sets the count even when it delivers nothing.
    u32 done = 12345;
    ASSERT_EQ(f->Read(&c.position, &done, buffer.data(), c.bytes), kOk) << c.position;
    EXPECT_EQ(done, c.expected) << c.position;
    // substr throws for a start beyond the end, so the position size + 1 is cut back to size.
    EXPECT_EQ(std::string(buffer.data(), done), tree->readmeText.substr(std::min<u64>(c.position, size), done));
    EXPECT_EQ(buffer[done], '#');  // nothing written past the delivered bytes
  }
  u32 done = 0;
  const u64 zero = 0;
  EXPECT_EQ(f->Read(nullptr, &done, nullptr, 1), kErrInvalidArgument);
  EXPECT_EQ(f->Read(&zero, &done, nullptr, 1), kErrInvalidArgument);
  EXPECT_EQ(f->Write(&zero, &done, "x", 1), kErrReadOnly);
  readme->Release();
  docs->Release();
}

TEST_F(MemFsTest, HolesReadAsZerosAndMissingDataIsAFailure) {
  Mount();
  CFSObject* sparse = OpenChild(root, "sparse.bin");
  std::vector<char> buffer(1536);
  u32 done = 0;
  const u64 zero = 0;
  ASSERT_EQ(static_cast<CFile*>(sparse)->Read(&zero, &done, buffer.data(), 1536), kOk);
  EXPECT_EQ(done, 1536u);
  EXPECT_EQ(buffer[511], 'z');
  // Block 1 of the file is a hole between two mapped blocks; it reads as zeros and counts towards
  // the delivered bytes.
  EXPECT_EQ(buffer[512], 0);
  EXPECT_EQ(buffer[1023], 0);
  EXPECT_EQ(buffer[1024], 'z');
  sparse->Release();

  // The file's size promises three blocks; only one is mapped. A short
  // success here would make a caller that loops until its count spin.
  CFSObject* broken = OpenChild(root, "broken.bin");
  const u64 position = 256;
  EXPECT_EQ(static_cast<CFile*>(broken)->Read(&position, &done, buffer.data(), 1024), kErrCorrupt);
  // The count is valid on failure too: from position 256 the one mapped block still gave 512 - 256
  // bytes.
  EXPECT_EQ(done, 256u);
  broken->Release();
}

TEST_F(MemFsTest, TinyBlockCacheKeepsEveryReadCorrect) {
  // A limit of 2 leaves room for a single idle block, so reading on through the file keeps
  // evicting.
  Mount(/*blockCacheLimit=*/2);
  CFSObject* readme = nullptr;
  CFSObject* docs = OpenChild(root, "docs");
  ASSERT_EQ(static_cast<CDir*>(docs)->OpenFile(kEncodingUtf8, "readme.txt", 10, &readme, nullptr), kOk);
  // 511 and 513 sit either side of the block size, so the block boundary falls at a different
  // place in each read. With 511, the second read covers 511 to 1021 and crosses 512.
  for (u32 chunk : {1u, 7u, 100u, 511u, 513u}) {
    std::string whole;
    for (u64 position = 0;;) {
      std::vector<char> buffer(chunk);
      u32 done = 0;
      ASSERT_EQ(static_cast<CFile*>(readme)->Read(&position, &done, buffer.data(), chunk), kOk);
      // The end of the file is a successful read of 0 bytes, which is what ends the loop.
      if (done == 0) break;
      whole.append(buffer.data(), done);
      // Read gets the position through a pointer to const, so the caller has to advance it.
      position += done;
      EXPECT_LE(fs->Super()->IdleBlockCount(), 1u);
    }
    EXPECT_EQ(whole, tree->readmeText) << chunk;
  }
  docs->Release();  // closes readme as well
}

TEST_F(MemFsTest, PathsWithDotAndDotDot) {
  Mount();
  FileInfo info{};
  // Empty and "." components are skipped, and ".." at the root stays at the root. "/../../docs/.."
  // thus stays at the root twice, enters docs and comes back.
  const std::pair<std::string, u64> cases[] = {
      {"/docs/./sub/../readme.txt", tree->readme},
      {"docs//sub/deep.txt", tree->deep},
      {"/..", kRootInode},
      {"/../../docs/..", kRootInode},
      {"/", kRootInode},
      {"docs/sub/", tree->sub},
      {"docs/sub/.", tree->sub},
      {"docs/sub/..", tree->docs},
  };
  for (const auto& [path, id] : cases) {
    ASSERT_EQ(Resolve(path, true, &info), kOk) << path;
    EXPECT_EQ(info.id, id) << path;
    EXPECT_TRUE(NothingOpenBelowRoot()) << path;
  }
  EXPECT_EQ(Resolve("docs/missing/x", true, &info), kErrNotFound);
  EXPECT_EQ(Resolve("docs/readme.txt/x", true, &info), kErrNotFound);  // a file is no directory
  EXPECT_EQ(Resolve(std::string(kMaxOpenNameUnits + 1, 'n') + "/x", true, &info), kErrNameTooLong);
  // The directories opened along the way must be closed on the failing paths as well.
  EXPECT_TRUE(NothingOpenBelowRoot());
}

TEST_F(MemFsTest, SymbolicLinksAreFollowedWithinTheLimit) {
  Mount();
  FileInfo info{};
  const std::pair<std::string, u64> cases[] = {
      {"link_abs", tree->readme},
      {"link_rel", tree->deep},
      {"docs/sub/up", tree->readme},      // relative to the link's directory, with ".."
      {"via_dirlink", tree->readme},       // a link inside the path, then a link at its end
      {"dirlink/sub/deep.txt", tree->deep},
      {"chain1", tree->readme},            // six links
  };
  for (const auto& [path, id] : cases) {
    ASSERT_EQ(Resolve(path, true, &info), kOk) << path;
    EXPECT_EQ(info.id, id) << path;
    EXPECT_TRUE(NothingOpenBelowRoot()) << path;
  }
  // Six links in a row are followed and the seventh is refused. Loops end with the same error.
  EXPECT_EQ(Resolve("chain0", true, &info), kErrLinkNotFollowed);  // seven links
  EXPECT_EQ(Resolve("loop_a", true, &info), kErrLinkNotFollowed);
  EXPECT_EQ(Resolve("loop_a/x", true, &info), kErrLinkNotFollowed);
  EXPECT_EQ(Resolve("empty_link", true, &info), kErrNotFound);
  // With false, a link at the end of the path is returned itself instead of its target.
  ASSERT_EQ(Resolve("link_abs", false, &info), kOk);  // the link itself
  EXPECT_EQ(info.mode & kModeTypeMask, kModeSymlink);
  EXPECT_TRUE(NothingOpenBelowRoot());

  u64 id = 0;
  ASSERT_EQ(root->LookupId(kEncodingUtf8, "chain1", 6, &id, true), kOk);
  EXPECT_EQ(id, tree->readme);
  ASSERT_EQ(root->LookupId(kEncodingUtf8, "chain1", 6, &id, false), kOk);
  EXPECT_NE(id, tree->readme);
  EXPECT_EQ(root->LookupId(kEncodingUtf8, "chain0", 6, &id, true), kErrLinkNotFollowed);
  EXPECT_EQ(root->ResolveLink(kEncodingUtf8, "link_rel", 8, &info), kOk);
  EXPECT_EQ(info.id, tree->deep);
  // ResolveLink demands a link; for a regular file it fails rather than returning the file.
  EXPECT_EQ(root->ResolveLink(kEncodingUtf8, "ro.txt", 6, &info), kErrLinkNotFollowed);
  EXPECT_TRUE(NothingOpenBelowRoot());
}

TEST_F(MemFsTest, ReadingLinkTargets) {
  Mount();
  char buffer[64] = {};
  u32 length = 0;
  ASSERT_EQ(root->ReadLinkByName(kEncodingUtf8, "link_abs", 8, buffer, sizeof buffer, &length), kOk);
  EXPECT_EQ(std::string(buffer, length), "/docs/readme.txt");
  // A short buffer is no error: the target is cut to 5 bytes and the length gives the bytes
  // stored, not the full 16. A result that fills the buffer may therefore be incomplete.
  ASSERT_EQ(root->ReadLinkByName(kEncodingUtf8, "link_abs", 8, buffer, 5, &length), kOk);
  EXPECT_EQ(length, 5u);
  CFSObject* file = OpenChild(root, "ro.txt");
  EXPECT_EQ(static_cast<CFile*>(file)->ReadLink(buffer, sizeof buffer, &length), kErrWrongType);
  // The arguments are checked before the type, since this regular file gives kErrInvalidArgument
  // here and not kErrWrongType.
  EXPECT_EQ(static_cast<CFile*>(file)->ReadLink(nullptr, 4, &length), kErrInvalidArgument);
  EXPECT_EQ(static_cast<CFile*>(file)->ReadLink(buffer, 0, &length), kErrInvalidArgument);
  file->Release();
}

TEST_F(MemFsTest, EnumeratorsListAndMatchPatterns) {
  Mount();
  CFSObject* docs = OpenChild(root, "docs");
  auto* dir = static_cast<CDir*>(docs);
  CEntryNumerator* e = nullptr;
  // The counter is static and shared between tests, so only its change since this point means
  // anything.
  const int hashesBefore = testhost::MemEnumerator::hashCalls;
  ASSERT_EQ(dir->StartFind(&e, 0), kOk);
  EXPECT_EQ(testhost::MemEnumerator::hashCalls, hashesBefore);  // "*" is never hashed
  std::vector<std::string> names;
  FileInfo info{};
  while (dir->FindNext(e, &info) == kOk) names.push_back(NameOf(info));
  EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "sub"}));
  e->Reset();
  ASSERT_EQ(dir->FindNext(e, &info), kOk);
  EXPECT_EQ(NameOf(info), "readme.txt");
  const u64 position = 1;
  // Positions count entries from 0, so 1 continues with the second one, "sub".
  e->SetPosition(&position);
  ASSERT_EQ(dir->FindNext(e, &info), kOk);
  EXPECT_EQ(NameOf(info), "sub");
  EXPECT_EQ(dir->FindNext(e, &info), kErrNotFound);

  // One exact name; a pattern in UTF-16 is converted first.
  ASSERT_EQ(e->Init(fs, docs->GetInode(), kEncodingUtf16, u"sub", 3, 0), kOk);
  EXPECT_EQ(testhost::MemEnumerator::hashCalls, hashesBefore + 1);
  ASSERT_EQ(dir->FindNext(e, &info), kOk);
  EXPECT_EQ(NameOf(info), "sub");
  EXPECT_EQ(info.attributes & kAttrDirectory, kAttrDirectory);
  EXPECT_EQ(dir->FindNext(e, &info), kErrNotFound);

  std::string tooLong(257, 'p');
  EXPECT_EQ(e->Init(fs, docs->GetInode(), kEncodingUtf8, tooLong.data(), 257, 0), kErrNameTooLong);
  // 256 bytes is the longest pattern accepted. The failed Init before it leaves the enumerator
  // usable.
  EXPECT_EQ(e->Init(fs, docs->GetInode(), kEncodingUtf8, tooLong.data(), 256, 0), kOk);
  EXPECT_EQ(e->Init(fs, docs->GetInode(), kEncodingUtf8, "", 0, 0), kErrNameTooLong);
  const std::u16string wideTooLong(129, u'\u00e9');  // 258 bytes in UTF-8
  // The limit applies after conversion to UTF-8: 129 units would fit, but at two bytes each they
  // become 258.
  EXPECT_EQ(e->Init(fs, docs->GetInode(), kEncodingUtf16, wideTooLong.data(), 129, 0), kErrNameTooLong);
  e->Release();
  docs->Release();
}

TEST_F(MemFsTest, DirInfoSkipsDotEntries) {
  Mount();
  tree->image.listDots = true;
  CFSObject* docs = OpenChild(root, "docs");
  bool empty = true;
  u32 subdirs = 0, files = 0;
  ASSERT_EQ(static_cast<CDir*>(docs)->GetDirInfo(&empty, &subdirs, &files), kOk);
  EXPECT_FALSE(empty);
  // Just "sub"; counting "." and ".." as well would give 3.
  EXPECT_EQ(subdirs, 1u);
  EXPECT_EQ(files, 1u);
  CFSObject* sub = nullptr;
  ASSERT_EQ(static_cast<CDir*>(docs)->OpenDir(kEncodingUtf8, "sub", 3, &sub, nullptr), kOk);
  // Counts the caller doesn't need may be null.
  ASSERT_EQ(static_cast<CDir*>(sub)->GetDirInfo(&empty, nullptr, nullptr), kOk);
  EXPECT_FALSE(empty);
  docs->Release();  // also closes sub
}

TEST_F(MemFsTest, ReleasingADirectoryClosesItsOpenChildren) {
  Mount();
  // Taken after mounting, so the memory of the root and the super block is already included.
  const long baseline = host.memory.Live();
  CFSObject* docs = OpenChild(root, "docs");
  auto* d = static_cast<CUnixDir*>(docs);
  CFSObject* sub = nullptr;
  CFSObject* readme = nullptr;
  CFSObject* deep = nullptr;
  ASSERT_EQ(d->OpenDir(kEncodingUtf8, "sub", 3, &sub, nullptr), kOk);
  ASSERT_EQ(d->OpenFile(kEncodingUtf8, "readme.txt", 10, &readme, nullptr), kOk);
  ASSERT_EQ(static_cast<CDir*>(sub)->OpenFile(kEncodingUtf8, "deep.txt", 8, &deep, nullptr), kOk);
  EXPECT_EQ(d->ForEachOpenDir([](CFSObject*, void*) { return false; }, nullptr), 1u);
  // The walk goes into open subdirectories: readme.txt is open in docs itself, deep.txt below it
  // in sub.
  EXPECT_EQ(d->ForEachOpenFile([](CFSObject*, void*) { return false; }, nullptr), 2u);
  // A callback that returns true ends the walk, so one file is visited.
  EXPECT_EQ(d->ForEachOpenFile([](CFSObject*, void*) { return true; }, nullptr), 1u);
  // The same inode opened twice is loaded once.
  CFSObject* again = nullptr;
  ASSERT_EQ(d->OpenFile(kEncodingUtf8, "readme.txt", 10, &again, nullptr), kOk);
  // Two separate objects share one inode, and each holds a reference to it.
  EXPECT_EQ(again->GetInode(), readme->GetInode());
  EXPECT_EQ(again->GetInode()->RefCount(), 2u);
  again->Release();
  EXPECT_EQ(readme->GetInode()->RefCount(), 1u);
  // Closes readme, sub and, through sub, deep; none of these pointers may be used afterwards.
  docs->Release();
  EXPECT_EQ(host.memory.Live(), baseline);
  EXPECT_EQ(fs->Super()->CachedInodeCount(), 1u);  // the root's
}

TEST_F(MemFsTest, PathReferenceCountNeverDropsBelowZero) {
  Mount();
  EXPECT_EQ(root->AddRef(), 1u);
  EXPECT_EQ(root->DropRef(), 0u);
  // At zero the count stays there instead of wrapping, and the log records the extra call. This
  // count doesn't control the object's lifetime, as root is still used after reaching 0.
  EXPECT_EQ(root->DropRef(), 0u);
  EXPECT_EQ(root->RefCount(), 0u);
  EXPECT_TRUE(host.log.Contains("dropped below zero"));
}

TEST_F(MemFsTest, OpenByIdFollowsAbsoluteLinks) {
  Mount();
  CFSObject* docs = nullptr;
  ASSERT_EQ(fs->OpenById(tree->docs, &docs, 0), kOk);
  EXPECT_EQ(docs->GetType(), kObjectDir);
  // An object opened by id wasn't reached through a directory, so it has no parent, even though
  // docs lies below the root.
  EXPECT_EQ(docs->GetParentId(), ~0ULL);
  CFSObject* again = nullptr;
  ASSERT_EQ(fs->OpenById(kRootInode, &again, 0), kOk);
  // Opening the root by id creates a second object, which has to be released separately.
  EXPECT_NE(again, root);
  again->Release();
  FileInfo info{};
  ASSERT_EQ(root->Lookup(kEncodingUtf8, "link_abs", 8, &info), kOk);
  CFSObject* target = nullptr;
  // The last argument decides whether a link is followed: 1 opens readme.txt, while 0 below opens
  // the link itself.
  ASSERT_EQ(fs->OpenById(info.id, &target, 1), kOk);
  EXPECT_EQ(target->GetId(), tree->readme);
  target->Release();
  ASSERT_EQ(fs->OpenById(info.id, &target, 0), kOk);
  EXPECT_EQ(target->GetId(), info.id);
  target->Release();
  // An unknown id gives kErrKeyNotFound, unlike an unknown name, which gives kErrNotFound.
  EXPECT_EQ(fs->OpenById(12345, &target, 0), kErrKeyNotFound);
  docs->Release();
}

TEST_F(MemFsTest, MappingFileRanges) {
  Mount();
  CFSObject* readme = nullptr;
  ASSERT_EQ(Resolve("docs", false, nullptr), kErrInvalidArgument);
  CFSObject* docs = OpenChild(root, "docs");
  ASSERT_EQ(static_cast<CDir*>(docs)->OpenFile(kEncodingUtf8, "readme.txt", 10, &readme, nullptr), kOk);
  auto* f = static_cast<CFile*>(readme);
  const u64 first = tree->image.Node(tree->readme).firstBlock;
  MapInfo map{};
  u64 vbo = 600, bytes = 100;
  ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), kOk);
  // Offset 600 lies 88 bytes into the file's second block, hence first + 1.
  EXPECT_EQ(map.deviceOffset, (first + 1) * 512 + 88);
  EXPECT_EQ(map.length, 100u);
  EXPECT_EQ(map.fileSize, 1300u);
  bytes = 0;
  ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), kOk);
  EXPECT_EQ(map.length, 512u - 88);  // an empty request maps the rest of its block
  EXPECT_EQ(f->GetMap(&vbo, &bytes, kMapAllocate, &map), kErrReadOnly);
  EXPECT_EQ(f->GetMap(&vbo, &bytes, 0, nullptr), kErrInvalidArgument);
  docs->Release();

  CFSObject* sparse = OpenChild(root, "sparse.bin");
  vbo = 512;
  bytes = 512;
  ASSERT_EQ(static_cast<CFile*>(sparse)->GetMap(&vbo, &bytes, 0, &map), kOk);
  EXPECT_EQ(map.deviceOffset, kMapHole);
  tree->image.Node(tree->sparse).compressed = true;
  // The block is still a hole, but a compressed file is reported as compressed first. The change
  // takes effect on the file that is already open.
  ASSERT_EQ(static_cast<CFile*>(sparse)->GetMap(&vbo, &bytes, 0, &map), kOk);
  EXPECT_EQ(map.deviceOffset, kMapCompressed);
  tree->image.Node(tree->sparse).driverFlag = true;
  // Both flags are set now, and the driver flag wins over compression.
  ASSERT_EQ(static_cast<CFile*>(sparse)->GetMap(&vbo, &bytes, 0, &map), kOk);
  EXPECT_EQ(map.deviceOffset, kMapForbidden);
  FileInfo info{};
  ASSERT_EQ(sparse->GetObjectInfo(&info), kOk);
  EXPECT_TRUE(info.attributes & kAttrDriverFlag);
  sparse->Release();

  CFSObject* link = OpenChild(root, "link_abs");
  EXPECT_EQ(static_cast<CFile*>(link)->GetMap(&vbo, &bytes, 0, &map), kErrWrongType);
  link->Release();
}
