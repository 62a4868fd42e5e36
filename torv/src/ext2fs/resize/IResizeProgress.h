#pragma once
// The caller's progress object for a resize. Slots the resize never calls
// keep their places so the table lines up with the caller's.
#include "unixfs/Types.h"

namespace TORV::ExtFS {

class IResizeProgress {
 public:
  virtual void Begin(const char* title) = 0;
  virtual void End() = 0;
  virtual void SetRange(u32 minimum, u64 maximum, const char* text) = 0;
  virtual void Unused1() {}
  virtual void SetPosition(u64 position) = 0;
  virtual void Unused2() {}
  virtual void Unused3() {}
  virtual void Unused4() {}
  virtual void Unused5() {}
  virtual void SetText(u32 kind, const char* text) = 0;
  // Answer 6 means yes.
  virtual u32 Ask(u32 style, const char* question) = 0;
  virtual void Unused6() {}
  virtual bool IsCancelRequested(u32 reserved) = 0;

 protected:
  virtual ~IResizeProgress() = default;
};

}  // namespace TORV::ExtFS
