#pragma once
// The ext driver leaves resizing to the legacy driver: it asks, through this
// interface alone, whether a volume's feature set can be resized there, how
// far it may grow, and for a file system that does the resize. The
// legacy driver implements it; neither driver knows the other's classes.
#include "unixfs/CFileSystem.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"
#include "unixfs/api/Api.h"

namespace TORV {

// The superblock figures the growth limit depends on.
struct ExtGrowFigures {
  u32 blockSize = 0;
  u32 firstDataBlock = 0;
  u32 blocksPerGroup = 0;
  u32 inodesPerGroup = 0;
  u32 descBlocks = 0;
  u32 reservedGdtBlocks = 0;
  u8 logGroupsPerFlex = 0;
  bool metaBg = false;
};

class IExtResizeHandOver {
 public:
  // Whether the resizer serves the feature set of these 1024 superblock bytes.
  virtual bool ServesSuperblock(const u8* superBlock) = 0;
  // The largest block count the volume can grow to.
  virtual u64 GrowLimit(const ExtGrowFigures& figures) = 0;
  // A new file system that resizes (Init it on the volume's devices, then
  // send it the resize control code), or null when memory runs out.
  virtual CFileSystem* CreateResizer(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                     api::ILog* log) = 0;

 protected:
  ~IExtResizeHandOver() = default;
};

// The legacy driver's resizer, alive as long as the program.
IExtResizeHandOver& ExtResizeHandOver();

}  // namespace TORV
