// Open-object table and file contexts: the share and access rules of a second open.
#include <gtest/gtest.h>

#include "mounter/volumeManager/COpenObjectTable.h"
#include "mounter/volumeManager/fileObjects/CTorvDir.h"
#include "mounter/volumeManager/fileObjects/CTorvFile.h"

namespace {

constexpr std::uint32_t R = CFileContext::kReadData, W = CFileContext::kWriteData, D = CFileContext::kDelete;
constexpr std::uint32_t kReadAttributes = 0x80;
constexpr std::uint32_t SR = CFileContext::kShareRead, SW = CFileContext::kShareWrite, SD = CFileContext::kShareDelete;

// A context with no object; release() then only destroys it.
struct Context {
  Context(std::uint32_t access, std::uint32_t share) : context(new CFileContext(u"/f", access, share, nullptr)) {}
  ~Context() { context->release(); }
  CFileContext* operator->() { return context; }
  CFileContext* context;
};

TEST(FileContext, SecondOpensAreJudgedByTheStoredOpen) {
  struct Case {
    std::uint32_t storedAccess, storedShare, access, share;
    bool allowed;
  };
  const Case cases[] = {
      {R, SR, R, SR, true},            // readers that share reading
      {W, SR, R, SR, false},           // a writer is open and the new open does not share writing
      {R, SR | SW, R, 0, true},        // ss = 3, stored reads only: sharing nothing is fine
      {R, SR, R, SR | SW, true},
      {R, SR, W, SR | SW, false},      // the stored open shares only reading
      {R, SR, R, 0, false},
      {R | W, SR | SW, R, SR, false},  // a reader-writer needs both shared
      {R | W, SR | SW, R, SR | SW, true},
      {W, SW, W, SW, true},
      {W, SW, R, SR | SW, false},
      {R, 0, R, SR | SW, false},       // ss = 0 refuses every data open
      {R, SR, D, SR, false},           // delete needs FILE_SHARE_DELETE of the stored open
      {R, SR | SD, D, SR, true},
      {R, SR | SD, D | R, SR, true},   // then the read part is judged as any read
      {R | D, SR | SD, R, SR, false},  // a stored delete needs the new open to share deleting
      {R | D, SR | SD, R, SR | SD, true},
      {D, SD | SR | SW, R, SR | SW | SD, false},  // stored delete only: no data open passes step 5
      {R, SR, kReadAttributes, 0, true},          // attribute-only opens never conflict
  };
  for (const Case& c : cases) {
    Context context(c.storedAccess, c.storedShare);
    EXPECT_EQ(context->checkShare(c.access, c.share), c.allowed)
        << std::hex << c.storedAccess << "/" << c.storedShare << " then " << c.access << "/" << c.share;
  }
}

TEST(FileContext, AnAttributeOnlyOpenGivesWayToTheFirstDataOpen) {
  Context context(kReadAttributes, SR);
  EXPECT_TRUE(context->checkShare(W, 0));
  EXPECT_EQ(context->desiredAccess, W);
  EXPECT_EQ(context->shareAccess, 0u);
  EXPECT_FALSE(context->checkShare(R, SR | SW));  // ss = 0 now
  EXPECT_EQ(context->desiredAccess, W);           // later opens are not recorded
}

TEST(FileContext, ReadOnlyFilesRefuseWritingOpens) {
  TORV::FileInfo record{};
  record.attributes = TORV::kAttrReadOnly;
  CTorvFile readOnlyFile(record, nullptr, nullptr, nullptr);
  record.attributes = 0;
  CTorvFile writableFile(record, nullptr, nullptr, nullptr);
  record.attributes = TORV::kAttrReadOnly | TORV::kAttrDirectory;
  CTorvDir readOnlyDir(record, nullptr, nullptr, nullptr);
  struct Case {
    CTorvObject* object;
    std::uint32_t disposition, access;
    bool allowed;
  };
  const Case cases[] = {
      {&readOnlyFile, 1, R, true},
      {&readOnlyFile, 1, W, false},
      {&readOnlyFile, 4, R, false},   // OVERWRITE adds FILE_WRITE_DATA
      {&readOnlyFile, 5, R, false},   // OVERWRITE_IF too
      {&readOnlyFile, 0, R, true},    // SUPERSEDE adds DELETE, which the mask lets through
      {&readOnlyFile, 1, 0x4, false}, // FILE_APPEND_DATA
      {&readOnlyFile, 1, 0x40000000, false},  // GENERIC_WRITE
      {&writableFile, 4, W, true},
      {&readOnlyDir, 1, W, true},     // directories are always allowed
  };
  for (const Case& c : cases) {
    auto* context = new CFileContext(u"/x", c.access, 0, c.object);
    EXPECT_EQ(context->checkAccess(c.disposition, c.access), c.allowed) << c.disposition << " " << std::hex << c.access;
    context->object = nullptr;
    context->release();
  }
}

TEST(FileContext, ReferencesCountHandles) {
  auto* context = new CFileContext(u"/x", R, SR, nullptr);
  EXPECT_EQ(context->addRef(), 2);
  EXPECT_EQ(context->addRef(), 3);
  EXPECT_EQ(context->release(), 2);
  EXPECT_EQ(context->release(), 1);
  EXPECT_EQ(context->release(), 0);  // destroyed
}

TEST(OpenObjectTable, PathsAreExactKeys) {
  EXPECT_EQ(COpenObjectTable::hashPath(u"/"), 0x8FD248FAu);  // FNV-1a over 2F 00
  EXPECT_EQ(COpenObjectTable::hashPath(u""), 0x811C9DC5u);
  COpenObjectTable table;
  std::lock_guard<std::mutex> guard(table.lock);
  auto* lower = new CFileContext(u"/readme", R, SR, nullptr);
  auto* upper = new CFileContext(u"/README", R, SR, nullptr);
  table.insert(u"/readme", lower);
  table.insert(u"/README", upper);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(u"/readme"), lower);
  EXPECT_EQ(table.find(u"/README"), upper);
  EXPECT_EQ(table.find(u"/Readme"), nullptr);
  for (int i = 0; i < 100; ++i) {
    std::u16string path = u"/f" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    table.insert(path, new CFileContext(path, R, SR, nullptr));
  }
  EXPECT_EQ(table.size(), 102u);
  EXPECT_EQ(table.find(u"/readme"), lower);
  table.erase(u"/readme");
  EXPECT_EQ(table.find(u"/readme"), nullptr);
  lower->release();
  // The rest are destroyed with the table (objects are not closed one by one).
}

}  // namespace
