#pragma once
// Engine logging helpers over api::ILog. Every helper accepts a null log.
#include "unixfs/Status.h"
#include "unixfs/api/ILog.h"

namespace TORV {

struct LogCategory {
  u32 mask;
  u32 level;
};
inline constexpr LogCategory kLogError{2, 0};     // errors and warnings
inline constexpr LogCategory kLogStep{4, 2};      // main steps
inline constexpr LogCategory kLogParams{8, 4};    // volume parameters
inline constexpr LogCategory kLogOp{16, 6};       // per-operation traces
inline constexpr LogCategory kLogDetail{32, 8};   // per-record details

// Reports a failing status once (ErrorCode) and hands it back.
inline Status LogFailure(api::ILog* log, Status status, const char* source, u32 line) {
  if (log && status != kOk) log->ErrorCode(status, source, line);
  return status;
}

}  // namespace TORV

// return TORV_FAIL(log, status);  reports the status with this source and line.
#define TORV_FAIL(log, status) ::TORV::LogFailure((log), (status), __FILE_NAME__, __LINE__)

// TORV_TRACE(log, kLogStep, "format", args...)
#define TORV_TRACE(log, category, ...)                                          \
  do {                                                                          \
    if (::api::ILog* torv_log_ = (log)) torv_log_->Trace((category).mask, (category).level, __VA_ARGS__); \
  } while (0)

// TORV_ERROR(log, status, "format", args...)
#define TORV_ERROR(log, status, ...)                                                \
  do {                                                                              \
    if (::api::ILog* torv_log_ = (log)) torv_log_->Error((status), __FILE_NAME__, __LINE__, __VA_ARGS__); \
  } while (0)
