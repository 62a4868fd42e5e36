// The stored account credentials: what round-trips, and every way a stored
// blob can fail to give the text back.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ReportTestSupport.h"
#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "platform/DataProtection.h"
#include "platform/User.h"

namespace {

using namespace report::test;

class StoredCredentials : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("PKEXEC_UID"); ::unsetenv("SUDO_UID"); }
  void TearDown() override { ::unsetenv("PKEXEC_UID"); }
  std::string stream() const { return folders.productDataPath() + ":auth"; }

  ProductFolders folders;
};

TEST_F(StoredCredentials, SaveThenLoadGivesTheSameBytes) {
  const std::string texts[] = {"ann@example.org\nsecret", "J\xC3\xBCrgen\n\xE5\xAF\x86\xE7\xA0\x81 pa\xC3\x9F",
                               "login-only", ""};
  for (const std::string& text : texts) {
    ServiceLayer::SaveAuthBlob(folders.productDataPath(), text);
    EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), text);
    EXPECT_EQ(fileMode(stream()), 0600u);
  }
  // An empty text leaves an empty file, not a blob of nothing.
  EXPECT_EQ(std::filesystem::file_size(stream()), 0u);
  // The key is the user's own, in the user's own data folder.
  EXPECT_EQ(fileMode(folders.dataFolder()), 0700u);
  EXPECT_EQ(fileMode(folders.dataFolder() + "/protect.key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folders.root() + "/var/lib/tessory/protect")) << "nothing in root's state";
}

TEST_F(StoredCredentials, TheBlobHidesTheText) {
  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "ann@example.org\nsecret");
  std::string blob = readFile(stream());
  EXPECT_EQ(blob.find("secret"), std::string::npos);
  EXPECT_EQ(blob.find("ann@"), std::string::npos);
}

TEST_F(StoredCredentials, BlobsThatDoNotUnprotectReadAsEmpty) {
  const std::string text = "ann@example.org\nsecret";
  struct Case {
    const char* what;
    std::function<void(const std::string& stream)> spoil;
  } cases[] = {
      {"another user's blob", [](const std::string&) { ::setenv("PKEXEC_UID", "4242", 1); }},
      {"truncated", [](const std::string& s) { ::truncate(s.c_str(), std::filesystem::file_size(s) - 1); }},
      {"one byte changed",
       [](const std::string& s) {
         std::string blob = readFile(s);
         blob[blob.size() / 2] ^= 0x01;
         writeFile(s, blob);
       }},
      {"longer than 4096 bytes",
       [](const std::string& s) {
         std::string blob = readFile(s);
         writeFile(s, blob + std::string(4097 - blob.size(), 'x'));
       }},
      {"another entropy",
       [&text](const std::string& s) {
         std::vector<uint8_t> plain(text.begin(), text.end());
         plain.push_back(0);
         const uint8_t other[] = "Another-entropy-20ch";
         auto blob = platform::protectData(plain, other, platform::invokingUserId());
         ASSERT_TRUE(blob);
         writeFile(s, std::string(blob->begin(), blob->end()));
       }},
      {"another machine's key",
       [this](const std::string&) {
         std::filesystem::remove(folders.dataFolder() + "/protect.key");
         uint8_t byte = 1;
         ASSERT_TRUE(platform::protectData({&byte, 1}, {&byte, 1}, platform::invokingUserId()));
       }},
  };
  for (const Case& c : cases) {
    ::unsetenv("PKEXEC_UID");
    ServiceLayer::SaveAuthBlob(folders.productDataPath(), text);
    ASSERT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), text);
    c.spoil(stream());
    EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "") << c.what;
  }
}

TEST_F(StoredCredentials, EachUserHasAKeyOfTheirOwn) {
  ::setenv("PKEXEC_UID", "1001", 1);
  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "first\nuser");
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "first\nuser");
  ::setenv("PKEXEC_UID", "1002", 1);
  ServiceLayer::SaveAuthBlob(folders.dataFolder() + "/Other", "second\nuser");
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "");
  EXPECT_TRUE(std::filesystem::exists(folders.root() + "/var/lib/tessory/protect/1001.key"));
  EXPECT_EQ(fileMode(folders.root() + "/var/lib/tessory/protect/1002.key"), 0600u);
}

