/*
 * Supplies stateless helpers: an ordering of GUIDs, a search for a free drive letter that tests
 * its candidates through isDriveLetterFree, strict text conversions and the program's folder.
 */
#include "common/ServiceUtils.h"

#include "platform/DriveLetters.h"
#include "platform/System.h"
#include "platform/Unicode.h"

bool guidLess(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return a.Data4 < b.Data4;  // byte by byte, unsigned
}

bool isDriveLetterFree(char16_t letter) {
  // 'd' (0x64) less 32 is 'D' (0x44), so both cases name the same directory.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter < u'D' || letter > u'Z') return false;
  return platform::isFreeMountDirectory(platform::driveLetterDirectory(letter));
}

char16_t findFreeDriveLetter() {
  for (char16_t letter = u'D'; letter <= u'Z'; ++letter)
    if (isDriveLetterFree(letter)) return letter;
  return u' ';
}

bool utf8ToWide(std::string_view text, std::u16string& out, size_t& count) {
  // Cleared before the check, so a refusal leaves no earlier text behind.
  out.clear();
  count = 0;
  if (text.empty() || !platform::isWellFormedUtf8(text)) return false;
  out = platform::utf8ToUtf16(text);
  count = out.size();
  return true;
}

bool wideToUtf8(std::u16string_view text, std::string& out, size_t& count) {
  out.clear();
  count = 0;
  if (text.empty() || !platform::isWellFormedUtf16(text)) return false;
  out = platform::utf16ToUtf8(text);
  count = out.size();
  return true;
}

std::u16string getModuleDirectory() {
  std::string path = platform::programPath();
  // A path /opt/x/prog gives /opt/x/; with no slash, npos + 1 wraps to 0 and the result is empty.
  return platform::utf8ToUtf16(path.substr(0, path.rfind('/') + 1));
}
