#pragma once
#include "unixfs/Types.h"

namespace TORV {

// An object kept in a CCacheArray, ordered by its id (inode or block number).
class ICacheable {
 public:
  virtual u64 CacheId() const = 0;
  virtual void Destroy() = 0;

 protected:
  ~ICacheable() = default;
};

}  // namespace TORV
