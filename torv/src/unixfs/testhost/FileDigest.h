#pragma once
// The sha256 of a whole image file, as tests check that reading left an image
// unchanged.
#include <string>

namespace testhost {

// 64 lowercase hex digits, or empty when the file cannot be hashed. Taken by
// sha256sum: images are large, and hashing them in the sanitizer build would
// make the tests slow.
std::string Sha256(const std::string& path);

}  // namespace testhost
