// Feeds arbitrary bytes to the GUI's list-reply parser, as a reply from the
// service would arrive: it either fails and leaves the list alone, or gives
// rows that the bytes account for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ServiceLayer.h"
#include "common/PipeReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<DisksControlItemData> rows(1);
  if (!ServiceLayer::ParseVolumesList(in, rows)) {
    if (rows.size() != 1) std::abort();  // a failed parse keeps the list
    return 0;
  }
  // Each volume row needs a whole volume record in the message.
  size_t volumes = 0;
  for (const auto& row : rows)
    if (!row.isDisk) ++volumes;
  if (volumes * VolumeRecord::kSize > size) std::abort();
  return 0;
}
