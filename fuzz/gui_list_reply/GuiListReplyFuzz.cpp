// Feeds arbitrary bytes to the GUI's list-reply parser, as a reply from the
// service would arrive: it either fails and leaves the list alone, or gives
// rows that the bytes account for, and that the lists can arrange.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ApfsVolumeRows.h"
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
  // What the lists make of an APFS volume's bytes: any role and state bits
  // have words, and every row is shown once its disk's system volumes are.
  std::vector<GUID> disks;
  for (const auto& row : rows) {
    ApfsRoleName(row.apfsRole);
    ApfsVolumeState(row.apfsState);
    if (row.isDisk) disks.push_back(row.diskGuid);
  }
  for (const auto& line : ArrangeRows(rows, {}))
    if (line.row >= rows.size()) std::abort();
  size_t shown = 0;
  for (const auto& line : ArrangeRows(rows, disks)) {
    if (line.row >= rows.size()) std::abort();
    if (!line.systemSwitch) ++shown;
  }
  if (shown != rows.size()) std::abort();
  return 0;
}
