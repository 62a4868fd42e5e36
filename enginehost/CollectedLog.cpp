/*
 * Turns each engine message into one string and appends it to a list in memory. Trace, Error and
 * ErrorCode all end in Add, which shares a mutex with Lines, so threads may log while another
 * reads.
 */
#include "enginehost/CollectedLog.h"

#include <cstdarg>
#include <cstdio>

#include "unixfs/Status.h"

namespace {

// A line longer than this is cut: a damaged volume's names cannot make the
// log grow without bound.
constexpr size_t kLineSize = 2048;

std::string Formatted(const char* format, va_list args) {
  // A null format yields an empty text, so Trace still adds an empty line.
  if (!format) return {};
  char text[kLineSize];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

std::string ErrorHead(std::uint32_t status, const char* source, std::uint32_t line) {
  char head[256];
  std::snprintf(head, sizeof head, "ERROR %08X %s:%u", status, source ? source : "?", line);
  return head;
}

}  // namespace

void CollectedLog::Trace(std::uint32_t, std::uint32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = Formatted(format, args);
  va_end(args);
  Add(std::move(line));
}

void CollectedLog::Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Formatted(format, args);
  va_end(args);
  Add(ErrorHead(status, source, line) + " " + text);
}

void CollectedLog::ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) {
  Add(ErrorHead(status, source, line));
}

std::uint32_t CollectedLog::OpenSubLog(const char*, api::ILog**) { return TORV::kErrNotSupported; }

void CollectedLog::Add(std::string line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can walk it while lines are still being added.
std::vector<std::string> CollectedLog::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}
