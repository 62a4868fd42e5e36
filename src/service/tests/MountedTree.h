#pragma once
// The basic fixture's files as a mount shows them, for the service tests that
// read a served container back: every regular file with data and its sha256,
// from the fixture's expected listing and from a mounted directory.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/ServiceHarness.h"

namespace service_test {

inline const std::string kExpectedTree = TESSORY_SOURCE_DIR "/tools/apfs-fixtures/expected/basic.fsapfsmount.tree";

// The images are mostly holes: their digest covers the data runs and where they lie.
inline std::string imageDigest(const std::string& path) {
  return commandOutput("python3 '" TESSORY_SOURCE_DIR "/src/service/tests/image-digest' '" + path + "'");
}

// Path -> sha256 of every regular file of the container that has data.
inline std::map<std::string, std::string> expectedDigests() {
  std::map<std::string, std::string> digests;
  std::ifstream in(kExpectedTree);
  for (std::string line; std::getline(in, line);) {
    // "f MODE LINKS SIZE MTIME SHA256 PATH xattrs=..."
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, digest;
    fields >> type >> mode >> links >> size >> mtime >> digest;
    if (type != "f" || size == "0") continue;
    std::string path;
    std::getline(fields, path);
    path = path.substr(1, path.rfind(" xattrs=") - 1);
    digests[path] = digest;
  }
  return digests;
}

// The same for the files below a mounted directory.
inline std::map<std::string, std::string> mountedDigests(const std::string& dir) {
  std::map<std::string, std::string> digests;
  std::istringstream lines(commandOutput("cd '" + dir + "' && find . -type f -size +0 -print0 | xargs -0 sha256sum"));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 68) continue;
    digests[line.substr(68)] = line.substr(0, 64);  // "DIGEST  ./PATH"
  }
  return digests;
}

// The expected files whose mounted content differs or is missing.
inline std::vector<std::string> differences(const std::map<std::string, std::string>& expected,
                                     const std::map<std::string, std::string>& got) {
  std::vector<std::string> wrong;
  for (const auto& [path, digest] : expected) {
    auto it = got.find(path);
    if (it == got.end() || it->second != digest) wrong.push_back(path);
  }
  return wrong;
}

}  // namespace service_test
