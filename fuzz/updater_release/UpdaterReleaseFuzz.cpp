// Feeds arbitrary bytes to the release walk as an update server's answer, and
// to the readers of registry multi-strings and version texts: none may crash,
// and an offered release always comes with the version it was chosen for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MultiString.h"
#include "UpdateCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

  UpdateRecord record;
  std::vector<std::u16string> skipped;
  if (flags & 2) skipped.push_back(u"2.0");
  chooseRelease(answer, (flags & 4) ? "DE" : "EN", flags & 1, skipped, u"1.5", record);
  if (!record.newVersion.empty()) {
    std::u16string offered(record.newVersion.begin(), record.newVersion.end());
    if (!isNewerVersion(offered, u"1.5", skipped)) std::abort();
  }

  std::vector<uint8_t> bytes(data + 1, data + size);
  std::vector<std::u16string> strings = splitMultiString(bytes);
  size_t chars = 0;
  for (const auto& s : strings) chars += s.size() + 1;
  if (chars > bytes.size() / 2) std::abort();  // every string and its NUL came from the data
  for (std::u16string text(strings.empty() ? u"" : strings.front()); !text.empty();) {
    size_t before = text.size();
    popVersionComponent(text);
    if (text.size() >= before) std::abort();  // each step takes something off
  }
  return 0;
}
