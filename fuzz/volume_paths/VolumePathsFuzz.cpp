// Windows paths and find patterns from an untrusted caller: path resolution on
// a mounted in-memory volume never crashes or leaks references, wildcard
// matching always ends, and engine names, and any bytes as a Linux name,
// survive the trip through Windows names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mounter/volumeManager/CTorvVolume.h"
#include "mounter/volumeManager/NameTranslation.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "testhost/MemFs.h"

namespace {

struct Mounted {
  Mounted() {
    using TORV::kRootInode;
    const auto docs = image.AddDir(kRootInode, "docs");
    image.AddFile(docs, "a.txt", "text");
    image.AddDir(docs, "sub");
    image.AddFile(kRootInode, "a:b", "colon");
    image.AddFile(kRootInode, "end.", "dot");
    device = std::make_unique<testhost::MemBlockDevice>(image.BuildDevice());
    std::uint32_t flags = 0;
    volume = CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device.get(),
                                CTorvVolume::kFsTypeApfs, UgmRecord{}, true, &flags,
                                [this](api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*) {
                                  return static_cast<TORV::CFileSystem*>(testhost::MemFileSystem::Create(host, &image));
                                });
    if (!volume) std::abort();
  }
  testhost::Host host;
  testhost::MemImage image{512};
  std::unique_ptr<testhost::MemBlockDevice> device;
  CTorvVolume* volume = nullptr;
};

bool holdsPrivateUse(const std::u16string& name) {
  for (char16_t c : name)
    if (c >= 0xF001 && c <= 0xF02B) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Mounted* mounted = new Mounted();
  // The host records every log line; kept over millions of inputs they would
  // grow into one allocation beyond the fuzzer's limit.
  mounted->host.log.Clear();
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  // Pattern and name are split at the first U+FFFF.
  const std::size_t cut = text.find(u'\uFFFF');
  const std::u16string pattern = text.substr(0, cut);
  const std::u16string name = cut == std::u16string::npos ? std::u16string() : text.substr(cut + 1);
  (void)wildcardMatch(pattern, name);

  std::u16string shown = name;
  toWindowsName(shown);
  toEngineName(shown);
  if (!holdsPrivateUse(name) && shown != name) std::abort();

  // Any bytes, as a Linux name, come back from their Windows form as they were.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (platform::utf16ToBytes(platform::bytesToUtf16(bytes)) != bytes) std::abort();
  if (platform::fromWindowsName(platform::toWindowsNameBytes(bytes)) != bytes) std::abort();

  CTorvVolume* volume = mounted->volume;
  CTorvObject* object = nullptr;
  std::u16string last;
  (void)volume->lookup(normalizeDokanPath(text), &object, &last);
  if (object) volume->close(object);
  if (volume->cachedObjects() != 1 || volume->root()->references != 1) std::abort();
  return 0;
}