// What an older version kept in root's state and the package handed over to
// the user (handover/UID: the user's key, the one stored blob) is taken into
// the user's own folder on the first start, once; nothing the user has of
// their own is replaced, and a folder that is not the user's alone is not read.
TEST_F(StoredCredentials, TheFirstStartTakesOverWhatThePackageHandedTheUser) {
  namespace fs = std::filesystem;
  const std::string handed = ServiceLayer::HandedOverFolder();
  // The older version's key and blob, made in a folder of their own.
  const std::string older = folders.path("older");
  ::setenv("XDG_DATA_HOME", older.c_str(), 1);
  fs::create_directories(older + "/tessory");
  ServiceLayer::SaveAuthBlob(older + "/tessory/APFS", "ann@example.org\nsecret");
  const std::string olderKey = readFile(older + "/tessory/protect.key"), olderBlob = readFile(older + "/tessory/APFS:auth");
  ::setenv("PKEXEC_UID", "4242", 1);  // the same key, the blob of another user
  ServiceLayer::SaveAuthBlob(older + "/tessory/Other", "someone\nelse");
  const std::string othersBlob = readFile(older + "/tessory/Other:auth");
  ::unsetenv("PKEXEC_UID");

  struct Case {
    const char* what;
    std::string blob;
    bool ownKey;      // the user has a key of their own already
    unsigned mode;    // of the handed-over folder
    bool key, credentials, removed;
  } cases[] = {
      {"a first start", olderBlob, false, 0700, true, true, true},
      {"a key of the user's own", olderBlob, true, 0700, false, false, true},
      {"another user's blob", othersBlob, false, 0700, true, false, true},
      {"a folder others may enter", olderBlob, false, 0755, false, false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string own = folders.path("own-" + std::to_string(round++));
    ::setenv("XDG_DATA_HOME", own.c_str(), 1);
    if (c.ownKey) {
      const uint8_t byte = 1;
      ASSERT_TRUE(platform::protectData({&byte, 1}, {&byte, 1}, static_cast<unsigned>(::getuid())));
    }
    fs::remove_all(handed);
    fs::create_directories(handed);
    ASSERT_EQ(::chmod(handed.c_str(), c.mode), 0);
    writeFile(handed + "/protect.key", olderKey);
    writeFile(handed + "/auth", c.blob);

    const ServiceLayer::HandOver taken = ServiceLayer::TakeOverHandedEntries(GetProductDataFolder());
    EXPECT_EQ(taken.key, c.key);
    EXPECT_EQ(taken.credentials, c.credentials);
    EXPECT_EQ(ServiceLayer::LoadAuthBlob(GetProductDataFolder()), c.credentials ? "ann@example.org\nsecret" : "");
    if (c.key) {
      EXPECT_EQ(readFile(own + "/tessory/protect.key"), olderKey);
      EXPECT_EQ(fileMode(own + "/tessory/protect.key"), 0600u);
    }
    EXPECT_EQ(fs::exists(handed + "/protect.key"), !c.removed);
    EXPECT_EQ(fs::exists(handed + "/auth"), !c.removed);
    // Once: a second start finds nothing more.
    const ServiceLayer::HandOver again = ServiceLayer::TakeOverHandedEntries(GetProductDataFolder());
    EXPECT_FALSE(again.key || again.credentials);
  }
  // A key handed as a link is not followed.
  ::setenv("XDG_DATA_HOME", folders.path("linked").c_str(), 1);
  fs::remove_all(handed);
  fs::create_directories(handed);
  ASSERT_EQ(::chmod(handed.c_str(), 0700), 0);
  fs::create_symlink(older + "/tessory/protect.key", handed + "/protect.key");
  EXPECT_FALSE(ServiceLayer::TakeOverHandedEntries(GetProductDataFolder()).key);
  EXPECT_FALSE(fs::exists(folders.path("linked/tessory/protect.key")));
  ::setenv("XDG_DATA_HOME", folders.path("data").c_str(), 1);
}

TEST_F(StoredCredentials, NothingStoredOrHeldElsewhereReadsAsEmpty) {
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "");
  // A folder that does not exist cannot hold the store: nothing is created.
  ServiceLayer::SaveAuthBlob(folders.path("nowhere/APFS"), "a\nb");
  EXPECT_FALSE(std::filesystem::exists(folders.path("nowhere")));

  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "a\nb");
  int holder = ::open(stream().c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "");
  // A save while another holds the file leaves it as it was.
  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "");
  ::close(holder);
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(folders.productDataPath()), "a\nb");
}

}  // namespace
