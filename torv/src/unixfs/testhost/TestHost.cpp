/*
 * Backs the host interfaces with the C heap, the common layer's text functions, a list of log
 * lines and a byte vector. The counters behind the tests' checks are kept here along with the
 * injected failures, which are decided before any memory is handed out or data copied. Log lines
 * and device data are guarded by a mutex in each object, while the counters are atomics.
 */
#include "testhost/TestHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unixfs/Text.h"

namespace testhost {

namespace {
constexpr std::uint32_t kInvalidArgument = 0xA0001001;
constexpr std::uint32_t kDeviceRead = 0xA000100C;
constexpr std::uint32_t kReadOnly = 0xA0001020;
constexpr std::uint32_t kNotSupported = 0xA0001024;

// Text longer than 2047 characters is cut, since vsnprintf stops at the end of the buffer.
std::string Format(const char* format, va_list args) {
  char buffer[2048];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}
}  // namespace

// ---- HeapMemory ----

HeapMemory::~HeapMemory() {
  // A leak is only printed here and does not fail the test; a test that must fail on one compares
  // Live() with zero.
  if (m_live.load() != 0) std::fprintf(stderr, "testhost: %ld allocations leaked\n", m_live.load());
}
void HeapMemory::Fill(void* dst, std::uint32_t value, std::uint32_t size) { std::memset(dst, static_cast<int>(value), size); }
// The size is tested first because memcpy must not be given null pointers, even for zero bytes.
void HeapMemory::Copy(void* dst, const void* src, std::uint32_t size) { if (size) std::memcpy(dst, src, size); }
// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. Empty ranges
// compare equal.
std::int32_t HeapMemory::Compare(const void* a, const void* b, std::uint32_t size) {
  const int r = size ? std::memcmp(a, b, size) : 0;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
void HeapMemory::Move(void* dst, const void* src, std::uint32_t size) { if (size) std::memmove(dst, src, size); }
// Passing through Alloc keeps these requests in the same counts and failure countdown; the two
// middle arguments are ignored.
void* HeapMemory::AllocEx(std::uint32_t size, std::uint32_t, std::uint32_t, std::uint32_t flags) {
  return Alloc(size, flags);
}
void* HeapMemory::Alloc(std::uint32_t size, std::uint32_t flags) {
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop also ends when
  // another thread has stored a larger size. Requests that fail below are included.
  for (std::uint32_t seen = m_largest.load(); size > seen && !m_largest.compare_exchange_weak(seen, size);) {
  }
  // Zero means fail now and stays zero, so later requests fail too. After FailAfter(1) one request
  // succeeds and lowers the count to 0; a negative value is left alone.
  long fail = m_failAfter.load();
  if (fail == 0) return nullptr;
  if (fail > 0) m_failAfter.store(fail - 1);
  // malloc(0) may return null, which callers would take for a failure, so one byte is requested
  // instead.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  if (flags & kAllocZeroed) std::memset(p, 0, size);
  ++m_live;
  ++m_total;
  return p;
}
void HeapMemory::Free(void* p) {
  if (!p) return;
  --m_live;
  std::free(p);
}

// ---- TextStrings ----

std::uint32_t TextStrings::Length(std::uint32_t encoding, const void* s) { return TORV::TextLength(encoding, s); }
// Only ASCII letters change.
std::int32_t TextStrings::UpperCase(std::int32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
std::int32_t TextStrings::CompareNoCase(std::uint32_t encoding, const void* a, const void* b) {
  return TORV::TextCompareNoCase(encoding, a, b);
}
const void* TextStrings::FindChar(std::uint32_t encoding, const void* s, std::int32_t c) {
  return TORV::TextFindChar(encoding, s, c);
}
const void* TextStrings::FindLastChar(std::uint32_t encoding, const void* s, std::int32_t c) {
  return TORV::TextFindLastChar(encoding, s, c);
}
std::uint32_t TextStrings::Convert(std::uint32_t srcEncoding, const void* src, std::uint32_t srcUnits,
                                   std::uint32_t dstEncoding, void* dst, std::uint32_t dstUnits,
                                   std::uint32_t* outUnits) {
  return TORV::ConvertText(srcEncoding, src, srcUnits, dstEncoding, dst, dstUnits, outUnits);
}

// ---- RecordingLog ----

bool RecordingLog::IsEnabled(std::uint32_t) { return true; }

void RecordingLog::Trace(std::uint32_t, std::uint32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = Format(format, args);
  va_end(args);
  Add(std::move(line));
}

void RecordingLog::Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  char head[256];
  std::snprintf(head, sizeof head, "ERROR %08X %s:%u ", status, source ? source : "?", line);
  Add(head + text);
}

void RecordingLog::ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) {
  char head[256];
  std::snprintf(head, sizeof head, "ERROR %08X %s:%u", status, source ? source : "?", line);
  Add(head);
}

std::uint32_t RecordingLog::OpenSubLog(const char*, api::ILog**) { return kNotSupported; }

// The echo runs before the lock is taken, so lines from several threads can appear on stderr in
// another order than in m_lines.
void RecordingLog::Add(std::string line) {
  if (m_echo) std::fprintf(stderr, "log: %s\n", line.c_str());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back(std::move(line));
}

std::vector<std::string> RecordingLog::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

// A line that contains the text twice still counts once.
int RecordingLog::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = 0;
  for (const auto& l : m_lines) n += l.find(text) != std::string::npos;
  return n;
}

void RecordingLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

// ---- MemBlockDevice ----

MemBlockDevice::MemBlockDevice(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize, bool readOnly)
    : m_bytes(std::move(bytes)), m_sectorSize(sectorSize), m_readOnly(readOnly) {}

std::uint32_t MemBlockDevice::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) {
  if (!offset) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_recording) m_accesses.push_back({*offset, bytes, (flags & kReadHint) != 0});
  // Hints are answered before the range and failure checks, so one past the end succeeds and needs
  // no buffer.
  if (flags & kReadHint) {
    ++m_hints;
    return 0;
  }
  const std::uint64_t size = m_bytes.size();
  // Comparing with size - *offset avoids an overflow in offset + bytes. With 1024 bytes, a read of
  // 24 at 1000 passes and one of 25 is refused.
  if (*offset > size || bytes > size - *offset) return kInvalidArgument;
  // Tests whether two half-open ranges overlap. With 512 bytes failing at 512, a read of 512 at 0
  // passes and one of 513 fails. A zero length turns the injection off.
  if (m_failLength && *offset < m_failOffset + m_failLength && m_failOffset < *offset + bytes) return kDeviceRead;
  // A verify read has passed the same checks by now; it copies nothing and is not counted in
  // Reads().
  if (flags & kReadVerify) return 0;
  if (!buffer && bytes) return kInvalidArgument;
  ++m_reads;
  if (bytes) std::memcpy(buffer, m_bytes.data() + *offset, bytes);
  return 0;
}

std::uint32_t MemBlockDevice::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes, std::uint32_t) {
  if (!offset || (!buffer && bytes)) return kInvalidArgument;
  // The read-only answer comes before the range check, so a write past the end of a read-only
  // device reports kReadOnly.
  if (m_readOnly) return kReadOnly;
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::uint64_t size = m_bytes.size();
  if (*offset > size || bytes > size - *offset) return kInvalidArgument;
  ++m_writes;
  if (bytes) std::memcpy(m_bytes.data() + *offset, buffer, bytes);
  return 0;
}

std::uint32_t MemBlockDevice::Flush(std::uint32_t) {
  ++m_flushes;
  return 0;
}

std::uint32_t MemBlockDevice::IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t* returned) {
  if (returned) *returned = 0;
  return kNotSupported;
}

}  // namespace testhost
