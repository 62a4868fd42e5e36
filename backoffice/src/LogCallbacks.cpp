/*
 * Keeps two process-wide callback pointers and passes traces and errors to them. ReportError looks
 * up the layer's text and goes through ReportErrorText, the one place that calls the error
 * callback. The pointers have no lock, so they are to be set before other threads trace or report.
 */
#include "backoffice/src/LogCallbacks.h"

#include <cstring>

#include "backoffice/src/BackOfficeError.h"

namespace backoffice {

namespace {
TraceCallback g_trace = nullptr;
ErrorCallback g_error = nullptr;

// The reporting place is named by the file's own name, not the build machine's path.
const char* BaseName(const char* path) {
  // "backoffice/src/Json.cpp" becomes "Json.cpp"; a path without '/' is returned whole.
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
}  // namespace

void SetLogCallbacks(TraceCallback trace, ErrorCallback error) {
  g_trace = trace;
  g_error = error;
}

void TraceFixed(const char* text) {
  if (g_trace != nullptr) g_trace(text);
}

void TraceText(const std::string& text) {
  if (g_trace != nullptr) g_trace("%s", text.c_str());
}

int32_t ReportError(int32_t code, ReportLayer layer, const char* file, int line) {
  const char* text = layer == ReportLayer::Library ? GetErrorText(code) : GetCoreErrorText(code);
  ReportErrorText(code, text, file, line);
  return code;
}

void ReportErrorText(int32_t code, const char* text, const char* file, int line) {
  if (g_error != nullptr) {
    g_error(code, text, BaseName(file), static_cast<int32_t>(line));
  }
}

}  // namespace backoffice
