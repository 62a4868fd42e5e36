// Cross-checks the generated disk sets with ldmtool, an independent LDM
// reader: disk group, volumes, sizes and partition offsets must agree with
// what the library loads. Sets of 4096-byte-sector disks are served through
// loop devices with that sector size (root only).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "LdmFixture.h"

namespace ldmtest {
namespace {

using namespace fdisk;

// Output of a command; the exit status in *status.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  // Error text is merged into the output, so a failed assertion that prints it shows the tool's
  // own message.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  // The status is -1 if the command could not be started, else the raw value from pclose. Callers
  // therefore only compare it with 0.
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

bool HaveLdmtool() {
  int status = 0;
  // "command -v" is a shell builtin; it works here because popen runs its command through the
  // shell.
  RunCommand("command -v ldmtool", &status);
  return status == 0;
}

// The flat JSON objects ldmtool prints: string, number and boolean members
// and arrays of strings.
struct Json {
  // Numbers and booleans are kept as their text, so callers convert them as needed.
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;
};

// Reads one object and does not report errors: it stops at the first thing that is not a quoted
// key and returns what it has so far. Text without a brace gives an empty result.
Json ParseJson(const std::string& text) {
  Json json;
  std::size_t i = 0;
  // Commas are skipped like blanks, so their placement is not checked.
  auto skip = [&] {
    while (i < text.size() && (isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
  };
  auto str = [&] {
    std::string s;
    ++i;  // opening quote
    while (i < text.size() && text[i] != '"') {
      // Drops the backslash and keeps the next character as it is. This suits escaped quotes and
      // backslashes, but \n would become a plain n.
      if (text[i] == '\\') ++i;
      s += text[i++];
    }
    ++i;
    return s;
  };
  // Anything printed ahead of the object, such as a warning from the error stream, is passed over.
  i = text.find('{');
  if (i == std::string::npos) return json;
  ++i;
  for (;;) {
    skip();
    if (i >= text.size() || text[i] != '"') break;
    std::string key = str();
    skip();
    if (i < text.size() && text[i] == ':') ++i;
    skip();
    if (i < text.size() && text[i] == '[') {
      ++i;
      std::vector<std::string> items;
      for (;;) {
        skip();
        if (i >= text.size() || text[i] == ']') break;
        items.push_back(str());
      }
      ++i;
      json.lists[key] = items;
    } else if (i < text.size() && text[i] == '"') {
      json.values[key] = str();
    } else {
      // A bare value runs to the next comma, brace or blank: 2048 is stored as the text "2048".
      std::size_t start = i;
      while (i < text.size() && text[i] != ',' && text[i] != '}' && !isspace(static_cast<unsigned char>(text[i]))) ++i;
      json.values[key] = text.substr(start, i - start);
    }
  }
  return json;
}

const char* VolumeType(CLdmVolume* v) {
  // Checked first because the layout belongs to a single plex and would not reveal the mirror. The
  // volume must have at least one plex.
  if (v->m_plexes.Count() > 1) return "mirrored";
  switch (GetPlexLayout(v->m_plexes[0])) {
    case ldm::kLayoutSimple: return "simple";
    case ldm::kLayoutSpanned: return "spanned";
    case ldm::kLayoutStriped: return "striped";
    case ldm::kLayoutRaid5: return "raid5";
    default: return "unknown";
  }
}

// The name and sector size together form both the test name and the fixture directory, so each
// pair must be unique.
struct ToolCase {
  const char* name;
  ldmgen::GenSet (*make)(std::uint32_t);
  std::uint32_t sectorSize;
};

class LdmTool : public ::testing::TestWithParam<ToolCase> {
 protected:
  // Runs after skipped and failed tests too, which is why the test records its loop devices and
  // directory as soon as it has them. The loops are detached before their backing files are
  // deleted.
  void TearDown() override {
    int status = 0;
    for (const std::string& loop : m_loops) RunCommand("losetup -d " + loop, &status);
    if (!m_dir.empty()) RunCommand("rm -rf " + m_dir, &status);
  }
  std::vector<std::string> m_loops;
  std::string m_dir;
};

TEST_P(LdmTool, AgreesWithTheLibrary) {
  if (!HaveLdmtool()) GTEST_SKIP() << "ldmtool is not installed";
  const ToolCase& c = GetParam();
  const ldmgen::GenSet gen = c.make(c.sectorSize);
  auto images = ldmgen::BuildDisks(gen);
  const std::string dir = std::string(TESSORY_BINARY_DIR) + "/ldmtool-fixtures/" + c.name + std::to_string(c.sectorSize);
  int status = 0;
  RunCommand("mkdir -p " + dir, &status);
  m_dir = dir;
  std::string devices;
  for (std::size_t d = 0; d < images.size(); ++d) {
    const std::string path = dir + "/disk" + std::to_string(d) + ".img";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(images[d].data()), images[d].size());
    std::string device = path;
    if (gen.sectorSize != 512) {
      // ldmtool takes the sector size from the device; image files count as 512.
      if (geteuid() != 0) GTEST_SKIP() << "4096-byte-sector disks need loop devices (root)";
      // Prints the name of the device it picked, followed by a newline that is trimmed below. On
      // failure the same string holds the error text for the skip message.
      std::string loop = RunCommand("losetup -f --show -b " + std::to_string(gen.sectorSize) + " " + path, &status);
      if (status != 0) GTEST_SKIP() << "no loop device: " << loop;
      while (!loop.empty() && isspace(static_cast<unsigned char>(loop.back()))) loop.pop_back();
      m_loops.push_back(loop);
      device = loop;
    }
    devices += " -d " + device;
  }
  LoadedSet s;
  // The library gets the very images just written to the files, so both readers see the same
  // bytes. They are moved away and cannot be used after this.
  s.Serve(std::move(images), gen.sectorSize);
  ASSERT_EQ(s.Load(), 0u);
  CLdmDatabase* db = s.Db();
  // 36 characters of GUID text and the terminating zero.
  char guidText[37];
  LdmGuidToText(db->m_group->m_guid, guidText);
  const std::string guid = guidText;

  std::string out = RunCommand("ldmtool" + devices + " scan", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find(guid), std::string::npos) << out;

  out = RunCommand("ldmtool" + devices + " show diskgroup " + guid, &status);
  ASSERT_EQ(status, 0) << out;
  Json group = ParseJson(out);
  EXPECT_EQ(group.values["name"], db->m_group->m_name);
  // The counts are asserted first, since the loops below start from the library's objects and
  // would not notice extra ones on the tool's side.
  ASSERT_EQ(group.lists["volumes"].size(), db->m_volumes.Count()) << out;
  ASSERT_EQ(group.lists["disks"].size(), db->m_diskRecords.Count()) << out;

  for (CLdmVolume* v : db->m_volumes) {
    out = RunCommand("ldmtool" + devices + " show volume " + guid + " " + v->m_name, &status);
    ASSERT_EQ(status, 0) << out;
    Json vol = ParseJson(out);
    SCOPED_TRACE(out);
    std::string type = vol.values["type"];
    // Compares without regard to the case ldmtool prints.
    for (char& ch : type) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(type, VolumeType(v));
    // A member the tool did not print reads as an empty string, on which stoull throws, so the
    // test fails rather than comparing with 0.
    EXPECT_EQ(std::stoull(vol.values["size"]), static_cast<std::uint64_t>(v->m_size));
    // Only striped and RAID-5 plexes are compared by their stripe size; for the others the tool
    // must report 0.
    const std::uint64_t chunk = GetPlexLayout(v->m_plexes[0]) & (ldm::kLayoutStriped | ldm::kLayoutRaid5)
                                    ? static_cast<std::uint64_t>(v->m_plexes[0]->m_stripeSize)
                                    : 0;
    EXPECT_EQ(std::stoull(vol.values["chunk-size"]), chunk);
    char volumeGuid[37];
    LdmGuidToText(v->m_guid, volumeGuid);
    EXPECT_EQ(vol.values["guid"], volumeGuid);
    std::string hint;
    // A volume without a drive hint may have a null pointer here and then compares as empty text.
    // Narrowing is enough for hints such as "E:".
    for (const char16_t* h = v->m_driveHint; h && *h; ++h) hint += static_cast<char>(*h);
    EXPECT_EQ(vol.values["hint"], hint);
    // The tool lists the partitions of a volume in one array, so those of all plexes are added up;
    // Volume3 with its two copies has 2.
    std::size_t parts = 0;
    for (CLdmPlex* plex : v->m_plexes) parts += plex->m_partitions.Count();
    ASSERT_EQ(vol.lists["partitions"].size(), parts);
    for (CLdmPlex* plex : v->m_plexes)
      for (CLdmPartition* part : plex->m_partitions) {
        out = RunCommand("ldmtool" + devices + " show partition " + guid + " " + part->m_name, &status);
        ASSERT_EQ(status, 0) << out;
        Json p = ParseJson(out);
        SCOPED_TRACE(out);
        EXPECT_EQ(std::stoull(p.values["start"]), part->m_start);
        EXPECT_EQ(std::stoull(p.values["size"]), part->m_size);
        EXPECT_EQ(p.values["disk"], part->m_disk->m_name);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, LdmTool,
    ::testing::Values(ToolCase{"simple", ldmgen::SimpleSpannedMirrorSet, 512},
                      ToolCase{"striped", ldmgen::StripedSet, 512}, ToolCase{"raid5", ldmgen::Raid5Set, 512},
                      ToolCase{"simple", ldmgen::SimpleSpannedMirrorSet, 4096},
                      ToolCase{"striped", ldmgen::StripedSet, 4096}, ToolCase{"raid5", ldmgen::Raid5Set, 4096}),
    [](const ::testing::TestParamInfo<ToolCase>& p) {
      // Gives names such as simple512 and raid54096. Test names must be unique and made of
      // letters, digits or underscores.
      return std::string(p.param.name) + std::to_string(p.param.sectorSize);
    });

}  // namespace
}  // namespace ldmtest
