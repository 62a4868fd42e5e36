// Namespace changes on a writable mount, over an in-memory driver whose
// directories accept create, unlink and rename (the tree itself only grows)
// and look names up ignoring case.
#include <gtest/gtest.h>

#include <string>

#include "VolumeFixture.h"
#include "WritableMemFs.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"

namespace {

using TORV::Status;
using TORV::u32;

class WritableVolumeTest : public VolumeTest {
 protected:
  // Calls CTorvVolume::mount itself because it needs a factory of its own. The given flags are
  // added to those the driver reports from Init, which lets a test play a driver with limits.
  void MountWritable(u32 reportedFlags = 0) {
    device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice(), 512, false);
    volume = CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device.get(), kMemFsType, ugm,
                                false, &initFlags, [this, reportedFlags](api::IMemoryManager*, api::IStringManager*, api::ITime*,
                                                          api::ILog*) {
                                  // Allocated from the host's memory so that the leak check in
                                  // TearDown counts it.
                                  auto* writable = new (&host.memory) WritableMemFs(host, &image);
                                  writable->reportedFlags = reportedFlags;
                                  fs = writable;
                                  return static_cast<TORV::CFileSystem*>(writable);
                                });
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_NE(volume, nullptr);
  }
};

TEST_F(WritableVolumeTest, ADriverThatCanOnlyReadMakesTheMountReadOnly) {
  // The device is writable and the caller asks for writing, so the driver's flag is the one reason
  // left for a read-only mount.
  MountWritable(CTorvVolume::kInitFlagReadOnly);
  EXPECT_EQ(initFlags, CTorvVolume::kInitFlagReadOnly);
  EXPECT_TRUE(volume->isReadOnly());
  EXPECT_TRUE(Logged("RO mode activated( Flag EXTFS2_FLAGS_READONLY_SUPPORT is on )"));
  EXPECT_FALSE(fs->IsDirty()) << "the volume state was written";
  EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
  EXPECT_EQ(device->Flushes(), 0);
}

