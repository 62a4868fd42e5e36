/*
 * Drives CTorvVolume through its public calls over an in-memory image: mounting and its failures,
 * path lookups, reads, refused changes and directory listings. Each test gets a fresh tree from
 * the fixture, mounts it, opens objects by path and hands them back with close. The checks lean on
 * shared bookkeeping: a lookup takes a reference on the object and on its ancestors, and close
 * gives them back. With nothing open the cache therefore holds just the root with one reference,
 * and many tests end by asserting that. Entries a test adds to the image go in before the mount.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "VolumeFixture.h"
#include "mounter/volumeManager/NameTranslation.h"
#include "platform/Unicode.h"

namespace {

std::u16string nameOf(const FindData& data) { return std::u16string(data.cFileName); }

// ---- mount and unmount ----

TEST_F(VolumeTest, ApfsMountIsReadOnlyEvenOnAWritableDevice) {
  // Neither the device nor the caller asks for read-only here, so the file system type alone must
  // bring it about.
  ASSERT_NE(Mount(CTorvVolume::kFsTypeApfs, /*readOnlyDevice=*/false, /*readOnly=*/false), nullptr);
  // Mount() presets the flags to 7, so zero shows that the mount wrote its output.
  EXPECT_EQ(initFlags, 0u);
  EXPECT_TRUE(volume->isReadOnly());
  EXPECT_EQ(volume->fsType(), CTorvVolume::kFsTypeApfs);
  EXPECT_FALSE(fs->IsDirty()) << "the volume state was written";
  CTorvObject* created = nullptr;
  EXPECT_EQ(volume->create(volume->root(), u"new", ugm, &created), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(created, nullptr);
  // TearDown deletes the volume after this explicit unmount and still expects a single release of
  // the device.
  EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
  EXPECT_EQ(device->Flushes(), 0) << "a read-only unmount flushed the device";
  EXPECT_EQ(device->Writes(), 0);
}

// The counterpart of the APFS case: the same writable device and the same request, but a type that
// may be written. The dirty mark must be set by the mount and cleared by the unmount, with a
// flush.
TEST_F(VolumeTest, WritableMountMarksTheVolumeInUseAndCleanAtUnmount) {
  ASSERT_NE(Mount(kMemFsType, /*readOnlyDevice=*/false, /*readOnly=*/false), nullptr);
  EXPECT_FALSE(volume->isReadOnly());
  EXPECT_TRUE(fs->IsDirty());
  EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
  EXPECT_FALSE(fs->IsDirty());
  EXPECT_GE(device->Flushes(), 1);
}

TEST_F(VolumeTest, MountFailuresGiveNoVolumeAndReleaseTheDevice) {
  // The fixture's Mount() always passes a factory, so the failing calls go to CTorvVolume::mount
  // directly. Keeping this device in the fixture member lets TearDown check again that it was
  // released once.
  device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice());
  // A nonzero start value shows that a failed mount still resets the flags.
  initFlags = 7;
  // No driver for this type (a bit outside the table) and no factory.
  EXPECT_EQ(CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device.get(), 0x4, ugm, true,
                               &initFlags),
            nullptr);
  EXPECT_EQ(initFlags, 0u);
  EXPECT_TRUE(Logged("CTorvVolume line 185 ): Can not create a file system"));
  // 0xC0000022 is STATUS_ACCESS_DENIED.
  EXPECT_TRUE(Logged("CTorvVolume line 349 ): FAILED, status = 0xC0000022"));
  EXPECT_EQ(device->Releases(), 1);

  // A new device is needed because the first has already counted its release. This one is local,
  // so its count is checked here and not in TearDown.
  auto second = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice());
  initFlags = 7;
  // The null string manager is the bad argument. Even a call turned down for its parameters takes
  // over the device and releases it.
  EXPECT_EQ(CTorvVolume::mount(&host.memory, nullptr, &host.time, &host.log, second.get(), CTorvVolume::kFsTypeApfs,
                               ugm, true, &initFlags),
            nullptr);
  EXPECT_EQ(initFlags, 0u);
  EXPECT_TRUE(Logged("CTorvVolume line 335 ): Bad params:("));
  EXPECT_EQ(second->Releases(), 1);
}

