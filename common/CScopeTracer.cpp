/*
 * Brackets a scope with two log lines; the name is kept by pointer and must outlive the object.
 */
#include "common/CScopeTracer.h"

CScopeTracer::CScopeTracer(const char* name, uint32_t traceBits, uint32_t levelBits, CLogger& logger)
    : m_name(name), m_traceBits(traceBits), m_levelBits(levelBits), m_logger(logger) {
  m_logger.report(+1, m_traceBits, m_levelBits, "+%s()\n", m_name);
}

CScopeTracer::~CScopeTracer() { m_logger.report(-1, m_traceBits, m_levelBits, "-%s()\n", m_name); }
