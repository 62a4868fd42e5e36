/*
 * Replaces the process logger's output with a sink that stores lines, and closes that output on
 * destruction. The logger is shared by the whole process, so two of these must not overlap.
 */
#pragma once
// Routes the process logger into memory for one test and restores it after.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CLogger.h"

class CapturedLog {
 public:
  explicit CapturedLog(uint32_t traceMask = 0xFFFFFFFF, uint32_t levelMask = 0xFFFFFFFF) {
    auto sink = std::make_unique<Sink>();
    // The logger takes ownership of the sink below, so this plain pointer is good only while that
    // output stays installed.
    m_sink = sink.get();
    CLogger::instance().setMasks(traceMask, levelMask);
    CLogger::instance().setOutput(std::move(sink));
  }
  ~CapturedLog() {
    CLogger::instance().closeOutput();
    CLogger::instance().setMasks(0xFFFFFFFF, 0xFFFFFFFF);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_sink->lock);
    return m_sink->lines;
  }
  // Lines that contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(m_sink->lock);
    m_sink->lines.clear();
  }

 private:
  struct Sink : IOutput {
    void write(std::string_view line) override {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    }
    uint32_t open() override { return 0; }
    std::mutex lock;
    std::vector<std::string> lines;
  };
  Sink* m_sink;
};
