/*
 * Runs sha256sum through a shell pipe and keeps the first 64 characters of its output line, which
 * hold the digest.
 */
#include "testhost/FileDigest.h"

#include <cstdio>

namespace testhost {

std::string Sha256(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[128] = {};
  const bool ok = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return ok ? std::string(line, 64) : std::string();
}

}  // namespace testhost
