/*
 * Builds one prefixed line per admitted message in a stack buffer and hands it to the current
 * sink. report() and reportW() both end in vreport(), which holds m_lock from the depth lookup
 * through the sink's write, so threads cannot mix their lines. The lock also guards the clock,
 * while the masks and m_hasOutput are atomics read before it is taken.
 */
#include "common/CLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/System.h"
#include "platform/Unicode.h"

CLogger& CLogger::instance() {
  static CLogger* logger = new CLogger();  // never destroyed: threads may log at exit
  return *logger;
}

CLogger::CLogger() : m_clock(&platform::currentTime) {}

void CLogger::setMasks(uint32_t traceMask, uint32_t levelMask) {
  m_traceMask.store(traceMask);
  m_levelMask.store(levelMask);
}

bool CLogger::admits(uint32_t traceBits, uint32_t levelBits) const {
  // One matching bit in either mask is enough.
  return (traceBits & m_traceMask.load()) != 0 || (levelBits & m_levelMask.load()) != 0;
}

void CLogger::setOutput(std::unique_ptr<IOutput> output) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_output = std::move(output);
  m_hasOutput.store(m_output != nullptr);
}

void CLogger::closeOutput() { setOutput(nullptr); }

void CLogger::writeDirect(std::string_view text) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_output) m_output->write(text);
}

void CLogger::setClock(int64_t (*clock)()) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clock = clock;
}

void CLogger::applyDepthChange(int& depth, int change) {
  int next = depth + change;
  // A change that would leave the range is dropped whole, not clamped: at 19, +2 leaves 19.
  if (next >= -1 && next <= kMaxDepth) depth = next;
}

int CLogger::report(int depthChange, uint32_t traceBits, uint32_t levelBits, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(depthChange, traceBits, levelBits, format, args);
  va_end(args);
  return 0;
}

int CLogger::vreport(int depthChange, uint32_t traceBits, uint32_t levelBits, const char* format, va_list args) {
  // A message stopped here leaves the thread's depth unchanged too.
  if (!admits(traceBits, levelBits) || !m_hasOutput.load()) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  // The sink may have been removed between the atomic check and taking the lock.
  if (!m_output) return 0;

  uint32_t tid = platform::currentThreadId();
  int& depth = m_depths.try_emplace(tid, -1).first->second;
  // Raised before the line and lowered after it, so entry and exit lines align: from -1, +1 prints
  // at indent 0, and the matching -1 also prints at 0 before returning to -1.
  if (depthChange > 0) applyDepthChange(depth, depthChange);

  char line[kLineSize];
  size_t indent = depth < 0 ? 0 : static_cast<size_t>(depth);
  std::memset(line, ' ', indent);
  size_t len = indent;
  int64_t now = m_clock();
  int n = now < 0 ? std::snprintf(line + len, kLineSize - len, "[XX:XX:XX]")
                  : std::snprintf(line + len, kLineSize - len, "[%llu]", static_cast<unsigned long long>(now));
  len += static_cast<size_t>(n);
  len += static_cast<size_t>(std::snprintf(line + len, kLineSize - len, "[0x%X] ", tid));

  int wanted = std::vsnprintf(line + len, kLineSize - len, format, args);
  if (wanted > 0 && static_cast<size_t>(wanted) >= kLineSize - len) {
    // Cut: keep room for the line feed, and never split a UTF-8 sequence.
    size_t cut = kLineSize - 2;
    while (cut > len && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line[cut] = '\n';
    len = cut + 1;
  } else if (wanted > 0) {
    len += static_cast<size_t>(wanted);
  }
  m_output->write(std::string_view(line, len));

  if (depthChange < 0) applyDepthChange(depth, depthChange);
  return 0;
}

void CLogger::reportW(int depthChange, uint32_t traceBits, uint32_t levelBits, std::u16string_view text) {
  if (!admits(traceBits, levelBits) || !m_hasOutput.load()) return;
  text = text.substr(0, std::min(text.size(), kLineSize - 1));
  if (text.empty()) return;
  std::string utf8 = platform::utf16ToUtf8(text);
  // Passed through "%s" so that percent signs in the text are not taken as conversions.
  report(depthChange, traceBits, levelBits, "%s", utf8.c_str());
}
