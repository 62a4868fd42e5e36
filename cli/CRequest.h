#pragma once
// One request record per verb, shared through std::shared_ptr.
#include <cstdint>
#include <memory>

#include "common/PipeRequest.h"

class CRequest {
 public:
  virtual ~CRequest() = default;
  virtual const PipeRequest* record() const { return &m_record; }

 protected:
  explicit CRequest(PipeRequest record) : m_record(record) {}
  PipeRequest m_record;
};

// Code 0, 564 bytes; zero GUIDs mount every eligible volume.
class CMountRequest : public CRequest {
 public:
  CMountRequest(const GUID& group, const GUID& volume, bool readOnly, std::u16string_view mountPoint);
};

// Code 2, 44 bytes; zero GUIDs unmount everything.
class CUnmountRequest : public CRequest {
 public:
  CUnmountRequest(const GUID& group, const GUID& volume);
};

// Code 4, 8 bytes.
class CListRequest : public CRequest {
 public:
  CListRequest();
};

// Code 9, 20 bytes; -1 three times reads the defaults.
class CUGMRequest : public CRequest {
 public:
  CUGMRequest(int32_t uid = -1, int32_t gid = -1, int32_t mode = -1);
};
