// Version comparison and the choice of the release to offer, over release
// lists as the server sends them and the "Update" key's values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MultiString.h"
#include "UpdateCheck.h"
#include "UpdateKey.h"
#include "common/Registry.h"
#include "platform/tests/TempRoot.h"

namespace {

const std::u16string kTitle = u"Tessory by Corvane Software (Preview)";

TEST(Version, PopComponent) {
  struct Case {
    std::u16string text;
    int32_t value;
    std::u16string rest;
  } cases[] = {
      {u"", -1, u""},
      {u"12.3.4", 12, u"3.4"},
      {u"7", 7, u""},
      {u"7.", 7, u""},
      {u".5", -1, u"5"},
      {u" 3.1", 3, u"1"},
      {u"\t+4", 4, u""},
      {u"-2.0", -2, u"0"},
      {u"02", 2, u""},
      {u"9x.1", 9, u"1"},
      {u"x9.1", -1, u"1"},
      {u"+", -1, u""},
      {u"2147483647.1", 2147483647, u"1"},
      {u"2147483648", -1, u""},
      {u"-2147483648", -2147483647 - 1, u""},
      {u"-2147483649", -1, u""},
      {u"99999999999999999999999.1", -1, u"1"},
  };
  for (const Case& c : cases) {
    std::u16string text = c.text;
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(popVersionComponent(text), c.value);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(Version, IsNewer) {
  struct Case {
    std::u16string candidate, installed;
    bool newer;
  } cases[] = {
      {u"1.10", u"1.9", true},     {u"2", u"1.9.9", true},      {u"1.02.3", u"1.2.3", false},
      {u"1.2.1", u"1.2", false},   {u"1.2", u"1.2.1", false},   {u"1.x", u"1.0", false},
      {u"1.0", u"", false},        {u"", u"1.0", false},        {u"1.3", u"1.2", true},
      {u"1.2", u"1.3", false},     {u" 2.0", u"1.0", true},     {u"1.-1", u"1.0", false},
      {u"2147483648", u"1", false},  // out of range is -1, below 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(isNewerVersion(c.candidate, c.installed, {}), c.newer)
        << std::string(c.candidate.begin(), c.candidate.end()) << " vs "
        << std::string(c.installed.begin(), c.installed.end());
  EXPECT_FALSE(isNewerVersion(u"2.0", u"1.0", {u"1.9", u"2.0"}));
  EXPECT_TRUE(isNewerVersion(u"2.0", u"1.0", {u"2.0 ", u"2"}));  // skipped versions compare exactly
}

std::string release(const std::string& version, bool published, const std::string& languages,
                    const std::string& banners, const std::string& links = R"([{"link": "https://x/)") {
  std::string l = links == R"([{"link": "https://x/)" ? links + version + R"(.deb"}])" : links;
  return R"({"published": )" + std::string(published ? "true" : "false") + ", " + languages +
         R"(, "versionNumber": ")" + version + R"(", "links": )" + l + R"(, "banners": )" + banners + "}";
}

const std::string kAll = R"("availableForAllLanguages": true)";
const std::string kOnlyDE = R"("availableForAllLanguages": false, "languages": [{"code": "DE"}])";
const std::string kNotes = R"([{"language": {"code": "DE"}, "html": "de"}, {"language": {"code": "EN"}, "html": "en"}])";

class ReleaseSelection : public ::testing::Test {
 protected:
  void SetUp() override { set(u"version", u"1.5"); }
  void set(const std::u16string& name, const std::u16string& value) {
    ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), name, value), 0u);
  }
  UpdateRecord pick(const std::vector<std::string>& releases, const std::string& language = "EN", bool manual = false) {
    std::string answer = "[";
    for (size_t i = 0; i < releases.size(); ++i) answer += (i ? "," : "") + releases[i];
    return selectRelease(answer + "]", language, kTitle, manual);
  }
  TempRoot root;
};

TEST_F(ReleaseSelection, SkippedVersionsAndManualCheck) {
  ASSERT_EQ(writeMultiString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"SkipThisVersion", {u"2.0"}), 0u);
  std::vector<std::string> list = {release("2.0", true, kAll, kNotes), release("1.9", true, kAll, kNotes)};
  EXPECT_EQ(pick(list).newVersion, "1.9");
  UpdateRecord manual = pick(list, "EN", true);
  EXPECT_EQ(manual.newVersion, "2.0");
  EXPECT_EQ(manual.link, "https://x/2.0.deb");
  EXPECT_EQ(manual.installedVersion, "1.5");
  EXPECT_EQ(manual.title, kTitle);
}

