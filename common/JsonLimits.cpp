/*
 * Scans the text once, without checking its syntax, and stops at the first limit passed.
 */
#include "common/JsonLimits.h"

namespace common {

JsonLimitCheck CheckJsonLimits(std::string_view text, size_t maxDepth, size_t maxValues) {
  size_t depth = 0;
  size_t values = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the second of two backslashes does not escape what
        // follows.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return JsonLimitCheck::TooDeep;
        ++values;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      // Separators stand in for values: {"a":1,"b":2} counts 4, one for the brace and three here.
      case ',':
      case ':': ++values; break;
      default: break;
    }
    if (values > maxValues) return JsonLimitCheck::TooManyValues;
  }
  return JsonLimitCheck::Within;
}

}  // namespace common
