#pragma once
// Installs log callbacks that keep every trace line and error report, so that
// tests can check what the client reported and that no secret was written.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backoffice/src/LogCallbacks.h"

namespace backoffice::test {

struct ErrorReport {
  int32_t code;
  std::string text;
  std::string file;
  int32_t line;
};

class CapturedLog {
 public:
  CapturedLog() {
    traces().clear();
    errors().clear();
    SetLogCallbacks(&Trace, &Error);
  }
  ~CapturedLog() { SetLogCallbacks(nullptr, nullptr); }

  static std::vector<std::string>& traces() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::vector<ErrorReport>& errors() {
    static std::vector<ErrorReport> reports;
    return reports;
  }
  static std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const ErrorReport& report : errors()) out.push_back(report.code);
    return out;
  }
  // Every line and report text, for searching secrets.
  static std::string all() {
    std::string text;
    for (const std::string& line : traces()) text += line + "\n";
    for (const ErrorReport& report : errors()) text += report.text + " " + report.file + "\n";
    return text;
  }

 private:
  static int Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    traces().push_back(line);
    return length;
  }
  static int Error(int32_t code, const char* text, const char* file, int32_t line) {
    errors().push_back({code, text, file, line});
    return 0;
  }
};

}  // namespace backoffice::test
