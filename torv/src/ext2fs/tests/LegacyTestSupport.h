#pragma once
// What the legacy ext driver's tests share: fixture paths, scratch images,
// e2fsprogs run through the shell, and a driver of either kind on a device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "extfs2/CExtFsFileSystem.h"
#include "testhost/TestHost.h"

namespace TORV::ExtFS::testing_support {

inline std::string FixturePath(const std::string& name) { return std::string(EXT_FIXTURES_DIR) + "/" + name + ".img"; }

inline std::vector<u8> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<u8> bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

inline int ShellStatus(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// A scratch file, removed afterwards: a copy of a fixture or a volume made by mke2fs.
struct Scratch {
  // The process id keeps tests that CTest runs side by side apart.
  explicit Scratch(const std::string& tag)
      : path(testing::TempDir() + "legacy-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
             ".img") {}
  static Scratch CopyOf(const std::string& fixture) {
    Scratch s(fixture);
    std::filesystem::copy_file(FixturePath(fixture), s.path, std::filesystem::copy_options::overwrite_existing);
    return s;
  }
  static Scratch Made(const std::string& tag, const std::string& mkfsOptions, const std::string& size = "8M") {
    Scratch s(tag);
    EXPECT_EQ(ShellStatus("mke2fs -q -F " + mkfsOptions + " " + s.path + " " + size), 0) << mkfsOptions;
    return s;
  }
  Scratch(Scratch&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
  ~Scratch() {
    if (!path.empty()) std::filesystem::remove(path);
  }
  std::string path;
  static inline int counter = 0;
};

// A driver of either kind on a device.
struct Driver {
  Driver(bool legacy, api::IDeviceRWBlock* device) {
    fs = legacy ? CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log)
                : ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Driver() { Close(); }
  void Close() {
    if (fs) fs->Release();
    fs = nullptr;
  }
  Status Io(u32 code, const void* in, u32 inSize, std::vector<u8>* out, u32* returned) {
    return fs->IoControl(code, in, inSize, out ? out->data() : nullptr, out ? static_cast<u32>(out->size()) : 0,
                         returned);
  }
  testhost::Host host;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

}  // namespace TORV::ExtFS::testing_support
