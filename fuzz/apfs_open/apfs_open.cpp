// A container of a few blocks made from arbitrary bytes: probed, its root
// opened and its trees walked (a sealed volume's extent tree too); then its
// volumes listed, chosen by selector and each served on its own, a locked one
// unlocked with the fixtures' password and its whole tree read, file data
// included. Container superblocks get their checksums recomputed first, so
// mutations reach the checkpoint walk and beyond.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/ApfsInput.h"
#include "TreeListing.h"
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "enginehost/CTORVCryptoManager.h"
#include "testhost/ProbeMount.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr int kMaxRecords = 4096;
// Slots served one by one per input; each serving opens the container again.
constexpr u32 kMaxServedSlots = 6;

void RepairChecksums(std::vector<u8>& bytes) {
  u32 blockSize = bytes.size() >= 0x28 ? LoadLe32(bytes.data() + 0x24) : 0;
  if (blockSize < apfs::kMinBlockSize || blockSize > apfs::kMaxBlockSize || (blockSize & (blockSize - 1)))
    blockSize = apfs::kMinBlockSize;
  fuzzinput::RestampContainerSuperblocks(bytes, blockSize);
}

void Walk(apfs::CApfsBTree* tree) {
  if (!tree || !tree->IsOpen() || tree->Start(0, 0) != kOk) return;
  apfs::ApfsRecord record;
  for (int i = 0; i < kMaxRecords && tree->Next(&record) == kOk; ++i) {
  }
}

// The host's cryptography with key derivation held to two rounds (the
// encrypted seed is made with one), so that a large count costs the fuzzer
// nothing while the decoder still checks its bounds.
class FewRoundsCrypto final : public api::ICrypto {
 public:
  u32 Pbkdf2Sha256(const void* password, u32 passwordBytes, const void* salt, u32 saltBytes, u32 iterations,
                   void* out, u32 outBytes) override {
    return Host().Pbkdf2Sha256(password, passwordBytes, salt, saltBytes, iterations > 2 ? 2 : iterations, out,
                               outBytes);
  }
  u32 Sha256(const void* data, u32 bytes, void* digest) override { return Host().Sha256(data, bytes, digest); }
  u32 HmacSha256(const void* key, u32 keyBytes, const void* data, u32 bytes, void* digest) override {
    return Host().HmacSha256(key, keyBytes, data, bytes, digest);
  }
  u32 AesUnwrap(const void* kek, u32 kekBytes, const void* wrapped, u32 wrappedBytes, void* out) override {
    return Host().AesUnwrap(kek, kekBytes, wrapped, wrappedBytes, out);
  }
  u32 CreateXts(const void* key, u32 keyBytes, api::IXtsCipher** out) override {
    return Host().CreateXts(key, keyBytes, out);
  }
  void* AllocSecret(u32 bytes) override { return Host().AllocSecret(bytes); }
  void FreeSecret(void* p, u32 bytes) override { Host().FreeSecret(p, bytes); }
  bool EqualSecret(const void* a, const void* b, u32 bytes) override { return Host().EqualSecret(a, b, bytes); }

 private:
  static api::ICrypto& Host() { return CTORVCryptoManager::instance(); }
};

enum class Served { kOnly, kOrRefused };

// Opens the container with `options` (and `secret`, when given); runs use(fs)
// on success, or also when its volume was refused (a container that was read)
// with Served::kOrRefused. Returns the status of Init.
template <typename Use>
Status WithFileSystem(const std::vector<u8>& bytes, u32 options, Use&& use, const apfs::ApfsSecret* secret = nullptr,
                      Served when = Served::kOnly) {
  testhost::Host host;
  testhost::MemBlockDevice device(bytes);
  apfs::CApfsFileSystem* fs = apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return kErrNoMemory;
  if (secret) fs->SetSecret(secret);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  const Status s = fs->Init(devices, 1, options, &flags);
  if (s == kOk || (when == Served::kOrRefused && fs->Container())) use(fs);
  fs->Release();
  return s;
}

