// The disk tools' inputs from the GUI: a Windows command line split into words
// and a partition name read as drive and partition numbers. Splitting never
// crashes, words quoted by the Windows rules split back into themselves, and
// a name that parses always names drive 0 to 255 and a partition from 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/ToolDevice.h"

namespace {

// The quoting a Windows program uses so that its start-up code gets the word
// back: quotes around it, backslashes doubled before a quote.
std::string quote(const std::string& word) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = platform::splitCommandLine(text);
  size_t total = 0;
  for (const std::string& w : words) total += w.size();
  if (total > size) std::abort();

  std::string line;
  for (const std::string& w : words) line += quote(w) + " ";
  if (platform::splitCommandLine(line) != words) std::abort();

  if (auto name = platform::parseToolDeviceName(text)) {
    if (name->drive >= 256u && name->drive != 0) std::abort();
    if (name->partition == 0) std::abort();
    if (text.starts_with("/dev/sd") && name->drive > 25) std::abort();
  }
  return 0;
}
