/*
 * Scans against the service's rows first, then appends what it found behind them.
 */
#include "LocalVolumeScan.h"
#include "ServiceLayer.h"

namespace ServiceLayer {

uint32_t ScanLocalVolumes(std::vector<DisksControlItemData>& list) {
  std::vector<DisksControlItemData> rows = ScanLocalVolumeRows(list);
  list.insert(list.end(), rows.begin(), rows.end());
  return 0;
}

}  // namespace ServiceLayer
