#pragma once
// Selector bits of log lines. A line is written when (its trace bits & the trace
// mask) or (its level bits & the level mask) is not zero.
#include <cstdint>

constexpr uint32_t LOG_LEVEL_ERROR = 0x80000000;
constexpr uint32_t LOG_LEVEL_SERVICE = 0x100000;  // service information and scope tracers
constexpr uint32_t LOG_LEVEL_FDISK = 0x80000;     // partition library
constexpr uint32_t LOG_LEVEL_ENGINE = 0x40000;    // "TORV_SDK: %s"
constexpr uint32_t LOG_LEVEL_DRIVE = 0x8000;      // physical-drive transfers
constexpr uint32_t LOG_TRACE_PIPE = 0x1;          // the pipe server's own lines
constexpr uint32_t LOG_TRACE_GUI_ERROR = 0x2;     // the GUI's error lines

// Mask pairs used by the programs.
constexpr uint32_t LOG_SERVICE_REDUCED_TRACE = 0, LOG_SERVICE_REDUCED_LEVEL = 0x80180000;
constexpr uint32_t LOG_SERVICE_FULL_TRACE = 0xFFFFFFFE, LOG_SERVICE_FULL_LEVEL = 0x801FFFFF;

// An error line: "#####ERROR( <source> line <n> ): <message>". `source` is the
// path relative to the source tree, e.g. "src\\CService"; both it and `format`
// must be string literals.
#define TESSORY_LOG_ERROR(source, format, ...)                                                       \
  CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "#####ERROR( " source " line %d ): " format, \
                             __LINE__ __VA_OPT__(, ) __VA_ARGS__)
