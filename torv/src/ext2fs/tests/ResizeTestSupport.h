#pragma once
// Scratch ext volumes for the resize tests: made by mke2fs, filled and read
// back by debugfs, checked by e2fsck, in a folder removed afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "unixfs/Types.h"

namespace resize_test {

using TORV::u64;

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

}  // namespace resize_test
