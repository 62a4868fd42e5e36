#include "backoffice/src/TraceRequest.h"

#include <algorithm>
#include <string_view>

#include "backoffice/src/LogCallbacks.h"

namespace backoffice {

namespace {
constexpr const char* kMask = "<hidden>";
constexpr const char* kSecretHeaders[] = {"pwd-hash", "session-id"};
constexpr const char* kSecretJsonKeys[] = {"\"passwordHash\""};

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsSecretHeader(const std::string& name) {
  // Compared as the C string a header line is cut to: a name with a NUL in it
  // must not slip past the mask by what follows the NUL.
  std::string_view asSent(name.c_str());
  for (const char* secret : kSecretHeaders) {
    if (SameIgnoringAsciiCase(asSent, secret)) return true;
  }
  return false;
}

// Replaces the string value after each secret key of a JSON text.
std::string MaskJson(std::string text) {
  for (const char* key : kSecretJsonKeys) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
      size_t open = text.find('"', at + std::char_traits<char>::length(key));
      if (open == std::string::npos) break;
      size_t close = open + 1;
      while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      if (close >= text.size()) {
        text.replace(open + 1, std::string::npos, kMask);
        break;
      }
      text.replace(open + 1, close - open - 1, kMask);
      at = open + 1;
    }
  }
  return text;
}
}  // namespace

std::string FormatRequestDump(const std::string& title, const std::string& url, const HttpHeaders& headers,
                              const std::string& body) {
  std::string dump = title + "\n";
  dump += "\tXmlHttp parameters: \n";
  dump += "\turl: " + url + "\n";
  dump += "\theaders:\n";
  for (const auto& [name, value] : headers) {
    dump += "\t\t" + name + " : " + (IsSecretHeader(name) ? kMask : value) + "\n";
  }
  dump += "\tbody: " + MaskJson(body) + "\n";
  return dump;
}

void TraceRequest(const std::string& title, const std::string& url, const HttpHeaders& headers,
                  const std::string& body) {
  TraceText(FormatRequestDump(title, url, headers, body));
}

}  // namespace backoffice
