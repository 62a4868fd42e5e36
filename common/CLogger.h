#pragma once
// Process-wide trace logger: one line per call, indented by the calling thread's
// nesting depth (0 to 20), prefixed by "[<unix time>]" and "[0x<thread id>] ",
// filtered by a trace mask and a level mask, handed to one sink. Lines are at
// most 1023 bytes; a longer message is cut on a UTF-8 character boundary and
// the cut line still ends with a line feed.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/IOutput.h"
#include "common/LogLevels.h"

class CLogger {
 public:
  static constexpr size_t kLineSize = 1024;  // terminating NUL included
  static constexpr int kMaxDepth = 20;

  static CLogger& instance();

  // Tests make loggers of their own; the programs use instance().
  CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  void setMasks(uint32_t traceMask, uint32_t levelMask);
  bool admits(uint32_t traceBits, uint32_t levelBits) const;

  void setOutput(std::unique_ptr<IOutput> output);
  void closeOutput();
  // Text written straight to the sink, with no prefix and no mask (file headers).
  void writeDirect(std::string_view text);

  int report(int depthChange, uint32_t traceBits, uint32_t levelBits, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  int vreport(int depthChange, uint32_t traceBits, uint32_t levelBits, const char* format, va_list args);
  // A wide text (already formatted), at most 1023 code units; empty writes nothing.
  void reportW(int depthChange, uint32_t traceBits, uint32_t levelBits, std::u16string_view text);

  // The clock used for the stamps; negative = cannot be read.
  void setClock(int64_t (*clock)());

 private:
  void applyDepthChange(int& depth, int change);

  std::mutex m_lock;
  std::atomic<uint32_t> m_traceMask{0xFFFFFFFF};
  std::atomic<uint32_t> m_levelMask{0xFFFFFFFF};
  std::unique_ptr<IOutput> m_output;
  // Whether m_output is set, read without the lock: a program without a sink
  // (torv-mount) must not take the lock for every line it would trace.
  std::atomic<bool> m_hasOutput{false};
  std::unordered_map<uint32_t, int> m_depths;  // thread id -> depth, -1 at first
  int64_t (*m_clock)();
};
