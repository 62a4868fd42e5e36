/*
 * Asks the update server for its list of releases and picks the one to offer. checkForUpdate sends
 * the signed request and returns the answer's text; selectRelease gathers the local state through
 * UpdateKey, and chooseRelease applies it to that text and fills the record. Releases are tried in
 * the answer's order, and the first that passes and reads completely ends the search, even if a
 * later one has a higher version. A malformed release is skipped, whereas an answer that does not
 * parse leaves `answerRead` untouched.
 */
#include "UpdateCheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "HttpRequest.h"
#include "common/JsonLimits.h"
#include "UpdateKey.h"

namespace pt = boost::property_tree;

namespace {

constexpr const char* kDefaultBaseUrl = "https://updates.tessory.invalid";

// The signing constant shared with the update server, kept in reversed
// pieces out of order, so that it never sits in the program as one string.
constexpr std::array<const char*, 4> kSignPieces = {"FtRC2VF9kHbhO", "TfRQkmknlL1yT", "et9uRkN1qWRf8",
                                                    "U3DCaX7UsTZjW"};
constexpr std::array<int, 4> kSignOrder = {1, 3, 0, 2};

// Turns each piece round and joins them in the order of kSignOrder. With pieces "cba" and "fed"
// and the order 1, 0 the result would be "defabc". The server must arrive at the same text, or the
// signatures differ.
std::string signingConstant() {
  std::string text;
  for (int index : kSignOrder) {
    std::string piece = kSignPieces[static_cast<size_t>(index)];
    text.append(piece.rbegin(), piece.rend());
  }
  return text;
}

// Deeper nesting than any release list needs is refused before parsing.
constexpr size_t kMaxJsonDepth = 32;
constexpr size_t kMaxJsonValues = std::numeric_limits<size_t>::max();

std::u16string widen(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // One byte becomes one character, with no UTF-8 decoding. The step through unsigned char
  // prevents sign extension: 0xE9 gives U+00E9, not U+FFE9.
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Undoes widen exactly; characters above U+00FF keep only their low byte.
std::string narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out += static_cast<char>(c & 0xFF);
  return out;
}

bool isSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

std::string updateServerBaseUrl() {
  const char* configured = std::getenv("TESSORY_UPDATE_URL");
  // A variable that is set but empty counts as unset. Paths are appended directly, so the value
  // should not end in a slash.
  return configured && *configured ? configured : kDefaultBaseUrl;
}

std::string updateCheckUrl(const std::string& productCode) {
  return updateServerBaseUrl() + "/rest/rs/user/product/" + productCode + "/version";
}

// SHA-512 over the code followed by the constant, as 128 lower-case hex digits with the high half
// of each byte first (0x3A gives "3a"). Empty if the digest fails.
std::string signProductCode(const std::string& productCode) {
  const std::string text = productCode + signingConstant();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string checkForUpdate(const std::string& productCode, int* transportResult, int* status) {
  HttpRequest::HeaderList headers = {{"sign", signProductCode(productCode)}};
  auto body = std::make_shared<HttpRequest::CHttpMemoryBody>();
  auto response = std::make_shared<HttpRequest::CHttpResponse>();
  int result = HttpRequest::sendXmlHttpRequest("GET", updateCheckUrl(productCode), headers, body, response);
  // Both results are written before the early return, so a caller can tell a failed request from
  // an empty answer; either pointer may be null.
  if (transportResult) *transportResult = result;
  if (status) *status = response->status();
  if (result != 0 || response->status() != 200) return {};
  return std::string(response->body().begin(), response->body().end());
}

bool releaseHasLanguage(const pt::ptree& languages, const std::string& languageCode) {
  for (const auto& [key, language] : languages) {
    (void)key;
    // A missing "code" throws, and chooseRelease then skips the whole release.
    if (language.get<std::string>("code") == languageCode) return true;
  }
  return false;
}

std::string selectBannerHtml(const pt::ptree& banners, const std::string& code) {
  for (const auto& [key, banner] : banners) {
    (void)key;
    // Read even when `code` is empty, so a banner without a language throws in that case too.
    const pt::ptree& language = banner.get_child("language");
    if (code.empty() || language.get<std::string>("code") == code) return banner.get<std::string>("html");
  }
  return {};
}

UpdateRecord selectRelease(const std::string& answer, const std::string& languageCode, const std::u16string& title,
                           bool manualCheck) {
  UpdateRecord record;
  UpdateKey key(title);
  const bool testMode = key.readTestMode();
  std::vector<std::u16string> skipped;
  // On a manual check the list stays empty, so versions skipped earlier are offered again.
  if (!manualCheck) skipped = skippedVersions(key);
  const std::u16string installed = key.readInstalledVersion();
  record.installedVersion = narrow(installed);
  record.title = title;
  chooseRelease(answer, languageCode, testMode, skipped, installed, record);
  return record;
}

void chooseRelease(const std::string& answer, const std::string& languageCode, bool testMode,
                   const std::vector<std::u16string>& skipped, const std::u16string& installed,
                   UpdateRecord& record) {
  if (common::CheckJsonLimits(answer, kMaxJsonDepth, kMaxJsonValues) != common::JsonLimitCheck::Within) return;
  pt::ptree releases;
  try {
    std::istringstream in(answer);
    pt::read_json(in, releases);
  } catch (const pt::ptree_error&) {
    return;
  }
  // Set even if no release qualifies, which separates "nothing to offer" from an unreadable
  // answer.
  record.answerRead = true;

  for (const auto& [name, release] : releases) {
    (void)name;
    try {
      // Both flags are read before either is used, so a release lacking one is skipped even in
      // test mode.
      const bool published = release.get<bool>("published");
      const bool forAllLanguages = release.get<bool>("availableForAllLanguages");
      if (!published && !testMode) continue;
      if (!forAllLanguages && !releaseHasLanguage(release.get_child("languages"), languageCode)) continue;
      const std::string version = release.get<std::string>("versionNumber");
      if (!isNewerVersion(widen(version), installed, skipped)) continue;
      const pt::ptree& links = release.get_child("links");
      // A release without a download link cannot be offered.
      if (links.empty()) continue;
      // Read before anything is stored: if the link is missing, this release leaves the record
      // unchanged.
      record.link = links.front().second.get<std::string>("link");
      record.newVersion = version;
      // The next call may throw; the record then holds this link and version with an empty banner,
      // and the loop goes on to later releases.
      record.bannerHtml.clear();
      record.bannerHtml = selectBannerHtml(release.get_child("banners"), forAllLanguages ? "" : languageCode);
      break;
    } catch (const pt::ptree_error&) {
      continue;
    }
  }
}

bool isNewerVersion(const std::u16string& candidate, const std::u16string& installed,
                    const std::vector<std::u16string>& skipped) {
  // Compared as text, not by number: skipping "1.2" does not skip "1.2.0".
  if (std::find(skipped.begin(), skipped.end(), candidate) != skipped.end()) return false;
  std::u16string c = candidate, i = installed;
  for (;;) {
    // Reached with all components equal so far. "1.10" beats "1.9" because 10 > 9, but "1.2.1" is
    // not newer than "1.2": after 1 and 2 the installed text is used up. An empty installed
    // version makes nothing newer.
    if (c.empty() || i.empty()) return false;
    int32_t a = popVersionComponent(c);
    int32_t b = popVersionComponent(i);
    if (a != b) return a > b;
  }
}

// Cuts the first component off `text` and returns its number: "10.4.2" gives 10 and leaves "4.2".
// The text shrinks even when the component is invalid, so the loop in isNewerVersion ends. Invalid
// components give -1 and thus rank below 0.
int32_t popVersionComponent(std::u16string& text) {
  if (text.empty()) return -1;
  const size_t dot = text.find(u'.');
  const std::u16string component = text.substr(0, dot);
  text = dot == std::u16string::npos ? std::u16string() : text.substr(dot + 1);

  size_t at = 0;
  while (at < component.size() && isSpace(component[at])) ++at;
  bool negative = false;
  if (at < component.size() && (component[at] == u'+' || component[at] == u'-')) negative = component[at++] == u'-';
  int64_t value = 0;
  bool digits = false;
  // Stops at the first character that is not a digit, so "12beta" counts as 12.
  for (; at < component.size() && component[at] >= u'0' && component[at] <= u'9'; ++at) {
    digits = true;
    value = value * 10 + (component[at] - u'0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the component is.
    // The extra 1 lets 2147483648 through for the negative case; without a minus sign the range
    // check below refuses it.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return -1;
  }
  if (!digits) return -1;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(value);
}
