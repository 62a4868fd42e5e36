// The Dokan callbacks of a mount over an in-memory engine file system: first
// called directly, then through a real FUSE mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "apfs/ApfsFormat.h"
#include "common/CLogger.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "mounter/volumeManager/tests/VolumeFixture.h"
#include "mounter/volumeManager/tests/WritableMemFs.h"
#include "platform/DriveLetters.h"
#include "platform/Unicode.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/SharedFixture.h"
#include "testhost/MemFs.h"

namespace {

namespace dokan = platform::dokan;
namespace fs = std::filesystem;

// The value is FILE_SHARE_READ, FILE_SHARE_WRITE and FILE_SHARE_DELETE together (1 + 2 + 4), so an
// open with this default never blocks a later one through its share mode.
constexpr std::uint32_t kShareAll = 7;
constexpr std::uint32_t kMemFsType = 0x80;
constexpr std::uint32_t kRead = dokan::FILE_READ_DATA, kWrite = dokan::FILE_WRITE_DATA;

// Filled by collect(). It is a global because the listing callbacks receive a plain function
// pointer with no room for a capture, so a test must clear it before each listing it wants to
// inspect.
std::vector<std::u16string> g_listed;
int collect(dokan::WIN32_FIND_DATAW* data, dokan::DOKAN_FILE_INFO*) {
  g_listed.emplace_back(data->cFileName);
  return 0;
}

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened yields
// an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixture that plays the part of the Dokan library. init() puts a context over the in-memory image
// and stores its address in options.GlobalContext, fileInfo() points each request at those
// options, and the callbacks in ops find the context that way. Tests then pair open() with close()
// and use openPaths() to see whether anything stayed behind.
class DokanBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using TORV::kRootInode;
    docs = image.AddDir(kRootInode, "docs");
    // The byte at offset n is 'a' + n % 26, so a read from a wrong offset shows up in the content.
    // Offset 1000 gives 1000 % 26 = 12, which is 'm'.
    for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    image.AddFile(docs, "a.txt", text);
    image.AddFile(docs, "b.TXT", "upper");
    TORV::u64 sub = image.AddDir(docs, "sub");
    image.AddFile(sub, "deep.txt", "deep");
    // A colon and a trailing dot are not usable in Windows names, so these two entries exercise
    // the name translation in both directions.
    image.AddFile(kRootInode, "c:d", "colon");
    image.AddFile(kRootInode, "dot.", "dot");
    image.AddDir(kRootInode, "empty");
    image.AddFile(kRootInode, "big.bin", std::string(2 << 20, 'B'));
    // The managers are installed for the whole process and point into this fixture's host, so
    // TearDown has to take them out again before host is destroyed.
    setTorvManagers({&host.memory, &host.strings, &host.time, &host.log});
  }
  // The order matters: the context is destroyed while the managers are still installed, because
  // its engine objects were allocated through them. Only then can the count of live allocations be
  // expected to be zero.
  void TearDown() override {
    context.reset();
    setTorvManagers({});
    EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
  }

  // The device is built from the image at this moment, so entries have to be added to the image
  // before the call. The context keeps using the device, which therefore must outlive it.
  MounterError init(const std::u16string& mountPoint = u"T:\\", bool readOnly = true) {
    device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice(), 512, readOnly);
    // 438 is octal 0666, the permission bits from which the modes of created files and directories
    // are derived.
    UgmRecord ugm{0xFFFE, 0xFFFE, 438};
    // APFS mounts are always read-only; the in-memory driver's own type can be written.
    const std::uint32_t fsType = readOnly ? CTorvVolume::kFsTypeApfs : kMemFsType;
    // The last argument replaces the real driver with an in-memory one. The writable variant is
    // allocated from host.memory, so it counts in the leak check of TearDown.
    MounterError result = initFileSystem(mountPoint, event, ugm, device.get(), fsType, &context,
                                         &initFlags, [&](auto*, auto*, auto*, auto*) -> TORV::CFileSystem* {
                                           if (readOnly) return testhost::MemFileSystem::Create(host, &image);
                                           return new (&host.memory) WritableMemFs(host, &image);
                                         });
    // The callbacks reach the context only through this value. After a failed initialisation the
    // pointer is null and the value is 0, which the callbacks see as having no context.
    options.GlobalContext = reinterpret_cast<std::uintptr_t>(context.get());
    return result;
  }

  dokan::DOKAN_FILE_INFO fileInfo() {
    dokan::DOKAN_FILE_INFO info{};
    info.DokanOptions = &options;
    return info;
  }
  // Starts from a fresh request each time, so Context is 0 before the call and a nonzero value
  // afterwards comes from this open. Passing an info that still holds an open handle would lose
  // that handle. File attributes are fixed at 0; a test that needs others calls ZwCreateFile
  // itself.
  NtStatus open(const std::u16string& path, dokan::DOKAN_FILE_INFO& info, std::uint32_t access = kRead,
                std::uint32_t disposition = dokan::FILE_OPEN, std::uint32_t createOptions = 0,
                std::uint32_t share = kShareAll) {
    info = fileInfo();
    return ops.ZwCreateFile(path.c_str(), nullptr, access, 0, share, disposition, createOptions, &info);
  }
  // Dokan delivers Cleanup before CloseFile for a handle, and the tests keep that order. The path
  // has to be the current one, so a renamed file is closed under its new name.
  void close(const std::u16string& path, dokan::DOKAN_FILE_INFO& info) {
    ops.Cleanup(path.c_str(), &info);
    ops.CloseFile(path.c_str(), &info);
  }
  // Counts entries in the table of open objects, not handles: two opens of the same path give 1.
  // The table has its own lock, which must be held while reading its size.
  std::size_t openPaths() {
    std::lock_guard<std::mutex> guard(context->openObjects->lock);
    return context->openObjects->size();
  }

  TempRoot root;
  testhost::Host host;
  testhost::MemImage image;
  TORV::u64 docs = 0;
  std::string text;
  std::unique_ptr<testhost::MemBlockDevice> device;
  // Shared between the context and whoever waits for the mount, so either side may go first.
  std::shared_ptr<CMountedEvent> event = std::make_shared<CMountedEvent>();
  // Declared after host, image and device, so even without TearDown it would be destroyed before
  // the things it uses.
  std::unique_ptr<CDokanContext> context;
  std::uint32_t initFlags = 0;
  dokan::DOKAN_OPTIONS options;
  dokan::DOKAN_OPERATIONS ops = torvDokanOperations();
};