TEST_F(VolumeTest, VolumeInformation) {
  ASSERT_NE(Mount(), nullptr);
  VolumeInformation info;
  ASSERT_EQ(volume->getVolumeInfo(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.volumeName, u"MemVolume");
  EXPECT_EQ(info.fileSystemName, u"memfs");
  // The bytes 10 11 12 13 (hex), read with the lowest first, give 0x13121110.
  EXPECT_EQ(info.serialNumber, 0x13121110u);  // first four id bytes, little-endian
  EXPECT_EQ(info.maximumComponentLength, 260u);
  EXPECT_EQ(info.blockSize, kBlockSize);
  EXPECT_EQ(info.totalBlocks, image.TotalBlocks());
  EXPECT_EQ(info.freeBlocks, 8u);
  EXPECT_EQ(info.state, 2u);
}

// ---- paths ----

TEST_F(VolumeTest, LookupResultsByPath) {
  ASSERT_NE(Mount(), nullptr);
  struct Case {
    std::u16string path;
    NtStatus status;
    bool dir;           // what is handed back (the parent when only the last name is missing)
    std::u16string lastName;
  };
  // Matches the 255-character name that SetUp puts in the root. The letters are ASCII, so
  // characters and UTF-8 bytes count the same, and one more "n" makes the 256-byte name that is
  // refused.
  const std::u16string longName = platform::utf8ToUtf16(std::string(255, 'n'));
  const Case cases[] = {
      {u"/", STATUS_SUCCESS, true, u""},
      {u"/docs", STATUS_SUCCESS, true, u"docs"},
      {u"/docs/readme.txt", STATUS_SUCCESS, false, u"readme.txt"},
      {u"/docs/sub/deep.txt", STATUS_SUCCESS, false, u"deep.txt"},
      {u"/" + longName, STATUS_SUCCESS, false, longName},
      {u"/missing", STATUS_OBJECT_NAME_NOT_FOUND, true, u"missing"},
      {u"/docs/sub/missing", STATUS_OBJECT_NAME_NOT_FOUND, true, u"missing"},
      {u"/missing/x", STATUS_OBJECT_PATH_NOT_FOUND, false, u""},
      {u"/docs/missing/deep.txt", STATUS_OBJECT_PATH_NOT_FOUND, false, u""},
      {u"/docs/readme.txt/x", STATUS_OBJECT_PATH_NOT_FOUND, false, u""},  // a file on the way
      {u"/" + longName + u"n", STATUS_OBJECT_PATH_INVALID, false, u""},  // 256 bytes
      {u"/docs//readme.txt", STATUS_OBJECT_PATH_INVALID, false, u""},
      {u"docs", STATUS_INVALID_PARAMETER, false, u""},
      {u"", STATUS_INVALID_PARAMETER, false, u""},
  };
  for (const Case& c : cases) {
    // Neither start value can pass for a result: an output that lookup left untouched would show
    // up as a wrong name or a non-null pointer.
    CTorvObject* object = reinterpret_cast<CTorvObject*>(1);
    std::u16string last = u"junk";
    EXPECT_EQ(volume->lookup(c.path, &object, &last), c.status) << platform::utf16ToUtf8(c.path);
    EXPECT_EQ(last, c.lastName) << platform::utf16ToUtf8(c.path);
    // Both statuses hand back a referenced object, either the one found or the parent of the
    // missing last name. Both therefore need a close, while the other failures give null and
    // nothing to close.
    if (c.status == STATUS_SUCCESS || c.status == STATUS_OBJECT_NAME_NOT_FOUND) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->isDir(), c.dir) << platform::utf16ToUtf8(c.path);
      EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(object, nullptr) << platform::utf16ToUtf8(c.path);
    }
    // The one object left is the root, which stays cached while the volume is mounted. Checking
    // inside the loop ties a leak to the path that caused it.
    EXPECT_EQ(volume->cachedObjects(), 1u) << "references leaked by " << platform::utf16ToUtf8(c.path);
  }
  EXPECT_EQ(volume->root()->references, 1);
}

