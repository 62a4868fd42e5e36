#pragma once
// The process-wide pair of log callbacks and the reporting step every layer
// of the client uses. Both callbacks start empty; an empty one is skipped.
#include <cstdint>
#include <string>

namespace backoffice {

using TraceCallback = int (*)(const char* format, ...);  // printf-style; result ignored
using ErrorCallback = int (*)(int32_t code, const char* text, const char* file, int32_t line);  // result ignored

enum class ReportLayer { Library, Core };

void SetLogCallbacks(TraceCallback trace, ErrorCallback error);

// Fixed messages only: the text is used as the format and must hold no '%'.
void TraceFixed(const char* text);
// Any text, passed through the format "%s".
void TraceText(const std::string& text);

// Reports a failure with the text of the given layer's table; never throws and
// never changes the code, which it returns for convenience.
// The defaults name the calling place (both compilers we build with fill
// __builtin_FILE and __builtin_LINE at the call).
int32_t ReportError(int32_t code, ReportLayer layer, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
// A report with a text of its own (the transport's library exceptions).
void ReportErrorText(int32_t code, const char* text, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());

}  // namespace backoffice