// A locked volume opened with the password the fixtures are made with, and
// every name, attribute and byte of file data read, in reads that cut
// 512-byte units as well as whole ones.
void UnlockAndRead(const std::vector<u8>& bytes, u32 slot) {
  static FewRoundsCrypto crypto;
  static const char kPassword[] = "correct horse battery";
  apfs::ApfsSecret secret;
  secret.crypto = &crypto;
  secret.bytes = reinterpret_cast<const u8*>(kPassword);
  secret.length = sizeof kPassword - 1;
  WithFileSystem(
      bytes, apfs::VolumeSlotOption(slot),
      [](apfs::CApfsFileSystem* fs) {
        apfsls::ListOptions options;
        options.maxEntries = kMaxRecords;
        options.maxFileBytes = kMaxInput;
        options.readChunk = 65536 + 100;
        (void)apfsls::ListTree(fs, options);
      },
      &secret);
}

void ListAndServe(const std::vector<u8>& bytes) {
  std::vector<apfs::VolumeEntry> entries;
  // Listed also when the default volume is refused: it may be locked.
  WithFileSystem(
      bytes, 0,
      [&](apfs::CApfsFileSystem* fs) {
        apfs::CApfsSuperBlock* sb = fs->Container();
        entries.assign(sb->Entries(), sb->Entries() + sb->VolumeCount());
      },
      nullptr, Served::kOrRefused);
  if (entries.empty()) return;
  const u32 count = static_cast<u32>(entries.size());
  apfs::DefaultSlot(entries.data(), count);
  char line[512];
  u32 served = 0;
  for (const apfs::VolumeEntry& e : entries) {
    apfs::FormatVolumeLine(e, line, sizeof line);
    u32 slot = 0;
    apfs::ResolveVolume(entries.data(), count, e.name, &slot);
    if (e.state == apfs::VolumeState::kAbsent || served++ >= kMaxServedSlots) continue;
    if (e.state == apfs::VolumeState::kLocked) {
      UnlockAndRead(bytes, e.slot);
      continue;
    }
    WithFileSystem(bytes, apfs::VolumeSlotOption(e.slot), [](apfs::CApfsFileSystem* fs) {
      if (CUnixDir* root = fs->Root()) {
        FileInfo info{};
        root->GetObjectInfo(&info);
      }
      if (apfs::CApfsVolume* v = fs->ServedVolume()) {
        Walk(v->FsTree());
        Walk(v->ExtentTree());
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < apfs::kBlock0Bytes || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  RepairChecksums(bytes);
  ListAndServe(bytes);
  testhost::WithMountedProbe(std::move(bytes), [](CVolumeProbe& probe) {
    CFSObject* root = nullptr;
    if (probe.OpenPath("/", &root) == kOk) {
      FileInfo info{};
      root->GetObjectInfo(&info);
      probe.ReleasePath(root);
    }
    auto* fs = static_cast<apfs::CApfsFileSystem*>(probe.GetFileSystem());
    apfs::CApfsSuperBlock* sb = fs->Container();
    sb->OpenAllVolumes();
    for (u32 i = 0; i < sb->VolumeCount(); ++i) {
      if (apfs::CApfsVolume* v = sb->Volume(i); v && v->IsOpen()) {
        Walk(v->FsTree());
        Walk(v->ObjectMap());
        apfs::ApfsRecord r;
        v->FsTree()->FindFloor(apfs::KeyHeader(2, apfs::kRecFileExtent), ~0ULL, &r);
        // A sealed volume's extents: its own tree, keyed by stream id and logical address.
        if (apfs::CApfsBTree* extents = v->ExtentTree()) {
          Walk(extents);
          extents->FindFloor(0x10, 1 << 20, &r);
        }
        v->FsTree()->StartName(apfs::KeyHeader(2, apfs::kRecDirRecord), 0x1234, reinterpret_cast<const u8*>("a"), 2);
        for (int n = 0; n < kMaxRecords && v->FsTree()->Next(&r) == kOk; ++n) {
        }
      }
    }
    Walk(sb->ObjectMap());
  });
  return 0;
}