TEST_F(DokanBridgeTest, CreateRequestsAreDecided) {
  ASSERT_EQ(init(), MOUNTER_OK);
  struct Case {
    std::u16string path;
    std::uint32_t disposition, options;
    NtStatus expected;
  };
  const std::uint32_t kDir = dokan::FILE_DIRECTORY_FILE, kNonDir = dokan::FILE_NON_DIRECTORY_FILE,
                      kDeleteOnClose = dokan::FILE_DELETE_ON_CLOSE;
  // Several rows fix the order of the checks. Creating the existing a.txt reports the collision
  // and not the write protection, and FILE_OVERWRITE_IF with the directory option is a bad
  // parameter even though the volume is read-only. A missing parent, or a file used as a parent,
  // gives PATH_NOT_FOUND; a missing last component gives NAME_NOT_FOUND.
  const Case cases[] = {
      {u"\\", dokan::FILE_OPEN, kNonDir, STATUS_FILE_IS_A_DIRECTORY},
      {u"\\", dokan::FILE_OPEN, kDeleteOnClose, STATUS_CANNOT_DELETE},
      {u"\\docs\\a.txt", dokan::FILE_OPEN, kDir | kNonDir, STATUS_INVALID_PARAMETER},
      {u"\\docs\\a.txt", dokan::FILE_OPEN, dokan::FILE_OPEN_BY_FILE_ID, STATUS_NOT_IMPLEMENTED},
      {u"\\nodir\\sub\\x", dokan::FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\docs\\missing", dokan::FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\docs\\a.txt", dokan::FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION},
      {u"\\docs\\a.txt", dokan::FILE_OPEN, kDeleteOnClose, STATUS_MEDIA_WRITE_PROTECTED},
      {u"\\docs\\new", dokan::FILE_CREATE, 0, STATUS_MEDIA_WRITE_PROTECTED},
      {u"\\docs\\new", dokan::FILE_OVERWRITE_IF, kDir, STATUS_INVALID_PARAMETER},
      {u"\\docs\\a.txt", dokan::FILE_OPEN, kDir, STATUS_NOT_A_DIRECTORY},
      {u"\\docs", dokan::FILE_OPEN, kNonDir, STATUS_FILE_IS_A_DIRECTORY},
      {u"\\docs\\a.txt\\x", dokan::FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\c\xF02B" u"d", dokan::FILE_OPEN, kNonDir, STATUS_SUCCESS},  // the engine's "c:d"
      {u"\\dot\xF029", dokan::FILE_OPEN, kNonDir, STATUS_SUCCESS},     // the engine's "dot."
      {u"\\docs\\", dokan::FILE_OPEN, kDir, STATUS_SUCCESS},
      {u"\\", dokan::FILE_OPEN, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    dokan::DOKAN_FILE_INFO info;
    EXPECT_EQ(open(c.path, info, kRead, c.disposition, c.options), c.expected) << platform::utf16ToUtf8(c.path);
    // A refused open must leave Context at 0, and such a request is not closed. Only successful
    // opens are, and closing must reset Context.
    if (c.expected == STATUS_SUCCESS) {
      EXPECT_NE(info.Context, 0u);
      close(c.path, info);
      EXPECT_EQ(info.Context, 0u);
    } else {
      EXPECT_EQ(info.Context, 0u);
    }
  }
  // Covers all rows at once: an entry left by any refused or closed open would still be counted
  // here.
  EXPECT_EQ(openPaths(), 0u);
  EXPECT_EQ(context->volume->cachedObjects(), 1u);  // only the root is left
}

// Handles on one path share a context whose lifetime follows the last handle, while share modes
// and create options are still checked for each open separately.
TEST_F(DokanBridgeTest, SecondOpensShareOneContext) {
  ASSERT_EQ(init(), MOUNTER_OK);
  const std::u16string path = u"\\docs\\a.txt";
  dokan::DOKAN_FILE_INFO first, second, writer, creator;
  ASSERT_EQ(open(path, first, kRead, dokan::FILE_OPEN, 0, dokan::FILE_SHARE_READ), STATUS_SUCCESS);
  ASSERT_EQ(open(path, second, kRead, dokan::FILE_OPEN, 0, dokan::FILE_SHARE_READ), STATUS_SUCCESS);
  EXPECT_EQ(first.Context, second.Context);
  // The first two handles allow only FILE_SHARE_READ, so a request for write access conflicts with
  // them. The volume being read-only is not what decides the answer here.
  EXPECT_EQ(open(path, writer, kWrite, dokan::FILE_OPEN, 0, dokan::FILE_SHARE_READ), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(open(path, creator, kRead, dokan::FILE_CREATE), STATUS_OBJECT_NAME_COLLISION);
  dokan::DOKAN_FILE_INFO dir;
  EXPECT_EQ(open(path, dir, kRead, dokan::FILE_OPEN, dokan::FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
  // Two successful and three refused opens leave one entry, so the refusals neither added an entry
  // nor removed the existing one.
  EXPECT_EQ(openPaths(), 1u);
  close(path, first);
  EXPECT_EQ(openPaths(), 1u);
  // The context (a whole pointer) still serves the other handle.
  char buffer[8] = {};
  std::uint32_t done = 0;
  EXPECT_EQ(ops.ReadFile(path.c_str(), buffer, 3, &done, 0, &second), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, done), "abc");
  close(path, second);
  EXPECT_EQ(openPaths(), 0u);
}

TEST_F(DokanBridgeTest, ReadsAreClampedToTheFileSize) {
  ASSERT_EQ(init(), MOUNTER_OK);
  const std::u16string path = u"\\docs\\a.txt";
  dokan::DOKAN_FILE_INFO info;
  ASSERT_EQ(open(path, info), STATUS_SUCCESS);
  std::vector<char> buffer(4096, '#');
  struct Case {
    std::int64_t offset;
    std::uint32_t expected;
  };
  // The request is always 4096 bytes against a file of 3000. From offset 1000 it returns 3000 -
  // 1000 = 2000 bytes; at or beyond the end it succeeds with 0 bytes and is not an error.
  for (Case c : {Case{1000, 2000}, Case{0, 3000}, Case{3000, 0}, Case{5000, 0}}) {
    std::uint32_t done = 0;
    EXPECT_EQ(ops.ReadFile(path.c_str(), buffer.data(), 4096, &done, c.offset, &info), STATUS_SUCCESS);
    EXPECT_EQ(done, c.expected) << c.offset;
    if (done) {
      EXPECT_EQ(std::string(buffer.data(), done), text.substr(static_cast<size_t>(c.offset), done));
    }
  }
  std::uint32_t done = 0;
  // Only a negative offset is invalid, unlike one past the end.
  EXPECT_EQ(ops.ReadFile(path.c_str(), buffer.data(), 10, &done, -1, &info), STATUS_INVALID_PARAMETER);
  dokan::DOKAN_FILE_INFO dir;
  ASSERT_EQ(open(u"\\docs", dir), STATUS_SUCCESS);
  EXPECT_EQ(ops.ReadFile(u"\\docs", buffer.data(), 10, &done, 0, &dir), STATUS_ACCESS_DENIED);
  close(u"\\docs", dir);
  close(path, info);
}

TEST_F(DokanBridgeTest, ListingsMatchPatternsAndTranslateNames) {
  ASSERT_EQ(init(), MOUNTER_OK);
  dokan::DOKAN_FILE_INFO root, docsDir;
  ASSERT_EQ(open(u"\\", root), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs", docsDir), STATUS_SUCCESS);
  g_listed.clear();
  EXPECT_EQ(ops.FindFiles(u"\\", &collect, &root), STATUS_SUCCESS);
  // Collected into a set because the order of a listing is not part of what is checked.
  std::set<std::u16string> names(g_listed.begin(), g_listed.end());
  // The first escape is split from the d after it because d is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(names, (std::set<std::u16string>{u"docs", u"c\xF02B" u"d", u"dot\xF029", u"empty", u"big.bin"}));
  struct Case {
    std::u16string pattern;
    std::set<std::u16string> expected;
  };
  // Patterns are applied to the names in \docs: a.txt, b.TXT and sub. The double quote is the
  // Windows wildcard form of a dot, so a"txt finds a.txt.
  const Case cases[] = {
      {u"*.TXT", {u"b.TXT"}},  // case-sensitive
      {u"*.txt", {u"a.txt"}},
      {u"?.txt", {u"a.txt"}},
      {u"a\"txt", {u"a.txt"}},
      {u"s*", {u"sub"}},
      {u"none*", {}},
  };
  for (const Case& c : cases) {
    g_listed.clear();
    // A pattern that matches nothing still succeeds; it only leaves the list empty.
    EXPECT_EQ(ops.FindFilesWithPattern(u"\\docs", c.pattern.c_str(), &collect, &docsDir), STATUS_SUCCESS);
    EXPECT_EQ(std::set<std::u16string>(g_listed.begin(), g_listed.end()), c.expected) << platform::utf16ToUtf8(c.pattern);
  }
  dokan::DOKAN_FILE_INFO file;
  ASSERT_EQ(open(u"\\docs\\a.txt", file), STATUS_SUCCESS);
  EXPECT_EQ(ops.FindFiles(u"\\docs\\a.txt", &collect, &file), STATUS_ACCESS_DENIED);
  close(u"\\docs\\a.txt", file);
  close(u"\\docs", docsDir);
  close(u"\\", root);
}

// Each change must be answered with the write protection status instead of a success that does
// nothing, while requests that alter nothing go through.
TEST_F(DokanBridgeTest, AReadOnlyVolumeRefusesChangesHonestly) {
  ASSERT_EQ(init(), MOUNTER_OK);
  const std::u16string path = u"\\docs\\a.txt";
  dokan::DOKAN_FILE_INFO file, dir, root;
  // Asking for DELETE access is accepted even on a read-only volume. The refusal comes later, when
  // the deletion itself is requested.
  ASSERT_EQ(open(path, file, kRead | dokan::DELETE), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs", dir), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\", root), STATUS_SUCCESS);
  dokan::FILETIME when{1, 1};
  // The calls are stored as functions so that one loop can run them and name the failing one. They
  // capture the handles by reference, so those must stay open until the loop is done.
  const std::vector<std::pair<const char*, std::function<NtStatus()>>> changes = {
      {"DeleteFile", [&] { return ops.DeleteFile(path.c_str(), &file); }},
      {"DeleteDirectory", [&] { return ops.DeleteDirectory(u"\\docs", &dir); }},
      {"SetFileTime", [&] { return ops.SetFileTime(path.c_str(), &when, &when, &when, &file); }},
      {"SetFileAttributes", [&] { return ops.SetFileAttributes(path.c_str(), dokan::FILE_ATTRIBUTE_READONLY, &file); }},
      {"WriteFile", [&] {
         std::uint32_t done = 0;
         return ops.WriteFile(path.c_str(), "x", 1, &done, 0, &file);
       }},
      {"FlushFileBuffers", [&] { return ops.FlushFileBuffers(path.c_str(), &file); }},
      {"SetEndOfFile", [&] { return ops.SetEndOfFile(path.c_str(), 1, &file); }},
      {"MoveFile", [&] { return ops.MoveFile(path.c_str(), u"\\docs\\z.txt", false, &file); }},
  };
  for (const auto& [what, change] : changes) EXPECT_EQ(change(), STATUS_MEDIA_WRITE_PROTECTED) << what;
  // What changes nothing still succeeds.
  EXPECT_EQ(ops.SetFileAttributes(path.c_str(), 0, &file), STATUS_SUCCESS);
  EXPECT_EQ(ops.LockFile(path.c_str(), 0, 10, &file), STATUS_SUCCESS);
  EXPECT_EQ(ops.UnlockFile(path.c_str(), 0, 10, &file), STATUS_SUCCESS);
  // Moving a file onto its own path is no change and succeeds. The next two targets, lost+found
  // and the root, are turned down for what they are, before write protection is considered.
  EXPECT_EQ(ops.MoveFile(path.c_str(), path.c_str(), false, &file), STATUS_SUCCESS);
  EXPECT_EQ(ops.MoveFile(path.c_str(), u"\\lost+found", true, &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ops.MoveFile(path.c_str(), u"\\", true, &file), STATUS_INVALID_PARAMETER);
  close(path, file);
  close(u"\\docs", dir);
  close(u"\\", root);
  dokan::DOKAN_FILE_INFO again;
  ASSERT_EQ(open(path, again), STATUS_SUCCESS);  // nothing was deleted
  dokan::BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_EQ(ops.GetFileInformation(path.c_str(), &information, &again), STATUS_SUCCESS);
  EXPECT_EQ(information.nFileSizeLow, 3000u);
  close(path, again);
}

TEST_F(DokanBridgeTest, VolumeInformationAndSecurity) {
  ASSERT_EQ(init(), MOUNTER_OK);
  dokan::DOKAN_FILE_INFO info = fileInfo();
  std::uint64_t available = 0, total = 0, free = 0;
  ASSERT_EQ(ops.GetDiskFreeSpace(&available, &total, &free, &info), STATUS_SUCCESS);
  // The image is the reference: block size times the number of blocks must come back in bytes.
  EXPECT_EQ(total, static_cast<std::uint64_t>(image.BlockSize()) * image.TotalBlocks());
  EXPECT_EQ(available, free);
  std::uint64_t updatedTotal = 0, updatedFree = 0;
  std::u16string label;
  // The same figures are available without a Dokan request, straight from the context. A null
  // context returns false.
  EXPECT_TRUE(updateVolumeInfo(context.get(), &updatedTotal, &updatedFree, &label));
  EXPECT_EQ(updatedTotal, total);
  EXPECT_EQ(updatedFree, free);
  EXPECT_EQ(label, u"MemVolume");
  EXPECT_FALSE(updateVolumeInfo(nullptr, &updatedTotal, &updatedFree, &label));

  char16_t name[4], fsName[32];
  std::uint32_t serial = 0, maxComponent = 0, flags = 0;
  // The name buffer holds 4 characters, so "MemVolume" is cut to "Mem" plus the terminator and the
  // call still succeeds. A short label buffer is not an error, unlike the short security buffer
  // below.
  ASSERT_EQ(ops.GetVolumeInformation(name, 4, &serial, &maxComponent, &flags, fsName, 32, &info), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Mem");  // cut to the buffer
  EXPECT_EQ(std::u16string(fsName), u"memfs");
  EXPECT_EQ(maxComponent, 260u);
  EXPECT_EQ(flags, 0x80107u);

  std::uint32_t securityInformation = 7, needed = 0;
  // Filled with 0xAA so that the zeroing of a buffer that is too small can be seen. The call also
  // reports the 72 bytes it needs, which the second attempt then supplies.
  std::vector<std::uint8_t> small(16, 0xAA);
  EXPECT_EQ(ops.GetFileSecurity(u"\\", &securityInformation, small.data(), 16, &needed, &info), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small, std::vector<std::uint8_t>(16, 0));
  ASSERT_EQ(needed, 72u);
  std::vector<std::uint8_t> descriptor(needed);
  EXPECT_EQ(ops.GetFileSecurity(u"\\", &securityInformation, descriptor.data(), needed, &needed, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(descriptor[0], 1);                         // revision
  // The control word is little-endian: the low byte comes from index 2, the high byte from index
  // 3.
  EXPECT_EQ(descriptor[2] | descriptor[3] << 8, 0x8004);  // self-relative, DACL present
  const std::vector<std::uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(descriptor.begin() + 48, descriptor.begin() + 60), everyone);  // owner
  // A missing information pointer gives 0xC0070057, the same value Mounted returns for a missing
  // context, and not STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ops.GetFileSecurity(u"\\", nullptr, descriptor.data(), needed, &needed, &info), 0xC0070057u);
}

// Neither handle is closed by the test, so the empty table and the single cached object can only
// be the work of Unmounted.
TEST_F(DokanBridgeTest, UnmountDropsOpenContexts) {
  ASSERT_EQ(init(), MOUNTER_OK);
  dokan::DOKAN_FILE_INFO a, b;
  ASSERT_EQ(open(u"\\docs\\a.txt", a), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs\\sub\\deep.txt", b), STATUS_SUCCESS);
  dokan::DOKAN_FILE_INFO info = fileInfo();
  EXPECT_EQ(ops.Unmounted(&info), STATUS_SUCCESS);
  EXPECT_EQ(openPaths(), 0u);
  EXPECT_EQ(context->volume->cachedObjects(), 1u);
  // TearDown checks that destroying the context gives every allocation back.
}

// Calls initFileSystem directly instead of init(), to control each argument. Whatever the reason
// for a refusal, the context must stay null.
TEST_F(DokanBridgeTest, InitRefusesBadRequests) {
  device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice(), 512, true);
  UgmRecord ugm{0xFFFE, 0xFFFE, 438};
  EXPECT_EQ(initFileSystem(u"", event, ugm, device.get(), CTorvVolume::kFsTypeApfs, &context, &initFlags),
            MOUNTER_INVALID_PARAMETERS);
  EXPECT_EQ(initFileSystem(u"T:\\", event, ugm, nullptr, CTorvVolume::kFsTypeApfs, &context, &initFlags),
            MOUNTER_INVALID_PARAMETERS);
  EXPECT_EQ(context, nullptr);
  // A driver factory that yields no file system is reported as an unknown error, since the request
  // itself was valid.
  auto failing = [](auto*, auto*, auto*, auto*) -> TORV::CFileSystem* { return nullptr; };
  EXPECT_EQ(initFileSystem(u"T:\\", event, ugm, device.get(), CTorvVolume::kFsTypeApfs, &context, &initFlags, failing),
            MOUNTER_UNKNOWN_ERROR);
  EXPECT_EQ(context, nullptr);
  // With the managers removed the otherwise valid request must fail as well, before a context is
  // handed out.
  setTorvManagers({});
  EXPECT_EQ(initFileSystem(u"T:\\", event, ugm, device.get(), CTorvVolume::kFsTypeApfs, &context, &initFlags),
            MOUNTER_UNKNOWN_ERROR);
  EXPECT_EQ(context, nullptr);
}

// The APFS driver itself on the macOS-made container: an encrypted first
// volume is refused as unsupported (24 at the pipe), not as an unknown error.
TEST_F(DokanBridgeTest, AnEncryptedVolumeIsRefusedAsUnsupported) {
  // Hides the fixture's in-memory image: here the volume comes from a file and, with no factory
  // given, is opened by the real driver.
  const std::string image = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
  SKIP_WITHOUT_SHARED_FIXTURE(image);
  UgmRecord ugm{0, 0, 0444};
  {
    // The unpatched image mounts first, which shows that the refusal further down is caused by the
    // patch alone.
    testhost::FileBlockDevice plain(image);
    ASSERT_TRUE(plain.IsOpen()) << image;
    EXPECT_EQ(initFileSystem(u"T:\\", event, ugm, &plain, CTorvVolume::kFsTypeApfs, &context, &initFlags), MOUNTER_OK);
    ASSERT_NE(context, nullptr);
    // The context works on a device that lives only in this block, so it has to go before the
    // block ends.
    context.reset();
  }
  testhost::FileBlockDevice encrypted(image);
  encrypted.PatchLe64(107 * 4096 + 0x108, 0);  // the volume's "unencrypted" flag cleared
  // The checksum at the start of the block is computed after the flag is changed. With the old one
  // the block would no longer match its checksum, and the test would not reach the encryption
  // check.
  encrypted.PatchLe64(107 * 4096, TORV::apfs::ObjectChecksum(encrypted.ReadRange(107 * 4096, 4096)));
  EXPECT_EQ(initFileSystem(u"T:\\", event, ugm, &encrypted, CTorvVolume::kFsTypeApfs, &context, &initFlags),
            MOUNTER_UNSUPPORTED_FEATURES);
  EXPECT_EQ(context, nullptr);
  // The flags are written even though the mount is refused, so the caller can learn why from them.
  EXPECT_NE(initFlags & 0x100000u, 0u);
}

// The service's mount path over a Mac's disk: the sealed System volume comes
// first, and the Data volume is the one served.
TEST_F(DokanBridgeTest, AMacsDiskServesItsDataVolume) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/gen-mac.img";
  // A local device that hides the fixture's member. The context must be reset before the test
  // returns, because this device is destroyed before TearDown runs.
  testhost::FileBlockDevice device(image);
  ASSERT_TRUE(device.IsOpen()) << image;
  UgmRecord ugm{0, 0, 0444};
  ASSERT_EQ(initFileSystem(u"T:\\", event, ugm, &device, CTorvVolume::kFsTypeApfs, &context, &initFlags), MOUNTER_OK);
  ASSERT_NE(context, nullptr);
  std::uint64_t total = 0, free = 0;
  std::u16string label;
  ASSERT_TRUE(updateVolumeInfo(context.get(), &total, &free, &label));
  EXPECT_EQ(label, u"Macintosh HD - Data");
  context.reset();
}

TEST_F(DokanBridgeTest, WritableVolumeCreatesWithTheOwnerMode) {
  ASSERT_EQ(init(u"T:\\", false), MOUNTER_OK);
  ASSERT_FALSE(context->volume->isReadOnly());
  dokan::DOKAN_FILE_INFO dir, file, readOnlyFile;
  ASSERT_EQ(open(u"\\docs\\newdir", dir, kRead, dokan::FILE_CREATE, dokan::FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  // 0666 with the execute bits 0111 is 0777, and the directory type adds 040000.
  EXPECT_EQ(WritableDir::lastMode, 040777u);  // 438 with the directory and execute bits
  close(u"\\docs\\newdir", dir);
  // The file does not exist yet, so FILE_OPEN_IF creates it. A regular file gets type 0100000 and
  // the plain 0666, without execute bits.
  ASSERT_EQ(open(u"\\docs\\new.txt", file, kRead | kWrite, dokan::FILE_OPEN_IF), STATUS_SUCCESS);
  EXPECT_EQ(WritableDir::lastMode, 0100666u);
  close(u"\\docs\\new.txt", file);
  readOnlyFile = fileInfo();
  // Called directly because open() always passes attributes of 0. The read-only attribute takes
  // the write bits away: 0666 without 0222 is 0444.
  ASSERT_EQ(ops.ZwCreateFile(u"\\docs\\ro.txt", nullptr, kRead, dokan::FILE_ATTRIBUTE_READONLY, kShareAll,
                             dokan::FILE_CREATE, 0, &readOnlyFile),
            STATUS_SUCCESS);
  EXPECT_EQ(WritableDir::lastMode, 0100444u);
  close(u"\\docs\\ro.txt", readOnlyFile);
  EXPECT_EQ(openPaths(), 0u);
}

TEST_F(DokanBridgeTest, WritableVolumeDeletesAtTheLastClose) {
  ASSERT_EQ(init(u"T:\\", false), MOUNTER_OK);
  const std::u16string path = u"\\docs\\a.txt";
  dokan::DOKAN_FILE_INFO first, second, blocked;
  ASSERT_EQ(open(path, first, kRead | dokan::DELETE), STATUS_SUCCESS);
  ASSERT_EQ(open(path, second, kRead), STATUS_SUCCESS);
  // This only marks the file. The entry is removed from its directory when the last handle on the
  // path closes, whichever handle asked for the deletion.
  EXPECT_EQ(ops.DeleteFile(path.c_str(), &first), STATUS_SUCCESS);
  EXPECT_EQ(open(path, blocked, kRead, dokan::FILE_OPEN, 0, dokan::FILE_SHARE_READ), STATUS_ACCESS_DENIED);
  // The counter is static and carries over between tests, so only differences from this value mean
  // anything.
  const int unlinksBefore = WritableDir::unlinks;
  close(path, first);
  EXPECT_EQ(WritableDir::unlinks, unlinksBefore);  // another handle is still open
  close(path, second);
  EXPECT_EQ(WritableDir::unlinks, unlinksBefore + 1);
  dokan::DOKAN_FILE_INFO docsDir;
  ASSERT_EQ(open(u"\\docs", docsDir, kRead | dokan::DELETE), STATUS_SUCCESS);
  // A directory with entries is refused at the request already, so closing docsDir removes
  // nothing. That is why the final count is 2: a.txt and the empty directory.
  EXPECT_EQ(ops.DeleteDirectory(u"\\docs", &docsDir), STATUS_DIRECTORY_NOT_EMPTY);
  close(u"\\docs", docsDir);
  dokan::DOKAN_FILE_INFO emptyDir;
  ASSERT_EQ(open(u"\\empty", emptyDir, kRead | dokan::DELETE), STATUS_SUCCESS);
  EXPECT_EQ(ops.DeleteDirectory(u"\\empty", &emptyDir), STATUS_SUCCESS);
  close(u"\\empty", emptyDir);
  EXPECT_EQ(WritableDir::unlinks, unlinksBefore + 2);
}

TEST_F(DokanBridgeTest, WritableVolumeRenamesOpenPaths) {
  ASSERT_EQ(init(u"T:\\", false), MOUNTER_OK);
  dokan::DOKAN_FILE_INFO root, docsDir, sub, deep, file;
  ASSERT_EQ(open(u"\\", root), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs", docsDir), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs\\sub", sub), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\docs\\sub\\deep.txt", deep), STATUS_SUCCESS);
  // A directory with an open path below it does not move.
  EXPECT_EQ(ops.MoveFile(u"\\docs", u"\\moved", false, &docsDir), STATUS_ACCESS_DENIED);
  // The target's directory must be open.
  ASSERT_EQ(open(u"\\docs\\a.txt", file, kRead | dokan::DELETE), STATUS_SUCCESS);
  // The directory \empty exists but has no open handle, which is enough to refuse the move. The
  // later move into \docs\sub works because sub is open.
  EXPECT_EQ(ops.MoveFile(u"\\docs\\a.txt", u"\\empty\\a.txt", false, &file), STATUS_ACCESS_DENIED);
  // Without the replace flag an existing target is a collision. The next two calls set the flag
  // and still fail, as an open target or a directory cannot be replaced.
  EXPECT_EQ(ops.MoveFile(u"\\docs\\a.txt", u"\\docs\\b.TXT", false, &file), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ops.MoveFile(u"\\docs\\a.txt", u"\\docs\\sub", true, &file), STATUS_ACCESS_DENIED);  // open
  EXPECT_EQ(ops.MoveFile(u"\\docs\\a.txt", u"\\empty", true, &file), STATUS_OBJECT_NAME_COLLISION);  // a directory
  ASSERT_EQ(ops.MoveFile(u"\\docs\\a.txt", u"\\docs\\sub\\moved.txt", false, &file), STATUS_SUCCESS);
  dokan::DOKAN_FILE_INFO again;
  ASSERT_EQ(open(u"\\docs\\sub\\moved.txt", again), STATUS_SUCCESS);
  // Opening the new name finds the context of the handle opened under the old name, so both are
  // one entry. Each must now be closed under the new path.
  EXPECT_EQ(again.Context, file.Context);  // the table entry moved with it
  close(u"\\docs\\sub\\moved.txt", again);
  close(u"\\docs\\sub\\moved.txt", file);
  // Closed from the deepest path up to the root, so no directory is closed while a path below it
  // is still open.
  for (auto [path, info] : {std::pair{u"\\docs\\sub\\deep.txt", &deep}, std::pair{u"\\docs\\sub", &sub},
                            std::pair{u"\\docs", &docsDir}, std::pair{u"\\", &root}}) {
    close(path, *info);
  }
  EXPECT_EQ(openPaths(), 0u);
}

TEST(DokanResults, BecomeMountThreadExitCodes) {
  std::vector<std::string> lines;
  CLogger::instance().setMasks(0xFFFFFFFF, 0xFFFFFFFF);
  // The logger is a single object for the whole process and writes into the local vector, so its
  // output is closed before the lines are read and before the vector goes away.
  CLogger::instance().setOutput(std::make_unique<CapturedLines>(lines));
  // Results 0 to -6 each have their own code. Values outside that range, here -7 and 1, both
  // become the unknown error.
  const std::pair<int, MounterError> cases[] = {
      {0, MOUNTER_OK},       {-1, MOUNTER_MOUNT_ERROR}, {-2, MOUNTER_BAD_DRIVE_LETTER},
      {-3, MOUNTER_DOKAN_NOT_INSTALLED}, {-4, MOUNTER_DOKAN_ERROR}, {-5, MOUNTER_CANT_ASSIGN_DRIVE_LETTER},
      {-6, MOUNTER_BAD_MOUNT_POINT}, {-7, MOUNTER_UNKNOWN_ERROR},  {1, MOUNTER_UNKNOWN_ERROR},
  };
  for (auto [result, code] : cases) EXPECT_EQ(mapDokanResult(result), code) << result;
  EXPECT_EQ(torv_thread(nullptr), MOUNTER_INVALID_PARAMETERS);
  CLogger::instance().closeOutput();
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("#####ERROR( src\\mounter\\torv_thread line 970 ): DOKAN_DRIVER_INSTALL_ERROR"));
  // The result is logged as an unsigned 32-bit number, so -7 appears as 0xFFFFFFF9.
  EXPECT_TRUE(logged("line 986 ): Unknown error: 0xFFFFFFF9"));
  EXPECT_TRUE(logged("line 986 ): Unknown error: 0x1"));
  EXPECT_TRUE(logged("Success"));
}

TEST_F(DokanBridgeTest, MountedSetsTheEvent) {
  ASSERT_EQ(init(), MOUNTER_OK);
  EXPECT_EQ(ops.Mounted(nullptr), 0xC0070057u);
  dokan::DOKAN_OPTIONS noContext;
  dokan::DOKAN_FILE_INFO orphan{};
  orphan.DokanOptions = &noContext;
  EXPECT_EQ(ops.Mounted(&orphan), 0xC0070057u);
  // A wait of zero only polls. It shows that the two refused calls did not signal the event.
  EXPECT_FALSE(event->wait(std::chrono::milliseconds(0)));
  dokan::DOKAN_FILE_INFO info = fileInfo();
  EXPECT_EQ(ops.Mounted(&info), STATUS_SUCCESS);
  EXPECT_TRUE(event->wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(event->wait(std::chrono::milliseconds(0)));  // auto-reset
}

// ---- through a real mount ----

// Starts the mount thread the way a volume item does: context first, volume
// information before the thread, then wait for "mounted" or the thread's end.
struct MountThread {
  // Takes over the context and returns once the event is signalled or after 10 seconds. It reports
  // no failure itself, so callers check done right after construction.
  explicit MountThread(std::unique_ptr<CDokanContext> context, std::shared_ptr<CMountedEvent> mounted)
      : event(std::move(mounted)) {
    // Started in the body, not in the initialiser list, so that done and result, declared after
    // thread, are already initialised when the new thread writes them.
    thread = std::thread([this, owned = std::move(context)]() mutable {
      result = torv_thread(std::move(owned));
      // Set before the event, so a caller woken because the thread ended also finds done true. A
      // caller woken by a working mount finds it false.
      done = true;
      event->set();
    });
    event->wait(std::chrono::seconds(10));
  }
  // Destroying a joinable std::thread ends the program, so a test that leaves early still has to
  // stop the mount here. The letter is fixed, so this type serves mounts on T: only.
  ~MountThread() { stop(u"T:\\"); }
  // Removing the mount point lets the mount loop return, and join then waits for it. A second call
  // skips all that and returns the stored result.
  MounterError stop(const std::u16string& mountPoint) {
    if (thread.joinable()) {
      dokan::DokanRemoveMountPoint(mountPoint.c_str());
      thread.join();
      std::string dir = dokan::mountPointDirectory(mountPoint.c_str());
      // If the directory is still mounted after the thread has ended, it is detached lazily, so
      // busy files cannot hold it and later tests find the letter free.
      if (platform::isMountPoint(dir)) ::umount2(dir.c_str(), MNT_DETACH);
    }
    return result;
  }
  std::shared_ptr<CMountedEvent> event;
  std::thread thread;
  // Atomic because it is read while the thread may be running. The plain result below is read only
  // after join, which orders the two accesses.
  std::atomic<bool> done{false};
  MounterError result = MOUNTER_UNKNOWN_ERROR;
};

TEST_F(DokanBridgeTest, ServesTheEngineThroughFuse) {
  REQUIRE_FUSE();
  ASSERT_EQ(init(), MOUNTER_OK);
  std::uint64_t total = 0, free = 0;
  // Must come before the next step, which moves the context into the mount thread and leaves the
  // fixture's pointer null.
  ASSERT_TRUE(updateVolumeInfo(context.get(), &total, &free, nullptr));
  MountThread mount(std::move(context), event);
  ASSERT_FALSE(mount.done);
  const std::string dir = dokan::mountPointDirectory(u"T:\\");

  std::map<std::string, std::uintmax_t> found;
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    // Cutting off the mount directory leaves keys such as /docs/a.txt. Directories are recorded
    // with size 0.
    found[entry.path().string().substr(dir.size())] = entry.is_directory() ? 0 : entry.file_size();
  }
  const std::map<std::string, std::uintmax_t> expected = {
      {"/docs", 0},        {"/docs/a.txt", 3000}, {"/docs/b.TXT", 5}, {"/docs/sub", 0}, {"/docs/sub/deep.txt", 4},
      {"/c:d", 5},         {"/dot.", 3},           {"/empty", 0},     {"/big.bin", 2u << 20}};
  EXPECT_EQ(found, expected);
  // Reading whole files through the kernel checks that the pieces are put together correctly; the
  // 2 MiB big.bin needs many requests.
  EXPECT_EQ(slurp(dir + "/docs/a.txt"), text);
  EXPECT_EQ(slurp(dir + "/c:d"), "colon");
  EXPECT_EQ(slurp(dir + "/dot."), "dot");
  EXPECT_EQ(slurp(dir + "/big.bin"), std::string(2 << 20, 'B'));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0xFFFEu);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(::stat((dir + "/docs/none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  // statvfs counts whole blocks, so the total is rounded down first. With blocks of 4096, a total
  // of 10000 bytes would be expected as 2 * 4096 = 8192.
  EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, total / vfs.f_frsize * vfs.f_frsize);
  EXPECT_EQ(::mkdir((dir + "/new").c_str(), 0755), -1);
  // The write protection status of the callbacks reaches the caller as EROFS.
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::unlink((dir + "/docs/a.txt").c_str()), -1);
  EXPECT_EQ(errno, EROFS);

  int fd = ::open((dir + "/docs/a.txt").c_str(), O_RDONLY);  // left open across the unmount
  ASSERT_GE(fd, 0);
  // The open descriptor must neither block the unmount nor change its result.
  EXPECT_EQ(mount.stop(u"T:\\"), MOUNTER_OK);
  EXPECT_FALSE(platform::isMountPoint(dir));
  ::close(fd);
}

TEST_F(DokanBridgeTest, AMountThreadThatFailsAtOnceLeavesTheEventUsable) {
  REQUIRE_FUSE();
  ASSERT_EQ(init(), MOUNTER_OK);
  MountThread first(std::move(context), event);
  ASSERT_FALSE(first.done);

  // A second volume on the same letter: its thread ends at once and destroys
  // its context; the waiting side still holds the event.
  testhost::MemBlockDevice secondDevice(image.BuildDevice(), 512, true);
  auto secondEvent = std::make_shared<CMountedEvent>();
  std::unique_ptr<CDokanContext> second;
  UgmRecord ugm{0, 0, 0444};
  ASSERT_EQ(initFileSystem(u"T:\\", secondEvent, ugm, &secondDevice, CTorvVolume::kFsTypeApfs, &second, &initFlags,
                           [&](auto*, auto*, auto*, auto*) -> TORV::CFileSystem* {
                             return testhost::MemFileSystem::Create(host, &image);
                           }),
            MOUNTER_OK);
  // Watches the event without owning it, which later shows whether the context released its own
  // share.
  std::weak_ptr<CMountedEvent> watch = secondEvent;
  MounterError code = MOUNTER_OK;
  // A plain thread is used because a MountThread would remove T: in its destructor, and that
  // letter belongs to the first mount.
  std::thread failing([&code, owned = std::move(second)]() mutable { code = torv_thread(std::move(owned)); });
  failing.join();
  EXPECT_EQ(code, MOUNTER_BAD_MOUNT_POINT);
  // Nothing signals the event here: the mount never came up, and this thread, unlike MountThread,
  // does not set it on its way out.
  EXPECT_FALSE(secondEvent->wait(std::chrono::milliseconds(10)));
  secondEvent.reset();
  EXPECT_TRUE(watch.expired());  // the context gave its share back
  // The failed attempt on the same letter must leave the first mount running, so that it still
  // ends normally.
  EXPECT_EQ(first.stop(u"T:\\"), MOUNTER_OK);
}

}  // namespace
