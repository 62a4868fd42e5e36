#pragma once
// Writes "+name()" on construction and "-name()" on destruction, one level
// deeper than the enclosing scope.
#include <cstdint>

#include "common/CLogger.h"

class CScopeTracer {
 public:
  CScopeTracer(const char* name, uint32_t traceBits, uint32_t levelBits, CLogger& logger = CLogger::instance());
  ~CScopeTracer();
  CScopeTracer(const CScopeTracer&) = delete;
  CScopeTracer& operator=(const CScopeTracer&) = delete;

 private:
  const char* m_name;
  uint32_t m_traceBits;
  uint32_t m_levelBits;
  CLogger& m_logger;
};
