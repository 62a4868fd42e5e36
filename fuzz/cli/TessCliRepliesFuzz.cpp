// Feeds arbitrary service replies to every tesscli verb: the first byte picks
// the command line, the rest is the reply to every request it sends.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CTessCli.h"
#include "platform/SecretInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<std::string>> kCommands = {
      {"/list"},           {"/mount"},           {"/mount", "disk0"}, {"/mount", "lvm1", "volume1", "f"},
      {"/umount"},         {"/umount", "disk1"}, {"/umount", "e:"},   {"/umount", "disk0", "volume2"},
      {"/ugm"},            {"/ugm", "mode", "755"},
      {"/unlock", "disk0", "volume1"}, {"/unlock", "/recovery", "lvm1", "volume1"},
  };
  if (size == 0) return 0;
  const auto& command = kCommands[data[0] % kCommands.size()];
  std::vector<uint8_t> reply(data + 1, data + size);
  std::ostringstream out;
  CTessCli cli(
      [&](const PipeRequest&, std::vector<uint8_t>& bytes) {
        bytes = reply;
        return 0u;
      },
      out);
  // A secret that is always there: the replies decide how often it is asked for.
  cli.setSecretSource([](const std::string&, int, platform::SecretText& secret, std::string&) {
    for (char c : std::string("pass\xC3\xA9")) secret.push(static_cast<uint8_t>(c));
    return true;
  });
  cli.run(command);
  return 0;
}
