// The stored account credentials: "PATH:auth" beside the product data path,
// protected for the invoking user, the start-up sign-in that uses them, and
// the take-over of what an older version kept in root's state.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "backoffice/src/BackOfficeManager.h"
#include "platform/DataProtection.h"
#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/User.h"
#include "platform/PrivateFile.h"
#include "platform/UserRuntime.h"

namespace {

constexpr char kAuthSource[] = "src\\ServiceLayerAuth.cpp";
constexpr size_t kMaxBlobSize = 4096;
// Passed with its terminating zero, as the protection call always took it.
constexpr char kEntropy[] = "Tessory-Corvane-Auth";
static_assert(sizeof kEntropy == 21);

std::span<const uint8_t> entropy() { return {reinterpret_cast<const uint8_t*>(kEntropy), sizeof kEntropy}; }

std::string streamPath(const std::string& productDataPath) { return productDataPath + ":auth"; }

// What failed, with the system's reason (errno as the failed call left it).
void logFailure(const char* what, const std::string& path, int line) {
  const std::string text = std::string(what) + " " + path + ": " + std::strerror(errno);
  LogError(-1, text.c_str(), kAuthSource, line);
}

}  // namespace

namespace ServiceLayer {

std::string HandedOverFolder() {
  return platform::stateDirectory() + "/handover/" + std::to_string(platform::invokingUserId());
}

HandOver TakeOverHandedEntries(const std::string& productDataPath) {
  HandOver taken;
  // Only a folder of the user's that nobody else may enter: what is read
  // there is what the package handed to this user.
  const int dirFd = platform::openUserFolder(HandedOverFolder(), platform::invokingUserId());
  if (dirFd < 0) return taken;
  if (auto key = platform::readOwnFileIn(dirFd, "protect.key", 64)) {
    taken.key = platform::adoptOwnMasterKey(*key);
    platform::removeFileIn(dirFd, "protect.key");
  }
  if (auto blob = platform::readOwnFileIn(dirFd, "auth", kMaxBlobSize)) {
    // The one blob of the older version was made for whichever user stored
    // credentials last; only that user's key opens it, and nothing stored
    // since is overwritten.
    platform::ExclusiveFile existing;
    const bool ownStored = existing.openExisting(streamPath(productDataPath)) && !existing.read(kMaxBlobSize).empty();
    existing.close();
    if (!ownStored && platform::unprotectData(*blob, entropy(), static_cast<unsigned>(platform::invokingUserId()))) {
      platform::ExclusiveFile stream;
      taken.credentials = stream.createAlways(streamPath(productDataPath)) && stream.write(*blob);
    }
    platform::removeFileIn(dirFd, "auth");
  }
  platform::closeDescriptor(dirFd);
  if (taken.key || taken.credentials) {
    LogPrintf("Took over from root's state:%s%s\n", taken.key ? " the credentials key" : "",
              taken.credentials ? " the stored credentials" : "");
  }
  return taken;
}

void SaveAuthBlob(const std::string& productDataPath, const std::string& text) {
  platform::ExclusiveFile stream;
  if (!stream.createAlways(streamPath(productDataPath))) {
    logFailure("cannot store the account credentials in", streamPath(productDataPath), __LINE__);
    return;
  }
  if (text.empty()) return;
  std::vector<uint8_t> plain(text.begin(), text.end());
  plain.push_back(0);
  if (auto blob = platform::protectData(plain, entropy(), platform::invokingUserId())) stream.write(*blob);
}

std::string LoadAuthBlob(const std::string& productDataPath) {
  platform::ExclusiveFile stream;
  if (!stream.openExisting(streamPath(productDataPath))) {
    // No stored credentials is the usual case, and no failure.
    if (errno != ENOENT) logFailure("cannot read the stored account credentials in", streamPath(productDataPath), __LINE__);
    return {};
  }
  std::vector<uint8_t> blob = stream.read(kMaxBlobSize);
  if (blob.empty()) return {};
  auto plain = platform::unprotectData(blob, entropy(), platform::invokingUserId());
  if (!plain) return {};
  const char* bytes = reinterpret_cast<const char*>(plain->data());
  return std::string(bytes, ::strnlen(bytes, plain->size()));
}

std::optional<int32_t> SignInWithStoredCredentialsResult(backoffice::BackOfficeManager& backOffice) {
  std::string text = LoadAuthBlob(GetProductDataFolder());
  if (text.empty()) return std::nullopt;
  size_t feed = text.find('\n');
  std::string login = text.substr(0, feed);
  std::string password = feed == std::string::npos ? std::string() : text.substr(feed + 1);
  return backOffice.SignIn(login, password);
}

bool SignInWithStoredCredentials(backoffice::BackOfficeManager& backOffice) {
  return SignInWithStoredCredentialsResult(backOffice).has_value() && backOffice.IsSignedIn();
}

}  // namespace ServiceLayer