// The periodic check runs as the logged-on user, who cannot write the
// registry: a release that user skips must stay skipped at the next check,
// and at a check run as root for that user.
TEST_F(ReleaseSelection, AVersionSkippedWithoutRegistryRightsStaysSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string state = root.path() + "/user-state";
  const std::string blocked = root.path() + "/blocked-state";
  for (const std::string& folder : {state, blocked}) {
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  std::ofstream(blocked + "/tessory") << "a file where the folder goes";
  std::vector<std::string> list = {release("2.0", true, kAll, kNotes), release("1.9", true, kAll, kNotes)};

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    UpdateKey key(kTitle);
    if (pick(list).newVersion != "2.0") _exit(11);
    std::string why;
    ::setenv("XDG_STATE_HOME", blocked.c_str(), 1);
    if (addSkippedVersion(key, u"2.0", &why) || why.find(blocked + "/tessory") == std::string::npos) _exit(12);
    if (pick(list).newVersion != "2.0") _exit(13);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    if (!addSkippedVersion(key, u"2.0", &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      _exit(14);
    }
    if (pick(list).newVersion != "1.9") _exit(15);
    if (!addSkippedVersion(key, u"2.0") || !addSkippedVersion(key, u"1.9")) _exit(16);  // once each
    if (pick(list).newVersion != "") _exit(17);
    if (pick(list, "EN", true).newVersion != "2.0") _exit(18);  // a manual check offers it all the same
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_FALSE(regValueExists(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"SkipThisVersion"));
  const std::string file = state + "/tessory/updater-skipped-versions";
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "2.0\n1.9\n");

  // Root, acting for that user, leaves out both lists.
  const char* inherited = std::getenv("XDG_STATE_HOME");
  const std::string before = inherited ? inherited : "";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("PKEXEC_UID", "65534", 1);
  ASSERT_EQ(writeMultiString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"SkipThisVersion", {u"1.8"}),
            0u);
  UpdateKey key(kTitle);
  EXPECT_EQ(skippedVersions(key), (std::vector<std::u16string>{u"1.8", u"2.0", u"1.9"}));
  EXPECT_EQ(pick({release("2.0", true, kAll, kNotes), release("1.8", true, kAll, kNotes)}).newVersion, "");
  before.empty() ? ::unsetenv("XDG_STATE_HOME") : ::setenv("XDG_STATE_HOME", before.c_str(), 1);
  ::unsetenv("PKEXEC_UID");
}

TEST_F(ReleaseSelection, TheFirstNewerReleaseWins) {
  EXPECT_EQ(pick({release("1.3", true, kAll, kNotes), release("1.4", true, kAll, kNotes)}).newVersion, "");
  set(u"version", u"1.2");
  EXPECT_EQ(pick({release("1.3", true, kAll, kNotes), release("1.4", true, kAll, kNotes)}).newVersion, "1.3");
  EXPECT_EQ(pick({release("1.1", true, kAll, kNotes), release("1.4", true, kAll, kNotes)}).newVersion, "1.4");
}

TEST_F(ReleaseSelection, UnpublishedOnlyInTestMode) {
  std::vector<std::string> list = {release("3.0", false, kAll, kNotes), release("2.0", true, kAll, kNotes)};
  for (std::u16string mode : {u"", u"true", u"01", u"1 "}) {
    set(u"TestMode", mode);
    EXPECT_EQ(pick(list).newVersion, "2.0");
  }
  set(u"TestMode", u"1");
  EXPECT_EQ(pick(list).newVersion, "3.0");
}

TEST_F(ReleaseSelection, LanguagesAndReleaseNotes) {
  std::vector<std::string> list = {release("3.0", true, kOnlyDE, kNotes), release("2.0", true, kAll, kNotes)};
  EXPECT_EQ(pick(list, "EN").newVersion, "2.0");
  EXPECT_EQ(pick(list, "EN").bannerHtml, "de");  // for all languages: the first banner, whatever the language
  EXPECT_EQ(pick(list, "DE").newVersion, "3.0");
  EXPECT_EQ(pick(list, "DE").bannerHtml, "de");
  EXPECT_EQ(pick(list, "de").newVersion, "2.0");
  std::string onlyEN = R"("availableForAllLanguages": false, "languages": [{"code": "FR"}, {"code": "EN"}])";
  EXPECT_EQ(pick({release("3.0", true, onlyEN, kNotes)}, "EN").bannerHtml, "en");
  EXPECT_EQ(pick({release("3.0", true, onlyEN, R"([{"language": {"code": "FR"}, "html": "fr"}])")}, "EN").bannerHtml,
            "");
  // A language entry without "code" before the match abandons the release.
  std::string broken = R"("availableForAllLanguages": false, "languages": [{"name": "x"}, {"code": "EN"}])";
  EXPECT_EQ(pick({release("3.0", true, broken, kNotes)}, "EN").newVersion, "");
}

