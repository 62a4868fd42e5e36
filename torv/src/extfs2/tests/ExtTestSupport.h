#pragma once
// What the ext tests share: scratch copies of the fixtures made in the build,
// the driver mounted on one through the engine interfaces, and e2fsprogs as
// the oracle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

namespace exttest {

inline std::string FixturePath(const std::string& name) { return std::string(EXT_FIXTURES_DIR) + "/" + name + ".img"; }

// What a shell command writes (as the redirections in it say).
inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}
inline std::string Shell(const std::string& command) { return Output(command + " 2>&1"); }
// A command's standard output alone (debugfs prints its banner on stderr).
inline std::string Stdout(const std::string& command) { return Output(command + " 2>/dev/null"); }
inline int ShellStatus(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// e2fsck -fn's verdict: empty when clean, else its report.
inline std::string FsckProblems(const std::string& image) {
  const std::string out = Shell("e2fsck -fn '" + image + "'");
  return ShellStatus("e2fsck -fn '" + image + "'") == 0 ? std::string() : out;
}

// The names debugfs lists in a folder (without "." and "..").
inline std::set<std::string> DebugfsNames(const std::string& image, const std::string& folder) {
  std::set<std::string> names;
  std::istringstream in(Stdout("debugfs -R 'ls -p \"" + folder + "\"' '" + image + "'"));
  std::string line;
  while (std::getline(in, line)) {
    // /inode/mode/uid/gid/name/size/
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t slash; (slash = line.find('/', start)) != std::string::npos; start = slash + 1)
      fields.push_back(line.substr(start, slash - start));
    if (fields.size() < 6) continue;
    if (fields[1] != "0" && fields[5] != "." && fields[5] != "..") names.insert(fields[5]);
  }
  return names;
}

// A debugfs "stat" field of a path, as a number (~0 when absent).
inline unsigned long long StatField(const std::string& image, const std::string& path, const std::string& field) {
  const std::string out = Stdout("debugfs -R 'stat \"" + path + "\"' '" + image + "'");
  const size_t at = out.find(field + ": ");
  return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + field.size() + 2));
}

// A scratch copy of a fixture (or of any file), removed afterwards.
struct Copy {
  explicit Copy(const std::string& name, bool isPath = false) {
    path = testing::TempDir() + "ext-" + std::filesystem::path(name).filename().string() + "-" +
           std::to_string(getpid()) + "-" + std::to_string(counter++) + ".img";
    // Sparse copies: the large fixtures are mostly free space.
    ShellStatus("cp --sparse=always '" + (isPath ? name : FixturePath(name)) + "' '" + path + "'");
  }
  // EXT_TEST_KEEP=1 keeps the copies (debugging).
  ~Copy() {
    if (!std::getenv("EXT_TEST_KEEP")) std::filesystem::remove(path);
  }
  std::string path;
  static inline int counter = 0;
};

// The driver mounted on an image through the engine interfaces.
struct Mounted {
  Mounted(const std::string& path, bool writable, TORV::u32 options = 0) : device(path, 0, writable) {
    // EXT_TEST_LOG=1 echoes the driver's log lines (debugging).
    host.log.SetEcho(std::getenv("EXT_TEST_LOG") != nullptr);
    fs = TORV::ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    ::api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, options, &flags);
  }
  ~Mounted() { Unmount(); }
  // Flushes and releases the file system (the image is then complete).
  void Unmount() {
    if (fs) {
      fs->Flush(true);
      fs->Release();
    }
    fs = nullptr;
  }
  TORV::ExtFS2::CExtSuperBlock* Sb() const { return static_cast<TORV::ExtFS2::CExtFsFileSystem*>(fs)->Ext(); }

  testhost::Host host;
  testhost::FileBlockDevice device;
  TORV::CFileSystem* fs = nullptr;
  TORV::u32 flags = 0;
  TORV::Status status = TORV::kOk;
};

// A new folder, closed again.
inline TORV::Status MakeDir(TORV::CDir* dir, const std::string& name) {
  TORV::CFSObject* object = nullptr;
  const TORV::Status s =
      dir->CreateDir(TORV::kEncodingUtf8, name.data(), static_cast<TORV::u32>(name.size()), &object);
  if (object) object->Flush(true);
  return s;
}

}  // namespace exttest
