// First byte: 0 or 1, the rest is a keybag object (container or volume
// keybag) whose entries are decoded, and every key record among them checked
// and unwrapped; 2, the rest is one key record; 3, the rest is a run of
// 512-byte units decrypted under a fixed key at the tweak its first 8 bytes
// give. Key derivation runs with at most two rounds, so that a large count
// costs the fuzzer nothing while its bounds are still checked by the decoder.
#include <cstdint>
#include <cstring>
#include <vector>

#include "apfs/ApfsKeybag.h"
#include "enginehost/CTORVCryptoManager.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::apfs;

namespace {

void Exercise(const KeyBlob& blob) {
  api::ICrypto& crypto = CTORVCryptoManager::instance();
  u8 hmacKeyInput[14];
  std::memcpy(hmacKeyInput, kKeyBlobHmacCookie, 6);
  std::memcpy(hmacKeyInput + 6, blob.hmacSalt, 8);
  u8 hmacKey[32], digest[32];
  if (crypto.Sha256(hmacKeyInput, sizeof hmacKeyInput, hmacKey) == 0 &&
      crypto.HmacSha256(hmacKey, sizeof hmacKey, blob.body, blob.bodyLength, digest) == 0)
    (void)crypto.EqualSecret(digest, blob.hmac, sizeof digest);
  const u32 keyBytes = blob.wrappedLength - 8;
  u8 derived[32] = {};
  if (blob.salt)
    crypto.Pbkdf2Sha256("password", 8, blob.salt, blob.saltLength, blob.iterations > 2 ? 2 : static_cast<u32>(blob.iterations),
                        derived, keyBytes);
  u8 unwrapped[32];
  // Almost always an integrity failure: its answer must be clean either way.
  crypto.AesUnwrap(derived, keyBytes, blob.wrapped, blob.wrappedLength, unwrapped);
}

void Record(const u8* data, size_t size) {
  for (bool withKdf : {false, true}) {
    KeyBlob blob;
    if (!DecodeKeyBlob({data, size}, withKdf, &blob)) Exercise(blob);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 mode = data[0] & 3;
  const u8* rest = data + 1;
  const size_t restSize = size - 1;
  if (mode <= 1) {
    static KeybagView bag;
    if (bag.Parse({rest, restSize}, mode == 0 ? kObjContainerKeybag : kObjVolumeKeybag)) return 0;
    for (u32 i = 0; i < bag.Count(); ++i) {
      const KeybagEntry& e = bag.Entry(i);
      u64 start = 0, blocks = 0;
      DecodeRange(e, &start, &blocks);
      Record(e.data, e.length);
      (void)bag.Find(e.uuid, e.tag);
    }
  } else if (mode == 2) {
    Record(rest, restSize);
  } else if (restSize >= 8) {
    static const u8 key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    api::IXtsCipher* cipher = nullptr;
    if (CTORVCryptoManager::instance().CreateXts(key, sizeof key, &cipher) != 0) return 0;
    std::vector<u8> units(rest + 8, rest + 8 + (restSize - 8) / 512 * 512);
    cipher->Decrypt(LoadLe64(rest), units.data(), units.data(), static_cast<u32>(units.size()));
    cipher->Release();
  }
  return 0;
}
