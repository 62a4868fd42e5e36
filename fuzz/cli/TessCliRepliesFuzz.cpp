// Feeds arbitrary service replies to every tesscli verb: the first byte picks
// the command line, the rest is the reply to every request it sends. The
// /snapshots lines are given a list that holds their volume, and the rest is
// cut into the replies to their snapshot requests: each a 16-bit length and
// that many bytes, the last one sent again once they run out.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CTessCli.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/SecretInput.h"

namespace {

// disk0 with volume1, named "backups".
std::vector<uint8_t> listWithOneVolume() {
  const uint32_t perGroup[] = {1};
  std::vector<uint8_t> bytes(listReplyLength(perGroup), 0);
  ListReplyHeader{REPLY_LIST, 0, 1}.encode(bytes);
  GroupRecord group;
  group.groupGuid.Data1 = 1;
  group.volumeCount = 1;
  group.groupKind = GROUP_GPT_DISK;
  group.encode(bytes, ListReplyHeader::kSize);
  VolumeRecord volume;
  volume.volumeGuid.Data1 = 2;
  volume.partitionNumber = 1;
  volume.fsKind = FS_APFS;
  volume.apfsFlags = VOLUME_APFS_PRESENT;
  volume.label = u"backups";
  volume.stateBits = VOLUME_STATE_HAS_SNAPSHOTS;
  volume.encode(bytes, ListReplyHeader::kSize + GroupRecord::kSize);
  return bytes;
}

std::vector<std::vector<uint8_t>> cutIntoReplies(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> replies;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    const size_t taken = length < size - at ? length : size - at;
    replies.emplace_back(data + at, data + at + taken);
    at += taken;
  }
  if (replies.empty()) replies.emplace_back();
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<std::string>> kCommands = {
      {"/list"},           {"/mount"},           {"/mount", "disk0"}, {"/mount", "lvm1", "volume1", "f"},
      {"/umount"},         {"/umount", "disk1"}, {"/umount", "e:"},   {"/umount", "disk0", "volume2"},
      {"/ugm"},            {"/ugm", "mode", "755"},
      {"/unlock", "disk0", "volume1"}, {"/unlock", "/recovery", "lvm1", "volume1"},
      {"/snapshots", "disk0", "volume1"}, {"/snapshots", "backups"},
  };
  static const std::vector<uint8_t> kList = listWithOneVolume();
  if (size == 0) return 0;
  const auto& command = kCommands[data[0] % kCommands.size()];
  const bool snapshots = command[0] == "/snapshots";
  std::vector<uint8_t> reply(data + 1, data + size);
  const std::vector<std::vector<uint8_t>> pages = snapshots ? cutIntoReplies(data + 1, size - 1)
                                                            : std::vector<std::vector<uint8_t>>{};
  size_t nextPage = 0;
  std::ostringstream out;
  CTessCli cli(
      [&](const PipeRequest& request, std::vector<uint8_t>& bytes) {
        if (!snapshots)
          bytes = reply;
        else if (request.code() == REQUEST_LIST)
          bytes = kList;
        else
          bytes = pages[nextPage < pages.size() ? nextPage++ : pages.size() - 1];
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
