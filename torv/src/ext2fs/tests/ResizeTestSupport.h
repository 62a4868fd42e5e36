#pragma once
// Scratch ext volumes for the resize tests: made by mke2fs, filled and read
// back by debugfs, checked by e2fsck, in a folder removed afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testhost/FileBlockDevice.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace resize_test {

using namespace TORV;

inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline int ExitStatus(const std::string& command) {
  int status = 0;
  Shell(command, &status);
  return status;
}

inline u64 DumpeField(const std::string& image, const std::string& field) {
  const std::string out = Shell("dumpe2fs -h " + image);
  const size_t at = out.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(at + field.size() + 1));
}

inline std::string Sha(const std::string& path) { return Shell("sha256sum " + path).substr(0, 64); }

// A scratch folder with an image filled by debugfs, removed afterwards.
struct Volume {
  Volume(const std::string& tag, const std::string& mkfs, const std::string& size) {
    dir = testing::TempDir() + "ext-resize-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    image = dir + "/volume.img";
    EXPECT_EQ(ExitStatus("mke2fs -q -F " + mkfs + " " + image + " " + size), 0) << mkfs;
  }
  ~Volume() { std::filesystem::remove_all(dir); }
  // A file of random bytes written into the volume under name.
  void Write(const std::string& name, u64 bytes) {
    const std::string source = dir + "/source";
    ASSERT_EQ(ExitStatus("head -c " + std::to_string(bytes) + " /dev/urandom > " + source), 0);
    ASSERT_EQ(ExitStatus("debugfs -w -R 'write " + source + " " + name + "' " + image), 0);
    std::filesystem::remove(source);
  }
  void Debugfs(const std::string& request) { ASSERT_EQ(ExitStatus("debugfs -w -R '" + request + "' " + image), 0); }
  // Several requests in one debugfs run.
  void Script(const std::vector<std::string>& requests) {
    const std::string script = dir + "/script";
    {
      std::ofstream out(script);
      for (const std::string& r : requests) out << r << "\n";
    }
    ASSERT_EQ(ExitStatus("debugfs -w -f " + script + " " + image), 0);
  }
  // The tree as debugfs reads it, in a folder of its own.
  std::string Dump(const std::string& tag) {
    const std::string target = dir + "/tree-" + tag;
    std::filesystem::create_directories(target);
    EXPECT_EQ(ExitStatus("debugfs -R 'rdump / " + target + "' " + image), 0);
    return target;
  }
  bool SameTree(const std::string& a, const std::string& b) { return ExitStatus("diff -r --no-dereference " + a + " " + b) == 0; }
  bool Clean() {
    int status = 0;
    const std::string out = Shell("e2fsck -fn " + image, &status);
    if (status != 0) ADD_FAILURE() << out;
    return status == 0;
  }
  u64 Blocks() { return DumpeField(image, "Block count"); }
  std::string dir, image;
  static inline int counter = 0;
};

// e2fsck repairs the volume, and then finds it clean.
inline void ExpectRepaired(Volume& v) {
  int status = 0;
  const std::string repair = Shell("e2fsck -fy " + v.image, &status);
  EXPECT_LE(status, 1) << repair;
  EXPECT_TRUE(v.Clean());
}

// After a resize failed: write() (a new file, flushed) is refused and changes
// nothing where the resize left the error state on the disk, and is done
// where the resize had written nothing. Whether the volume was read-only.
inline bool WriteAfterFailedResize(Volume& v, const std::function<TORV::Status()>& write) {
  const bool errors = Shell("dumpe2fs -h " + v.image).find("with errors") != std::string::npos;
  const std::string sha = Sha(v.image);
  const TORV::Status written = write();
  if (errors) {
    EXPECT_EQ(written, TORV::kErrReadOnly);
    EXPECT_EQ(Sha(v.image), sha);
  } else {
    EXPECT_EQ(written, TORV::kOk);
  }
  return errors;
}

// A device whose Nth write and every later one fail (or only failCount of
// them, when set); a device that is gone also fails every read once a write
// has failed.
class FailingDevice : public ::api::IDeviceRWBlock {
 public:
  FailingDevice(const std::string& path, long failAt, bool gone = false)
      : inner(path, 0, true), failAt(failAt), gone(gone) {}
  bool IsReadOnly() override { return false; }
  u32 GetSectorSize() override { return inner.GetSectorSize(); }
  u64 GetSize() override { return inner.GetSize(); }
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override {
    if (gone && writes >= failAt) return kErrDeviceRead;
    return inner.Read(offset, buffer, bytes, flags);
  }
  u32 Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) override {
    if (++writes >= failAt && (failCount < 0 || writes < failAt + failCount)) return kErrDeviceWrite;
    return inner.Write(offset, buffer, bytes, flags);
  }
  u32 Flush(u32 flags) override { return inner.Flush(flags); }
  u32 IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override {
    return inner.IoControl(code, in, inSize, out, outSize, returned);
  }
  void Release() override {}
  testhost::FileBlockDevice inner;
  long failAt;
  bool gone;
  long failCount = -1;
  long writes = 0;
};

}  // namespace resize_test
