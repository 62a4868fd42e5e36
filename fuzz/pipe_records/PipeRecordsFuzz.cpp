// Feeds arbitrary bytes to every decoder of the pipe records, as a request from a
// client or a reply from the service would arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/SecretInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  PipeRequest request = PipeRequest::fromMessage(in);
  (void)request.code();
  (void)request.mountPoint();
  // An unlock's secret: the record's text as UTF-8, and any bytes as a
  // secret to put in; what goes in comes back out unchanged.
  static platform::SecretText text;
  (void)request.secretUtf8(text);
  PipeRequest unlock = PipeRequest::unlock(GUID{}, GUID{}, UNLOCK_PASSWORD);
  if (unlock.setSecretUtf8(data, size)) {
    if (!unlock.secretUtf8(text) || text.size() != size || (size && std::memcmp(text.data(), data, size) != 0))
      std::abort();
  }
  (void)UnlockReply::decode(in);
  (void)request.settingsFields();
  (void)request.settingsValues();
  (void)request.settingsText();
  (void)StatusReply::decode(in);
  (void)UgmReply::decode(in);
  (void)ListReplyHeader::decode(in);
  (void)GroupRecord::decode(in);
  (void)VolumeRecord::decode(in);
  (void)NotifyMessage::decode(in);
  (void)ListReply::decode(in);
  (void)request.snapshotsFirst();
  (void)SnapshotRecord::decode(in);
  // A snapshots reply that decodes is sent again unchanged by a service that
  // could have sent it (one of at most 64 records).
  if (auto reply = SnapshotsReply::decode(in); reply && reply->records.size() <= SnapshotsReply::kPerReply) {
    const std::vector<uint8_t> again = reply->encode();
    auto back = SnapshotsReply::decode(again);
    if (!back || back->status != reply->status || back->total != reply->total || back->first != reply->first ||
        back->flags != reply->flags || back->volumeXid != reply->volumeXid ||
        back->records.size() != reply->records.size())
      std::abort();
    for (size_t i = 0; i < back->records.size(); ++i)
      if (back->records[i].name != reply->records[i].name || back->records[i].reason != reply->records[i].reason ||
          back->records[i].xid != reply->records[i].xid)
        std::abort();
  }
  return 0;
}
