#pragma once
// Disk images for drive tests: files of known bytes in a temporary folder, a
// loop device over one (root only), and a digest to prove nothing changed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DriveTable.h"

namespace drivetest {

// Byte i of every test image.
inline uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + 3) & 0xFF); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessory-drive-XXXXXX";
    m_path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

  // A file of `size` pattern bytes.
  std::string image(const std::string& name, uint64_t size) const {
    std::string file = m_path + "/" + name;
    std::vector<char> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(patternByte(i));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return file;
  }

 private:
  std::string m_path;
};

inline std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string sha256(const std::string& file) {
  return runCommand("sha256sum '" + file + "' | cut -d' ' -f1");
}

// A loop device over a file, detached at the end; empty path when the machine
// does not allow one.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    if (::geteuid() == 0) m_path = runCommand("losetup -f --show '" + file + "' 2>/dev/null");
    if (m_path.rfind("/dev/loop", 0) != 0) m_path.clear();
  }
  ~LoopDevice() {
    if (!m_path.empty()) runCommand("losetup -d " + m_path);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A read-only kernel mount (no journal replay, so the bytes stay as they
// are) of the file system at `offset` of `file` through a loop device the
// mount makes and drops; unmounted at the end. mounted() is false when the
// machine does not allow it.
class KernelMount {
 public:
  KernelMount(const TempDir& dir, const std::string& file, uint64_t offset, uint64_t length,
              const std::string& type = "ext4")
      : m_point(dir.path() + "/mnt" + std::to_string(offset)) {
    if (::geteuid() != 0) return;
    std::filesystem::create_directories(m_point);
    // Read-only without replaying a journal: the image's bytes stay as they are.
    const std::string options = type == "ext4" ? "ro,noload" : "ro";
    m_mounted = std::system(("mount -t " + type + " -o " + options + ",loop,offset=" + std::to_string(offset) + ",sizelimit=" +
                             std::to_string(length) + " '" + file + "' '" + m_point + "' 2>/dev/null")
                                .c_str()) == 0;
  }
  ~KernelMount() { unmount(); }
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;
  bool mounted() const { return m_mounted; }
  void unmount() {
    if (m_mounted) runCommand("umount '" + m_point + "'");
    m_mounted = false;
  }

 private:
  std::string m_point;
  bool m_mounted = false;
};

// Sets TESSORY_DRIVES for one test and rebuilds the drive table from it.
class DrivesEnv {
 public:
  explicit DrivesEnv(const std::string& value) {
    ::setenv("TESSORY_DRIVES", value.c_str(), 1);
    platform::DriveTable::instance().reset();
  }
  ~DrivesEnv() {
    ::unsetenv("TESSORY_DRIVES");
    platform::DriveTable::instance().reset();
  }
  DrivesEnv(const DrivesEnv&) = delete;
  DrivesEnv& operator=(const DrivesEnv&) = delete;
};

}  // namespace drivetest
