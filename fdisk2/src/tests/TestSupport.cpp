/*
 * Runs disk images through sfdisk, sgdisk and parted and turns their output into text that tests
 * can compare. An image is written to a scratch file, the tools read it, and the device name in
 * the sfdisk and parted output is replaced by IMG so that expected lines do not depend on the
 * path. The line filter and the combined check build on that form. Other helpers read layouts
 * through the code under test and blank byte ranges before images are compared.
 */
#include "TestSupport.h"

#include <cstdio>
#include <cstring>

namespace fdisktest {

// The status is stored, not checked, so callers can test failing reads too; they should look at it
// before using the layout.
std::unique_ptr<LayoutEx> ReadEx(MemDisk& disk, api::IMemoryManager& memory) {
  auto l = std::make_unique<LayoutEx>();
  l->memory = &memory;
  l->status = fdisk::ReadDriveLayoutEx(&disk, &memory, nullptr, nullptr, &l->layout, &l->size);
  return l;
}

// Unused entries are skipped, so a position in the result need not match the entry's index in the
// layout.
std::vector<std::pair<std::uint64_t, std::uint64_t>> UsedRanges(const fdisk::DRIVE_LAYOUT_INFORMATION_EX& l,
                                                               std::uint32_t sector) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint32_t i = 0; i < l.partitionCount; ++i) {
    const auto& e = l.partitionEntry[i];
    if (!fdisk::IsUsedEntry(e)) continue;
    out.emplace_back(static_cast<std::uint64_t>(e.startingOffset) / sector,
                     static_cast<std::uint64_t>(e.partitionLength) / sector);
  }
  return out;
}

namespace {
// The search resumes after the inserted text, so a replacement is never scanned again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

ToolView RunTools(const Bytes& image, std::uint32_t sectorSize) {
  const std::string path = ScratchPath("tools.img");
  WriteFile(path, image);
  std::string dev = "'" + path + "'";
  std::string loop;
  // The tools assume 512-byte sectors for a plain file, so other sizes need a loop device that
  // reports them.
  if (sectorSize != 512) {
    loop = Capture("losetup -f --show -b " + std::to_string(sectorSize) + " '" + path + "' 2>/dev/null");
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    dev = loop;
  }
  ToolView v;
  const std::string name = sectorSize != 512 ? loop : path;
  v.sfdiskDump = ReplaceAll(Capture("sfdisk -d " + dev + " 2>&1"), name, "IMG");
  v.sfdiskJson = ReplaceAll(Capture("sfdisk -J " + dev + " 2>&1"), name, "IMG");
  v.sgdiskVerify = Capture("sgdisk -v " + dev + " 2>&1");
  // Reads the MBR that lies beneath a GPT, which the plain dump does not show.
  v.sfdiskMbr = ReplaceAll(Capture("sfdisk -d --label-nested dos " + dev + " 2>&1"), name, "IMG");
  v.parted = ReplaceAll(Capture("parted -m -s " + dev + " unit s print 2>&1"), name, "IMG");
  if (!loop.empty()) Run("losetup -d " + loop);
  std::remove(path.c_str());
  return v;
}

std::vector<std::string> SfdiskLines(const std::string& dump) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    // Header lines such as "label:" do not begin with IMG, so this keeps the partition lines.
    if (line.rfind("IMG", 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

void ExpectToolsShow(const Bytes& image, const std::vector<std::string>& sfdiskLines, std::uint32_t sectorSize) {
  const ToolView v = RunTools(image, sectorSize);
  EXPECT_EQ(SfdiskLines(v.sfdiskDump), sfdiskLines) << v.sfdiskDump;
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  std::size_t nodes = 0;
  for (std::size_t at = 0; (at = v.sfdiskJson.find("\"node\":", at)) != std::string::npos; ++at) ++nodes;
  EXPECT_EQ(nodes, sfdiskLines.size()) << v.sfdiskJson;
  std::size_t rows = 0;
  // parted's partition rows start with a number, unlike its header and device lines.
  for (std::size_t at = 0; (at = v.parted.find('\n', at)) != std::string::npos; ++at)
    if (at + 1 < v.parted.size() && v.parted[at + 1] >= '1' && v.parted[at + 1] <= '9') ++rows;
  EXPECT_EQ(rows, sfdiskLines.size()) << v.parted;
  for (const std::string& line : sfdiskLines) {
    char name[16];
    unsigned long long start = 0, size = 0;
    if (std::sscanf(line.c_str(), "%15s : start=%llu, size=%llu", name, &start, &size) != 3) continue;
    std::string digits;
    for (std::size_t i = std::string(name).find_first_of("0123456789"); i < std::strlen(name); ++i) digits += name[i];
    while (!digits.empty() && digits[0] == '0') digits.erase(0, 1);
    // parted's end is inclusive: start 2048 with size 2048 gives 4095.
    const std::string row = "\n" + digits + ":" + std::to_string(start) + "s:" + std::to_string(start + size - 1) +
                            "s:" + std::to_string(size) + "s:";
    EXPECT_NE(v.parted.find(row), std::string::npos) << row << " in\n" << v.parted;
  }
}

// Comparing two images masked with the same ranges checks everything outside them. Ranges past the
// end are cut off at the image size.
Bytes Masked(const Bytes& image, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  Bytes copy = image;
  for (const auto& [offset, length] : ranges)
    for (std::uint64_t i = offset; i < offset + length && i < copy.size(); ++i) copy[i] = 0;
  return copy;
}

}  // namespace fdisktest
