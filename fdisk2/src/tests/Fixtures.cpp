/*
 * Builds disk images for tests, either by running sfdisk and sgdisk on scratch files or by
 * patching bytes in memory. MakeImage ties the shell and file helpers together: it sizes a scratch
 * file, runs the tool, loads the result and deletes the file. Images travel as byte vectors, and
 * an empty one signals failure.
 */
#include "Fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "DlUtil.h"
#include "unixfs/Endian.h"

namespace fdisktest {

std::string ScratchPath(const std::string& name) {
  static int counter = 0;
  std::string dir = std::string(TESSORY_BINARY_DIR) + "/fdisk2-scratch";
  std::system(("mkdir -p '" + dir + "'").c_str());
  // The process id separates concurrent test processes, and the counter separates calls within one
  // process, even for the same name.
  return dir + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + name;
}

// The redirection binds to the last command of a pipeline, whose exit status also decides the
// result.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTool(const std::string& tool) { return Run("command -v " + tool); }

Bytes ReadFile(const std::string& path) {
  // Opening at the end makes tellg() give the file size; the seek back must precede the read.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  Bytes bytes(static_cast<std::size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256(const Bytes& bytes) {
  const std::string path = ScratchPath("sha.bin");
  WriteFile(path, bytes);
  std::string out = Capture("sha256sum '" + path + "'");
  std::remove(path.c_str());
  // The digest is the first 64 hex digits, ahead of the file name; if the tool printed nothing,
  // the result is empty.
  return out.substr(0, 64);
}

void PutMbrEntry(Bytes& disk, std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t lba,
                 std::uint32_t count, bool boot) {
  // Slot 3 starts at 446 + 48 = 494 and ends at 510, right where the signature begins.
  std::uint8_t* e = disk.data() + sector + 446 + 16 * slot;
  e[0] = boot ? 0x80 : 0;
  e[4] = type;
  TORV::StoreLe32(e + 8, lba);
  TORV::StoreLe32(e + 12, count);
  PutSignature(disk, sector);
}

void PutSignature(Bytes& disk, std::uint64_t sector) {
  disk[sector + 510] = 0x55;
  disk[sector + 511] = 0xAA;
}

Bytes MakeImage(const std::string& name, std::uint64_t bytes, const std::string& toolCommand) {
  const std::string path = ScratchPath(name);
  Bytes result;
  if (Run("truncate -s " + std::to_string(bytes) + " '" + path + "'")) {
    std::string cmd = toolCommand;
    // Each placeholder becomes the quoted path, so a command may name the image more than once.
    for (size_t at; (at = cmd.find("@IMG@")) != std::string::npos;) cmd.replace(at, 5, "'" + path + "'");
    if (Run(cmd)) result = ReadFile(path);
  }
  std::remove(path.c_str());
  return result;
}

Bytes MbrWithLogicals() {
  // The extended partition spans sectors 20480 to 120479. The first logical starts at 22528, 2048
  // sectors in, and the gaps before the logicals leave room for their own table sectors.
  return MakeImage("mbr.img", 64 << 20,
                   "printf 'label: dos\\nlabel-id: 0x12345678\\n"
                   "start=2048, size=16384, type=83, bootable\\n"
                   "start=20480, size=100000, type=f\\n"
                   "start=22528, size=10000, type=83\\n"
                   "start=34816, size=10000, type=7\\n"
                   "start=47104, size=10000, type=af\\n' | sfdisk -q @IMG@");
}

Bytes BasicGpt() {
  return MakeImage("gpt.img", 64 << 20,
                   "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -c2:\"Basic data\" -n3:0:+4M -t3:af0a @IMG@");
}

void CorruptGpt(Bytes& disk, std::uint64_t lba, const GptCorruption& c) {
  std::uint8_t* h = disk.data() + lba * 512;
  if (c.breakSignature) h[0] = 'X';
  if (c.revision) TORV::StoreLe32(h + 8, c.revision);
  if (c.headerSize) TORV::StoreLe32(h + 12, c.headerSize);
  if (c.entryCount) TORV::StoreLe32(h + 80, c.entryCount);
  if (c.entrySize) TORV::StoreLe32(h + 84, c.entrySize);
  // Byte 40 lies in the first entry's last-LBA field. The array checksum in the header is left
  // alone, so it no longer matches the array.
  if (c.flipArrayBit) disk[TORV::LoadLe64(h + 72) * 512 + 40] ^= 0x04;
  if (c.fixHeaderCrc) {
    std::uint32_t size = TORV::LoadLe32(h + 12);
    // The checksum covers the header size as just changed, capped at one sector so a huge value
    // can't run far past the header.
    if (size > 512) size = 512;
    // The checksum is defined over a header whose own CRC field is zero, so this store must come
    // before the calculation.
    TORV::StoreLe32(h + 16, 0);
    TORV::StoreLe32(h + 16, fdisk::Crc32(h, size));
  }
}

}  // namespace fdisktest
