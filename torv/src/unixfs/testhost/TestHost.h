#pragma once
// Plain implementations of the engine's host interfaces for tests: heap memory
// with leak and failure accounting, text services, a log that records its
// lines, a fixed clock and an in-memory block device.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "unixfs/api/Api.h"

namespace testhost {

class HeapMemory : public api::IMemoryManager {
 public:
  ~HeapMemory() override;
  void Fill(void* dst, std::uint32_t value, std::uint32_t size) override;
  void Copy(void* dst, const void* src, std::uint32_t size) override;
  std::int32_t Compare(const void* a, const void* b, std::uint32_t size) override;
  void Move(void* dst, const void* src, std::uint32_t size) override;
  void* AllocEx(std::uint32_t size, std::uint32_t, std::uint32_t, std::uint32_t flags) override;
  void* Alloc(std::uint32_t size, std::uint32_t flags) override;
  void Free(void* p) override;

  // Allocations not yet freed.
  long Live() const { return m_live.load(); }
  long TotalAllocs() const { return m_total.load(); }
  // The largest single allocation asked for since the last ResetLargest().
  std::uint32_t Largest() const { return m_largest.load(); }
  void ResetLargest() { m_largest.store(0); }
  // The n-th allocation from now (0 = the next one) and every later one fail; -1 = never.
  void FailAfter(long n) { m_failAfter.store(n); }

 private:
  std::atomic<long> m_live{0};
  std::atomic<long> m_total{0};
  std::atomic<long> m_failAfter{-1};
  std::atomic<std::uint32_t> m_largest{0};
};

class TextStrings : public api::IStringManager {
 public:
  std::uint32_t Length(std::uint32_t encoding, const void* s) override;
  std::int32_t UpperCase(std::int32_t c) override;
  std::int32_t CompareNoCase(std::uint32_t encoding, const void* a, const void* b) override;
  const void* FindChar(std::uint32_t encoding, const void* s, std::int32_t c) override;
  const void* FindLastChar(std::uint32_t encoding, const void* s, std::int32_t c) override;
  std::uint32_t Convert(std::uint32_t srcEncoding, const void* src, std::uint32_t srcUnits,
                        std::uint32_t dstEncoding, void* dst, std::uint32_t dstUnits,
                        std::uint32_t* outUnits) override;
};

// Records every line. Error lines read "ERROR <status hex> <source>:<line> <text>".
class RecordingLog : public api::ILog {
 public:
  bool IsEnabled(std::uint32_t mask) override;
  void Trace(std::uint32_t mask, std::uint32_t level, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format,
             ...) override __attribute__((format(printf, 5, 6)));
  void ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) override;
  std::uint32_t OpenSubLog(const char* module, api::ILog** out) override;
  void Close() override {}

  std::vector<std::string> Lines() const;
  // Number of lines that contain text.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();
  // Echo every line to stderr (debugging).
  void SetEcho(bool echo) { m_echo = echo; }

 private:
  void Add(std::string line);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  bool m_echo = false;
};

class FixedTime : public api::ITime {
 public:
  explicit FixedTime(std::uint64_t now = 133000000000000000ULL) : m_now(now) {}
  std::uint64_t Now() override { return m_now; }
  std::int32_t GetBias() override { return 0; }

 private:
  std::uint64_t m_now;
};

// A block device over a byte vector. Read-only unless told otherwise. Reads
// past the end answer 0xA0001001; an injected failure answers 0xA000100C.
class MemBlockDevice : public api::IDeviceRWBlock {
 public:
  explicit MemBlockDevice(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize = 512,
                          bool readOnly = true);
  ~MemBlockDevice() override = default;

  bool IsReadOnly() override { return m_readOnly; }
  std::uint32_t GetSectorSize() override { return m_sectorSize; }
  std::uint64_t GetSize() override { return m_bytes.size(); }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes,
                     std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t Flush(std::uint32_t flags) override;
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                          std::uint32_t* returned) override;
  void Release() override { ++m_releases; }

  std::vector<std::uint8_t>& Bytes() { return m_bytes; }
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
  // Reads touching [offset, offset + length) fail with 0xA000100C.
  void FailReadsAt(std::uint64_t offset, std::uint64_t length) {
    m_failOffset = offset;
    m_failLength = length;
  }
  long Reads() const { return m_reads.load(); }
  long Writes() const { return m_writes.load(); }
  long Flushes() const { return m_flushes.load(); }
  long Hints() const { return m_hints.load(); }
  // Every read and read hint since RecordAccesses, in order.
  void RecordAccesses() { m_recording = true; }
  struct Access {
    std::uint64_t offset;
    std::uint32_t bytes;
    bool hint;
  };
  std::vector<Access> Accesses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accesses;
  }
  long Releases() const { return m_releases.load(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::uint8_t> m_bytes;
  std::vector<Access> m_accesses;
  std::atomic<bool> m_recording{false};
  std::uint32_t m_sectorSize;
  bool m_readOnly;
  std::uint64_t m_failOffset = 0;
  std::uint64_t m_failLength = 0;
  std::atomic<long> m_reads{0}, m_writes{0}, m_flushes{0}, m_hints{0}, m_releases{0};
};

// The four host services together, with the platform record the probe takes.
struct Host {
  HeapMemory memory;
  TextStrings strings;
  RecordingLog log;
  FixedTime time;
  api::PlatformRecord Record() { return {&memory, &strings, &log, nullptr, &time}; }
};

}  // namespace testhost