TEST_F(ReleaseSelection, BrokenReleaseNotesKeepTheOfferWithoutNotes) {
  const std::string noLanguage = R"([{"html": "x"}])";
  const std::string noHtml = R"([{"language": {"code": "EN"}}])";
  const std::string noCode = R"([{"language": {}, "html": "x"}])";
  std::string onlyEN = R"("availableForAllLanguages": false, "languages": [{"code": "EN"}])";
  for (const std::string& banners : {noLanguage, noHtml, noCode}) {
    SCOPED_TRACE(banners);
    UpdateRecord r = pick({release("3.0", true, onlyEN, banners)});
    EXPECT_EQ(r.newVersion, "3.0");
    EXPECT_EQ(r.link, "https://x/3.0.deb");
    EXPECT_EQ(r.bannerHtml, "");
    // ... unless a later release is taken.
    EXPECT_EQ(pick({release("3.0", true, onlyEN, banners), release("2.0", true, kAll, kNotes)}).newVersion, "2.0");
  }
  std::string noBanners = R"({"published": true, "availableForAllLanguages": true, "versionNumber": "3.0",
                              "links": [{"link": "https://x/3.0.deb"}]})";
  EXPECT_EQ(pick({noBanners}).newVersion, "3.0");
}

TEST_F(ReleaseSelection, UnreadableReleasesArePassedOver) {
  const std::string good = release("2.0", true, kAll, kNotes);
  const std::vector<std::string> bad = {
      R"({"availableForAllLanguages": true, "versionNumber": "3.0", "links": [{"link": "l"}], "banners": []})",
      R"({"published": "maybe", "availableForAllLanguages": true, "versionNumber": "3.0", "links": [{"link": "l"}]})",
      R"({"published": true, "availableForAllLanguages": true, "links": [{"link": "l"}], "banners": []})",
      release("3.0", true, kAll, kNotes, "[]"),
      release("3.0", true, kAll, kNotes, R"([{"href": "l"}])"),
      R"("just text")",
      R"([1, 2])",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(pick({b, good}).newVersion, "2.0");
  }
  // "published" as 1 or 0 reads as a boolean.
  EXPECT_EQ(pick({R"({"published": 1, "availableForAllLanguages": 1, "versionNumber": "3.0",
                     "links": [{"link": "l"}], "banners": []})"}).newVersion, "3.0");
}

TEST_F(ReleaseSelection, AnswersThatAreNotReleaseLists) {
  // Only a parsed answer counts as read: the program tells a server that
  // offers nothing from one that sent something else.
  const std::pair<std::string, bool> answers[] = {{"", false},         {"[]", true},
                                                  {"{}", true},        {"not json", false},
                                                  {"[{", false},       {std::string(100000, '['), false},
                                                  {"[" + std::string(40, '[') + std::string(41, ']'), false}};
  for (const auto& [answer, read] : answers) {
    SCOPED_TRACE(answer.substr(0, 40));
    UpdateRecord r = selectRelease(answer, "EN", kTitle, false);
    EXPECT_EQ(r.newVersion, "");
    EXPECT_EQ(r.installedVersion, "1.5");
    EXPECT_EQ(r.answerRead, read);
  }
  // Brackets inside strings are text, not nesting.
  std::string bracketNotes = R"([{"language": {"code": "EN"}, "html": ")" + std::string(60, '[') + R"(\"{"}])";
  UpdateRecord r = selectRelease("[" + release("1.7", true, kAll, bracketNotes) + "]", "EN", kTitle, false);
  EXPECT_EQ(r.newVersion, "1.7");
  EXPECT_EQ(r.bannerHtml, std::string(60, '[') + "\"{");
  // A top-level object's members are taken as releases in document order.
  std::string object = R"({"a": )" + release("1.7", true, kAll, kNotes) + R"(, "b": )" + release("1.8", true, kAll, kNotes) + "}";
  EXPECT_EQ(selectRelease(object, "EN", kTitle, false).newVersion, "1.7");
}

TEST_F(ReleaseSelection, NoInstalledVersionOffersNothing) {
  ASSERT_EQ(platform::RegDeleteKey(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle)), 0u);
  UpdateRecord r = pick({release("9.0", true, kAll, kNotes)});
  EXPECT_EQ(r.newVersion, "");
  EXPECT_EQ(r.installedVersion, "");
  EXPECT_TRUE(RegKeyExists(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle)));  // created on first use
}

TEST(Signature, LowercaseHexOfSha512) {
  std::string sign = signProductCode(kProductCode);
  ASSERT_EQ(sign.size(), 128u);
  EXPECT_EQ(sign.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(signProductCode("KWT-305-DMR-QB"), sign);
}

}  // namespace
