// The package's maintainer scripts write the product's registry entries with
// this program (the registry is a database of ours, not a text file a shell
// could edit). Every key is under HKEY_LOCAL_MACHINE; TESSORY_ROOT selects the
// root whose registry is meant, as for every program of the product.
//   tessory-registry get KEY NAME         prints a string value; 1 when it cannot be read
//   tessory-registry set KEY NAME VALUE   a string value (the key is created)
//   tessory-registry unset KEY NAME       a value; a missing one is fine
//   tessory-registry remove KEY           a key without subkeys; a missing one is fine
// The removal's other steps that need the product's own names and code:
//   tessory-registry close-gui            sets every user's GUI close event (1 when no GUI waits)
//   tessory-registry remove-events        removes what is left of every user's close event
#include <cstdio>
#include <string>

#include "common/Configuration.h"
#include "common/Registry.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Unicode.h"

namespace {

int usage() {
  std::fputs("usage: tessory-registry get KEY NAME | set KEY NAME VALUE | unset KEY NAME | remove KEY\n"
             "       tessory-registry close-gui | remove-events\n",
             stderr);
  return 2;
}

bool isMissing(uint32_t err) { return err == platform::WIN_FILE_NOT_FOUND || err == platform::WIN_PATH_NOT_FOUND; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string command = argv[1];
    if (command == "close-gui") return platform::NamedEvent::setEveryUser(kUiCloseEventName) ? 0 : 1;
    if (command == "remove-events") return platform::NamedEvent::removeEveryUser(kUiCloseEventName) ? 0 : 1;
  }
  if (argc < 3) return usage();
  std::string command = argv[1];
  std::u16string key = platform::utf8ToUtf16(argv[2]);
  if (key.empty()) return usage();
  HKEY root = platform::HKEY_LOCAL_MACHINE;
  if (command == "get" && argc == 4) {
    std::u16string value;
    if (regReadString(root, key, platform::utf8ToUtf16(argv[3]), value) != REG_RESULT_OK) return 1;
    std::printf("%s\n", platform::utf16ToUtf8(value).c_str());
    return 0;
  }
  if (command == "set" && argc == 5) {
    uint32_t r = regWriteString(root, key, platform::utf8ToUtf16(argv[3]), platform::utf8ToUtf16(argv[4]));
    if (r != REG_RESULT_OK) std::fprintf(stderr, "tessory-registry: cannot write %s\\%s (%u)\n", argv[2], argv[3], r);
    return r == REG_RESULT_OK ? 0 : 1;
  }
  if (command == "unset" && argc == 4) {
    HKEY handle = nullptr;
    uint32_t r = platform::RegOpenKeyEx(root, key, platform::KEY_SET_VALUE, &handle);
    if (isMissing(r)) return 0;
    if (r == platform::WIN_SUCCESS) {
      r = platform::RegDeleteValue(handle, platform::utf8ToUtf16(argv[3]));
      platform::RegCloseKey(handle);
    }
    if (r != platform::WIN_SUCCESS && !isMissing(r))
      std::fprintf(stderr, "tessory-registry: cannot remove %s\\%s (%u)\n", argv[2], argv[3], r);
    return r == platform::WIN_SUCCESS || isMissing(r) ? 0 : 1;
  }
  if (command == "remove" && argc == 3) {
    uint32_t r = platform::RegDeleteKey(root, key);
    if (r != platform::WIN_SUCCESS && !isMissing(r))
      std::fprintf(stderr, "tessory-registry: cannot remove %s (%u)\n", argv[2], r);
    return r == platform::WIN_SUCCESS || isMissing(r) ? 0 : 1;
  }
  return usage();
}
