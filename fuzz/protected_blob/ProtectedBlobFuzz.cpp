// Feeds arbitrary bytes to the unprotect step of the stored credentials, as a
// damaged or planted "PATH:auth" file would give them: only the blob made with
// the user's key comes back, anything else is refused without a crash.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <span>
#include <vector>

#include "platform/DataProtection.h"

namespace {

const uint8_t kEntropy[] = "Tessory-Corvane-Auth";
std::string g_root;

void removeRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

// A private TESSORY_ROOT with the fuzzing user's master key, and one genuine blob.
std::vector<uint8_t>& genuineBlob() {
  static std::vector<uint8_t> blob = [] {
    char root[] = "/tmp/tessory-fuzz-blob-XXXXXX";
    if (!::mkdtemp(root)) std::abort();
    g_root = root;
    std::atexit(removeRoot);
    ::setenv("TESSORY_ROOT", root, 1);
    // The fuzzing user's own key lives in the user's data folder.
    ::setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
    const uint8_t plain[] = "ann\nsecret";
    auto made = platform::protectData(plain, kEntropy, 0);
    if (!made) std::abort();
    return *made;
  }();
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& genuine = genuineBlob();
  std::span<const uint8_t> in(data, size);
  auto plain = platform::unprotectData(in, kEntropy, 0);
  bool isGenuine = size == genuine.size() && std::memcmp(data, genuine.data(), size) == 0;
  if (plain.has_value() != isGenuine) std::abort();
  return 0;
}
