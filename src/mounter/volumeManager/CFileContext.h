#pragma once
// One open path of a mounted volume: the wrapper object opened once for every
// Windows handle on that path, the access and sharing that later opens are
// judged against, the handle count and the delete-at-last-close mark.
#include <cstdint>
#include <mutex>
#include <string>

#include "mounter/volumeManager/fileObjects/CTorvObject.h"

class CFileContext {
 public:
  // Access rights as Windows numbers them.
  static constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kExecute = 0x20,
                                 kDelete = 0x10000;
  static constexpr std::uint32_t kShareRead = 0x1, kShareWrite = 0x2, kShareDelete = 0x4;

  // Takes over one reference on object.
  CFileContext(std::u16string path, std::uint32_t desiredAccess, std::uint32_t shareAccess, CTorvObject* object);
  CFileContext(const CFileContext&) = delete;
  CFileContext& operator=(const CFileContext&) = delete;

  std::int32_t addRef();
  // One handle fewer; the last one closes the object through its volume
  // wrapper and destroys the context (0 is returned then).
  std::int32_t release();
  // False when an open with this disposition and access must be refused.
  bool checkAccess(std::uint32_t disposition, std::uint32_t desiredAccess) const;
  // False on a sharing violation; may make this open the stored one.
  bool checkShare(std::uint32_t desiredAccess, std::uint32_t shareAccess);

  std::recursive_mutex lock;  // the volume manager holds it around whole operations
  CTorvObject* object;
  std::u16string path;
  std::uint32_t shareAccess;
  std::uint32_t desiredAccess;
  std::int32_t references = 1;
  std::uint8_t deletePending = 0;

 private:
  // Only release() and the open-object table's unmount destroy a context.
  friend class COpenObjectTable;
  ~CFileContext() = default;
};
