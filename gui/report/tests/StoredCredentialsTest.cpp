// The stored account credentials: what round-trips, and every way a stored
// blob can fail to give the text back.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "ReportTestSupport.h"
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
  EXPECT_EQ(fileMode(folders.root() + "/var/lib/tessory/protect"), 0700u);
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
         std::filesystem::remove_all(folders.root() + "/var/lib/tessory/protect");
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