TEST_F(WritableVolumeTest, OtherSpellingsOfACachedPathShareOneObject) {
  MountWritable();
  CTorvObject* exact = Open(u"/docs/readme.txt");
  ASSERT_NE(exact, nullptr);
  // Taken with the file open, so that the second open must add nothing lasting.
  const long live = host.memory.Live();
  // The driver finds the entry under this spelling too. The volume must then return the object it
  // already has and let go of whatever the engine opened for the second path.
  CTorvObject* folded = Open(u"/DOCS/ReadMe.TXT");
  EXPECT_EQ(folded, exact);
  EXPECT_EQ(host.memory.Live(), live) << "the second engine objects were kept";
  EXPECT_EQ(exact->references, 2);
  // The root, docs and readme.txt; a second set under the other spelling would make it 5.
  EXPECT_EQ(volume->cachedObjects(), 3u);
  EXPECT_EQ(volume->close(folded), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(exact), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

TEST_F(WritableVolumeTest, RenameToAnotherDirectoryMovesReferencesAndPaths) {
  MountWritable();
  ASSERT_FALSE(volume->isReadOnly());
  CTorvObject* file = Open(u"/docs/readme.txt");
  ASSERT_NE(file, nullptr);
  // Kept without a reference of its own. It stays valid because the file pins docs before the
  // rename, and after it the chain from moved.txt through sub does.
  CTorvObject* docsDir = file->parent;
  ASSERT_EQ(volume->rename(u"/docs/readme.txt", file, u"/docs/sub/moved.txt"), STATUS_SUCCESS);
  EXPECT_EQ(file->path, "/docs/sub/moved.txt");
  ASSERT_NE(file->parent, docsDir);
  EXPECT_EQ(file->parent->path, "/docs/sub");
  EXPECT_EQ(file->parent->references, 1) << "the new parent is pinned by the moved object only";
  EXPECT_EQ(docsDir->references, 1) << "docs is pinned through sub only";
  // The new path is found in the cache, without the engine.
  CTorvObject* again = Open(u"/docs/sub/moved.txt");
  EXPECT_EQ(again, file);
  EXPECT_EQ(volume->close(again), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(file), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

TEST_F(WritableVolumeTest, RenamingADirectoryMovesItsCachedChildren) {
  MountWritable();
  CTorvObject* deep = Open(u"/docs/sub/deep.txt");
  CTorvObject* sub = Open(u"/docs/sub");
  ASSERT_NE(deep, nullptr);
  // At this point sub has two references, its own open and the one through deep.txt, and both must
  // leave docs and count on the root instead.
  ASSERT_EQ(volume->rename(u"/docs/sub", sub, u"/renamed"), STATUS_SUCCESS);
  EXPECT_EQ(sub->path, "/renamed");
  // The new path replaces the front part of each cached path below the directory: "/docs/sub"
  // becomes "/renamed" and "/deep.txt" stays.
  EXPECT_EQ(deep->path, "/renamed/deep.txt");
  EXPECT_EQ(sub->parent, volume->root());
  CTorvObject* viaNewPath = Open(u"/renamed/deep.txt");
  EXPECT_EQ(viaNewPath, deep);
  // One close for each open: two for deep.txt, one for sub.
  for (CTorvObject* object : {viaNewPath, deep, sub}) EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

TEST_F(WritableVolumeTest, CreateAndUnlink) {
  MountWritable();
  CTorvObject* parent = nullptr;
  std::u16string last;
  // The name is missing, so the parent comes back referenced, along with the name to create in it.
  ASSERT_EQ(volume->lookup(u"/docs/new.txt", &parent, &last), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(last, u"new.txt");
  CTorvObject* created = nullptr;
  // In octal, 0100000 marks a regular file and 0644 holds the permissions; the driver must get
  // both parts.
  const UgmRecord fileUgm{1, 2, 0100644};
  ASSERT_EQ(volume->create(parent, last, fileUgm, &created), STATUS_SUCCESS);
  EXPECT_EQ(WritableDir::lastMode, 0100644u);
  EXPECT_EQ(created->path, "/docs/new.txt");
  EXPECT_EQ(created->parent, parent);
  // The lookup's references on the parent chain now belong to the new object.
  EXPECT_EQ(volume->close(created), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);

  // One byte over the 255 that a name may have.
  EXPECT_EQ(volume->create(volume->root(), std::u16string(256, u'x'), fileUgm, &created), STATUS_OBJECT_PATH_INVALID);
  EXPECT_EQ(volume->create(volume->root(), u"", fileUgm, &created), STATUS_INVALID_PARAMETER);
  // Nothing has this path open now. The driver just records the call, so the entry itself stays in
  // the tree.
  EXPECT_EQ(volume->unlink(u"/docs/new.txt"), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

// A rename asks whether its new name is taken: the driver's lookup answers
// (a folder's index, not a listing of every entry), and only where it finds
// another spelling of the name does a listing tell whether this one is there.
TEST_F(WritableVolumeTest, AnEntryByNameIsLookedUpAndListedOnlyForAnotherSpelling) {
  MountWritable();
  // Hides the fixture's member of the same name, which is an inode number.
  CTorvObject* docs = Open(u"/docs");
  ASSERT_NE(docs, nullptr);
  struct Case {
    std::u16string name;
    NtStatus status;
    // How many listings the driver is expected to start for this name.
    int listings;
  };
  const Case cases[] = {
      {u"readme.txt", STATUS_SUCCESS, 0},
      {u"absent.txt", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"README.TXT", STATUS_OBJECT_NAME_NOT_FOUND, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::utf16ToUtf8(c.name));
    // The counter is static and carries over from earlier cases and tests, so only the difference
    // counts.
    const int before = WritableDir::listings;
    FindData entry;
    TORV::CEntryNumerator* enumerator = nullptr;
    EXPECT_EQ(volume->readDir(docs, c.name, &entry, &enumerator), c.status);
    // An answer from the lookup alone may leave no enumerator to close.
    if (enumerator) volume->closeEnumerator(enumerator);
    EXPECT_EQ(WritableDir::listings - before, c.listings);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::u16string(entry.cFileName), c.name);
    }
  }
  EXPECT_EQ(volume->close(docs), STATUS_SUCCESS);
}

// A name that crossed in its Windows form (private-use characters for what
// Windows forbids) reaches the engine translated back for a create, a rename
// and an unlink alike, as for a lookup; a Windows ':' (the engine's '/') is
// no name to create.
TEST_F(WritableVolumeTest, WindowsNamesAreCreatedRenamedAndUnlinkedInTheEngineForm) {
  MountWritable();
  CTorvObject* parent = nullptr;
  std::u16string last;
  ASSERT_EQ(volume->lookup(u"/docs/12\uF02B00.log", &parent, &last), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(last, u"12:00.log");
  CTorvObject* created = nullptr;
  // The name goes in as lookup returned it, already in the engine's form.
  ASSERT_EQ(volume->create(parent, last, UgmRecord{1, 2, 0100644}, &created), STATUS_SUCCESS);
  EXPECT_EQ(created->path, "/docs/12:00.log");
  // Asking again in the Windows form must lead to the object just created, which now has two
  // references.
  CTorvObject* again = Open(u"/docs/12\uF02B00.log");
  EXPECT_EQ(again, created) << "the created name is not the one looked up";
  ASSERT_EQ(volume->rename(u"/docs/12\uF02B00.log", created, u"/docs/r\uF025\uF029"), STATUS_SUCCESS);
  // Both names arrive translated: F02B is ":", F025 is "?" and F029 is ".".
  EXPECT_EQ(WritableDir::lastRenamed, (std::pair<std::string, std::string>{"12:00.log", "r?."}));
  EXPECT_EQ(created->path, "/docs/r?.");
  EXPECT_EQ(volume->close(again), STATUS_SUCCESS);
  EXPECT_EQ(volume->close(created), STATUS_SUCCESS);
  EXPECT_EQ(volume->unlink(u"/docs/r\uF025\uF029"), STATUS_SUCCESS);
  EXPECT_EQ(WritableDir::lastUnlinked, "r?.");

  // Here the Windows ":" turns into "/", so the last name is "a/b", which the create below
  // refuses.
  ASSERT_EQ(volume->lookup(u"/docs/a:b", &parent, &last), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(volume->create(parent, last, UgmRecord{1, 2, 0100644}, &created), STATUS_OBJECT_NAME_INVALID);
  // A refused create does not take over the lookup's reference, so the parent is closed here,
  // unlike after the successful create above.
  EXPECT_EQ(volume->close(parent), STATUS_SUCCESS);
  EXPECT_EQ(volume->cachedObjects(), 1u);
  EXPECT_EQ(volume->root()->references, 1);
}

}  // namespace
