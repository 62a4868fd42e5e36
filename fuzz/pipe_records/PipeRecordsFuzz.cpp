// Feeds arbitrary bytes to every decoder of the pipe records, as a request from a
// client or a reply from the service would arrive.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/PipeReplies.h"
#include "common/PipeRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  PipeRequest request = PipeRequest::fromMessage(in);
  (void)request.code();
  (void)request.mountPoint();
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
  return 0;
}
