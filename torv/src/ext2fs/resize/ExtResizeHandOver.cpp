// The legacy driver's side of the resize hand-over: it checks the feature
// set, computes the growth limit with its own resize arithmetic, and makes the
// file system that runs the resize on the caller's devices.
#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/lib/ext2fs/TvVolume.h"
#include "ext2fs/resize/ExtResizeGeometry.h"
#include "extcommon/IExtResizeHandOver.h"

namespace TORV {

namespace {

class CExtLegacyResizeHandOver final : public IExtResizeHandOver {
 public:
  bool ServesSuperblock(const u8* superBlock) override { return ExtFS::TvCheckSuperblock(superBlock) == 0; }

  u64 GrowLimit(const ExtGrowFigures& figures) override {
    ExtFS::ExtResizeGeometry g;
    g.blockSize = figures.blockSize;
    g.firstDataBlock = figures.firstDataBlock;
    g.blocksPerGroup = figures.blocksPerGroup;
    g.inodesPerGroup = figures.inodesPerGroup;
    g.descBlocks = figures.descBlocks;
    g.reservedGdtBlocks = figures.reservedGdtBlocks;
    g.logGroupsPerFlex = figures.logGroupsPerFlex;
    g.metaBg = figures.metaBg;
    return ExtFS::ExtExtendLimit(g);
  }

  CFileSystem* CreateResizer(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                             api::ILog* log) override {
    return ExtFS::CExtFileSystem::Create(memory, strings, time, log);
  }
};

}  // namespace

IExtResizeHandOver& ExtResizeHandOver() {
  static CExtLegacyResizeHandOver handOver;
  return handOver;
}

}  // namespace TORV
