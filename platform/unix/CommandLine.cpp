/*
 * Splits a command line into words at spaces and tabs outside quotes, in one pass; an unclosed
 * quote runs to the end of the line.
 */
#include "platform/CommandLine.h"

namespace platform {

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from whether word is empty, so that "" still yields an empty word.
  bool inWord = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      size_t run = 0;
      while (i < line.size() && line[i] == '\\') {
        ++run;
        ++i;
      }
      // Three backslashes and a quote give one backslash and a literal quote; two give one
      // backslash and a quote that toggles.
      if (i < line.size() && line[i] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word += '"';
          ++i;
        }
        // An even run leaves the quote for the next round, where it toggles.
      } else {
        word.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        word += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word += c;
    ++i;
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace platform
