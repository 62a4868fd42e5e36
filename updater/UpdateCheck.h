#pragma once
// The update check: ask the update server for the product's releases with a
// signed request, then pick the first qualifying newer release that the user
// has not skipped.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

struct UpdateRecord {
  std::u16string title;        // product title given to selectRelease
  std::u16string workBase;     // the ProgramData folder, set by the start-up
  std::string newVersion;      // "versionNumber" of the release offered; empty: none
  std::string installedVersion;
  std::string link;            // download URL of the release offered
  std::string bannerHtml;      // release notes (UTF-8)
  // The answer was read as JSON releases, whether or not one was offered;
  // false for an empty, garbled or too deeply nested answer.
  bool answerRead = false;
};

// The product code the check asks about.
inline constexpr const char* kProductCode = "KWT-305-DMR-QA";

// The server's base URL: TESSORY_UPDATE_URL when set and not empty, else ours.
std::string updateServerBaseUrl();
// The request's URL for a product code.
std::string updateCheckUrl(const std::string& productCode);

// The answer body of a 200 answer; empty on any failure. `transportResult`
// (optional) receives the transport's result and `status` the HTTP status.
std::string checkForUpdate(const std::string& productCode, int* transportResult = nullptr, int* status = nullptr);
// 128 lowercase hexadecimal characters: SHA-512 of the code and the signing constant.
std::string signProductCode(const std::string& productCode);

UpdateRecord selectRelease(const std::string& answer, const std::string& languageCode, const std::u16string& title,
                           bool manualCheck);
// The walk over the answer's releases with the "Update" key's values given;
// fills `newVersion`, `link` and `bannerHtml` of the record when a release is
// offered, and `answerRead` when the answer is a release list.
void chooseRelease(const std::string& answer, const std::string& languageCode, bool testMode,
                   const std::vector<std::u16string>& skipped, const std::u16string& installed,
                   UpdateRecord& record);
// These throw boost::property_tree::ptree_error for an element they need
// that is missing or of the wrong kind.
bool releaseHasLanguage(const boost::property_tree::ptree& languages, const std::string& languageCode);
std::string selectBannerHtml(const boost::property_tree::ptree& banners, const std::string& code);

bool isNewerVersion(const std::u16string& candidate, const std::u16string& installed,
                    const std::vector<std::u16string>& skipped);
// Takes the first dot-separated component off `text`: its base-10 value, or
// -1 for an empty text, no digits or a value outside 32 bits.
int32_t popVersionComponent(std::u16string& text);