TEST_F(VolumeTest, ReferencesPinAncestorsUntilTheLastClose) {
  ASSERT_NE(Mount(), nullptr);
  CTorvObject* deep1 = Open(u"/docs/sub/deep.txt");
  CTorvObject* deep2 = Open(u"/docs/sub/deep.txt");
  ASSERT_NE(deep1, nullptr);
  EXPECT_EQ(deep1, deep2) << "one wrapper per path";
  EXPECT_EQ(deep1->path, "/docs/sub/deep.txt");
  CTorvObject* docsDir = Open(u"/docs");
  ASSERT_NE(docsDir, nullptr);
  // Each open counts on every ancestor: two opens of deep.txt pass through docs and one names it
  // directly, which makes 3.
  EXPECT_EQ(docsDir->references, 3);
  // The root, docs, sub and deep.txt.
  EXPECT_EQ(volume->cachedObjects(), 4u);
  // The second open still holds deep.txt, so nothing may leave the cache yet.
  EXPECT_EQ(volume->close(deep1), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 4u);
  EXPECT_EQ(volume->close(deep2), STATUS_SUCCESS);
  // The last close of deep.txt drops it and sub together, leaving the root and docs.
  EXPECT_EQ(volume->cachedObjects(), 2u) << "docs stays while open";
  EXPECT_EQ(docsDir->references, 1);
  // The engine's count of inode loads is taken before the second open, so an unchanged count means
  // the cache answered.
  const int inodeLoads = fs->Super()->inodeLoads;
  CTorvObject* again = Open(u"/docs");
  EXPECT_EQ(again, docsDir);
  EXPECT_EQ(fs->Super()->inodeLoads, inodeLoads) << "a cached path went to the engine";
  // Both variables point at the same object, but each open took its own reference and needs its
  // own close.
  EXPECT_EQ(volume->close(again), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(docsDir), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

TEST_F(VolumeTest, ObjectCacheStaysBoundedOverTenThousandPaths) {
  // 100 directories of 100 files: every path distinct.
  const auto many = image.AddDir(TORV::kRootInode, "many");
  // The tree has to be complete before Mount(), which builds the device from the image.
  for (int d = 0; d < 100; ++d) {
    const auto dir = image.AddDir(many, "d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) image.AddFile(dir, "f" + std::to_string(f), std::to_string(f));
  }
  ASSERT_NE(Mount(), nullptr);
  // The mounted volume itself holds engine memory, so the baseline is taken here and not assumed
  // to be zero.
  const long liveAfterMount = host.memory.Live();
  size_t largest = 0;
  for (int i = 0; i < 10000; ++i) {
    // The remainder picks the directory and the quotient the file: 0 gives d0/f0, 1 gives d1/f0,
    // 100 gives d0/f1. Each of the 10000 paths comes up once, and neighbouring steps use different
    // directories.
    CTorvObject* object = Open(u"/many/d" + platform::utf8ToUtf16(std::to_string(i % 100)) + u"/f" +
                               platform::utf8ToUtf16(std::to_string(i / 100)));
    ASSERT_NE(object, nullptr);
    // Measured while the object is open, when its whole chain is cached: the root, many, one
    // directory and one file, hence the limit of 4.
    largest = std::max(largest, volume->cachedObjects());
    ASSERT_EQ(volume->close(object), STATUS_SUCCESS);
  }
  EXPECT_LE(largest, 4u);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(host.memory.Live(), liveAfterMount) << "engine objects of closed paths were kept";
}

TEST_F(VolumeTest, WindowsNamesReachTheEngineTranslated) {
  ASSERT_NE(Mount(), nullptr);
  struct Case {
    std::u16string windowsPath;
    std::string engineName;
  };
  const Case cases[] = {
      {u"/a\uF02Bb", "a:b"},
      {u"/trail\uF029", "trail."},
      {u"/trail\uF028", "trail "},
      {u"/ctl\uF001x", "ctl\x01x"},
  };
  for (const Case& c : cases) {
    CTorvObject* object = Open(c.windowsPath);
    ASSERT_NE(object, nullptr) << c.engineName;
    // Cached paths are kept in the engine's form, not in the form that was asked for.
    EXPECT_EQ(object->path, "/" + c.engineName);
    uint32_t done = 0;
    char buffer[16] = {};
    // The files hold 3 or 5 bytes, so the buffer is large enough. Reading them shows that the
    // object has data behind it and not just the right name.
    EXPECT_EQ(volume->read(object, 0, buffer, sizeof buffer, &done), STATUS_SUCCESS);
    EXPECT_GT(done, 0u);
    EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
  }
  EXPECT_EQ(volume->cachedObjects(), 1u);
}

TEST_F(VolumeTest, AWindowsColonNeverAliasesADeeperCachedPath) {
  ASSERT_NE(Mount(), nullptr);
  // The image has both a file "a:b" and a directory "a" with a file "b". Holding the inner file
  // open keeps "/a/b" in the cache, the very text that a translated "/a:b" would produce.
  CTorvObject* inner = Open(u"/a/b");  // cached under "/a/b"
  ASSERT_NE(inner, nullptr);
  // "a:b" typed in Windows reaches the engine as "a/b", which no engine name holds.
  CTorvObject* object = nullptr;
  std::u16string last;
  EXPECT_EQ(volume->lookup(u"/a:b", &object, &last), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(object, inner);
  // The last name is what is missing, so its parent comes back, and that reference has to be
  // closed too.
  EXPECT_EQ(object, volume->root());
  EXPECT_EQ(last, u"a/b") << "the last name comes back in the engine's form, which a create refuses";
  volume->close(object);
  // The same name in the middle of a path is a missing directory, so the status changes and there
  // is no parent to return.
  EXPECT_EQ(volume->lookup(u"/a:b/c", &object), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(volume->close(inner), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
}

// ---- data ----

TEST_F(VolumeTest, ReadsWholeAndInPiecesAndClampsAtTheEnd) {
  ASSERT_NE(Mount(), nullptr);
  CTorvObject* big = Open(u"/big.bin");
  ASSERT_NE(big, nullptr);
  uint64_t size = 0;
  ASSERT_EQ(volume->getFileSize(big, &size), STATUS_SUCCESS);
  ASSERT_EQ(size, bigText.size());

  std::string whole(bigText.size(), '\0');
  uint32_t done = 0;
  ASSERT_EQ(volume->read(big, 0, whole.data(), static_cast<uint32_t>(whole.size()), &done), STATUS_SUCCESS);
  EXPECT_EQ(done, whole.size());
  EXPECT_EQ(whole, bigText);

  // The sizes sit one below and one above the 512-byte block and 4096 bytes, so reads start and
  // end off those boundaries. The file has 12388 bytes: pieces of 4097 give three full reads, then
  // 97 bytes, then 0.
  for (uint32_t piece : {1u, 511u, 513u, 4095u, 4097u}) {
    std::string assembled;
    std::string buffer(piece, '\0');
    for (uint64_t offset = 0;; offset += done) {
      ASSERT_EQ(volume->read(big, offset, buffer.data(), piece, &done), STATUS_SUCCESS);
      if (done == 0) break;
      // Only the bytes just read are taken, since after a short last read the buffer still holds
      // the tail of the piece before.
      assembled.append(buffer, 0, done);
    }
    EXPECT_EQ(assembled, bigText) << "pieces of " << piece;
  }

  struct Clamp {
    uint64_t offset;
    uint32_t count;
    uint32_t expected;
  };
  // With 12388 bytes, a read of 100 at 12378 gives 10. The offset ~0 - 5 plus 100 wraps round to
  // 94, which would look in range to a clamp that adds offset and count. Reading at or past the
  // end is a success with zero bytes.
  const Clamp clamps[] = {
      {size - 10, 100, 10}, {size, 100, 0}, {size + 1, 100, 0}, {~0ULL - 5, 100, 0}, {0, 0, 0},
  };
  for (const Clamp& c : clamps) {
    std::string buffer(100, '\0');
    // No case expects this value, so a count that read did not write is noticed.
    done = 12345;
    EXPECT_EQ(volume->read(big, c.offset, buffer.data(), c.count, &done), STATUS_SUCCESS) << c.offset;
    EXPECT_EQ(done, c.expected) << c.offset;
  }
  EXPECT_EQ(volume->close(big), STATUS_SUCCESS);

  CTorvObject* dir = Open(u"/docs");
  char byte;
  done = 7;
  EXPECT_EQ(volume->read(dir, 0, &byte, 1, &done), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(done, 0u);
  uint64_t dirSize = 7;
  EXPECT_EQ(volume->getFileSize(dir, &dirSize), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(dirSize, 0u);
  // The object is still a directory, yet the status is for the null buffer: parameters are checked
  // before the object's kind.
  EXPECT_EQ(volume->read(dir, 0, nullptr, 1, &done), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged("CTorvVolume line 902 ): Bad params( pObj"));
  EXPECT_EQ(volume->close(dir), STATUS_SUCCESS);

  // A failing device is an I/O error (EIO on Linux), not "access denied".
  CTorvObject* unread = Open(u"/docs/readme.txt");
  ASSERT_NE(unread, nullptr);
  // Set after the lookup, so the object is already open, and the file's data has not been read
  // before, so the read has to go to the device.
  device->FailReadsAt(0, device->GetSize());
  done = 9;
  std::string buffer(100, '\0');
  EXPECT_EQ(volume->read(unread, 0, buffer.data(), 100, &done), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(Logged("CTorvVolume line 934 ): FAILED. Torv error - 0xa000100c"));
  EXPECT_EQ(volume->close(unread), STATUS_SUCCESS);
}

TEST_F(VolumeTest, WritesAndNamespaceChangesAreRefusedOnAReadOnlyMount) {
  ASSERT_NE(Mount(), nullptr);
  CTorvObject* file = Open(u"/docs/readme.txt");
  ASSERT_NE(file, nullptr);
  uint32_t done = 5;
  EXPECT_EQ(volume->write(file, 0, "x", 1, &done), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(volume->setFileSize(file, 1), STATUS_MEDIA_WRITE_PROTECTED);
  // The in-memory driver has no unlink or rename: the engine's answer comes back mapped.
  EXPECT_EQ(volume->unlink(u"/docs/readme.txt"), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(volume->rename(u"/docs/readme.txt", file, u"/docs/sub/moved.txt"), STATUS_NOT_IMPLEMENTED);
  // The missing parent is found before the engine is asked, or this would be
  // STATUS_NOT_IMPLEMENTED like the calls above.
  EXPECT_EQ(volume->unlink(u"/missing/x"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(volume->rename(u"/docs/readme.txt", nullptr, u"/x"), STATUS_INVALID_PARAMETER);
  // The refused rename must leave the open object under its old path.
  EXPECT_EQ(file->path, "/docs/readme.txt");
  EXPECT_EQ(volume->close(file), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u) << "a refused change leaked references";
  EXPECT_EQ(volume->root()->references, 1);
}

// ---- listings ----

TEST_F(VolumeTest, ListingGivesEngineNamesSizesAndAttributes) {
  ASSERT_NE(Mount(), nullptr);
  struct Expected {
    uint32_t attributes;
    uint64_t size;
  };
  // Names are expected in the engine's form, such as "a:b", not the Windows one. Hidden goes with
  // a leading dot, which covers "." and ".." too, and read-only with a file mode of 0444.
  // Directories report size 0.
  const std::map<std::u16string, Expected> expected = {
      {u".", {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0}},
      {u"..", {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0}},
      {u"docs", {FILE_ATTRIBUTE_DIRECTORY, 0}},
      {u"big.bin", {0, bigText.size()}},  // a writable file: no attribute bit at all
      {u"ro.txt", {FILE_ATTRIBUTE_READONLY, 2}},
      {u".hidden", {FILE_ATTRIBUTE_HIDDEN, 1}},
      {u".hidden_ro", {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, 1}},
      {u".hdir", {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0}},
      {u"a:b", {0, 5}},
      {u"a", {FILE_ATTRIBUTE_DIRECTORY, 0}},
      {u"trail.", {0, 3}},
      {u"trail ", {0, 5}},
      {u"ctl\x01x", {0, 3}},
      {platform::utf8ToUtf16(std::string(255, 'n')), {0, 4}},
      {u"empty", {FILE_ATTRIBUTE_DIRECTORY, 0}},
  };
  const auto entries = List(volume->root());
  std::set<std::u16string> seen;
  for (const FindData& entry : entries) {
    const auto name = nameOf(entry);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    auto it = expected.find(name);
    // This must stop the test, because the iterator is dereferenced below.
    ASSERT_NE(it, expected.end()) << platform::utf16ToUtf8(name);
    EXPECT_EQ(entry.dwFileAttributes, it->second.attributes) << platform::utf16ToUtf8(name);
    EXPECT_EQ(entry.fileSize(), it->second.size) << platform::utf16ToUtf8(name);
    EXPECT_NE(entry.ftLastWriteTime.value(), 0u);
  }
  // Every name seen is unique and was found in the table, so equal counts mean that no expected
  // entry is missing.
  EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(VolumeTest, ListingByNameAndEmptiness) {
  ASSERT_NE(Mount(), nullptr);
  CTorvObject* docsDir = Open(u"/docs");
  FindData data;
  // A null enumerator starts a new search; readDir fills it in and the caller closes it. It is set
  // back to null before each new search below.
  TORV::CEntryNumerator* enumerator = nullptr;
  ASSERT_EQ(volume->readDir(docsDir, u"readme.txt", &data, &enumerator), STATUS_SUCCESS);
  EXPECT_EQ(nameOf(data), u"readme.txt");
  EXPECT_EQ(data.fileSize(), readmeText.size());
  volume->closeEnumerator(enumerator);
  enumerator = nullptr;
  // This driver compares names exactly, so another case is another name.
  EXPECT_EQ(volume->readDir(docsDir, u"README.TXT", &data, &enumerator), STATUS_OBJECT_NAME_NOT_FOUND);
  volume->closeEnumerator(enumerator);

  CTorvObject* file = Open(u"/docs/readme.txt");
  enumerator = nullptr;
  EXPECT_EQ(volume->readDir(file, &data, &enumerator), STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(enumerator, nullptr);
  // False also comes back for something that is not a directory, so it does not prove that there
  // are entries.
  EXPECT_FALSE(volume->isDirEmpty(file));

  CTorvObject* empty = Open(u"/empty");
  EXPECT_TRUE(volume->isDirEmpty(empty)) << "\".\" and \"..\" are not entries";
  EXPECT_FALSE(volume->isDirEmpty(docsDir));
  for (CTorvObject* object : {file, empty, docsDir}) EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
}

}  // namespace
