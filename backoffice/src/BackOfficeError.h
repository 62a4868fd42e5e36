#pragma once
// Status codes of the back-office client: 0 is success, every failure is a
// negative 32-bit value 0xb00000NN. Two layers share the numbering and keep a
// text table each: the back-office layer (client, requests, sender) and the
// core layer (platform, HTTP transport, digests).
#include <cstdint>

namespace backoffice {

namespace BackOfficeError {
inline constexpr int32_t Code(uint32_t pattern) { return static_cast<int32_t>(pattern); }

inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kInternal = Code(0xb0000001);
inline constexpr int32_t kBadParameters = Code(0xb0000002);
inline constexpr int32_t kCannotCreateFile = Code(0xb0000003);
inline constexpr int32_t kCannotOpenFile = Code(0xb0000004);
inline constexpr int32_t kCannotReadFile = Code(0xb0000005);
inline constexpr int32_t kCannotWriteFile = Code(0xb0000006);
inline constexpr int32_t kCannotSeekFile = Code(0xb0000007);
inline constexpr int32_t kNetworkConnection = Code(0xb000000c);
inline constexpr int32_t kCannotSendRequest = Code(0xb000000d);
inline constexpr int32_t kCannotGetFileSize = Code(0xb000000e);
inline constexpr int32_t kCannotSetFileSize = Code(0xb000000f);
inline constexpr int32_t kCannotGetTime = Code(0xb0000010);
inline constexpr int32_t kCannotLockFile = Code(0xb0000012);
inline constexpr int32_t kCannotUnlockFile = Code(0xb0000013);
inline constexpr int32_t kCannotFlushFile = Code(0xb0000014);
inline constexpr int32_t kBadHashAlgorithm = Code(0xb0000016);
inline constexpr int32_t kNetworkProblems = Code(0xb000002b);
inline constexpr int32_t kServerError = Code(0xb000002c);
inline constexpr int32_t kInvalidResponse = Code(0xb000002d);
inline constexpr int32_t kNoPermission = Code(0xb000002e);
inline constexpr int32_t kBadCredentials = Code(0xb000002f);
inline constexpr int32_t kWrongPassword = Code(0xb0000030);
inline constexpr int32_t kBadClientId = Code(0xb0000031);
inline constexpr int32_t kBadSessionId = Code(0xb0000032);
inline constexpr int32_t kCannotConnectTwitter = Code(0xb0000033);
inline constexpr int32_t kUserExists = Code(0xb0000035);
inline constexpr int32_t kNoSuchUser = Code(0xb0000036);
inline constexpr int32_t kCannotConnectFacebook = Code(0xb0000037);
inline constexpr int32_t kSocialNetworkNotFound = Code(0xb0000039);
inline constexpr int32_t kNeedEmail = Code(0xb000003a);
inline constexpr int32_t kNeedFirstName = Code(0xb000003b);
inline constexpr int32_t kPolicyNotAccepted = Code(0xb000003d);
inline constexpr int32_t kNotActivated = Code(0xb000003e);
inline constexpr int32_t kTwitterVerifierEmpty = Code(0xb000004b);
inline constexpr int32_t kCannotDeleteFile = Code(0xb0000050);
}  // namespace BackOfficeError

// Text of a code in the back-office layer's table ("Unknown error" otherwise).
const char* GetErrorText(int32_t code);
// Text of a code in the core layer's table ("Unknown Error" otherwise).
const char* GetCoreErrorText(int32_t code);

}  // namespace backoffice
