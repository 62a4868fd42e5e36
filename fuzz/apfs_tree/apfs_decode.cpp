// The name hash and the decmpfs block decompressor over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "apfs/ApfsNameHash.h"
#include "apfs/UCompressFactory.h"
#include "testhost/TestHost.h"

using namespace TORV;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap of 128 KiB (1 << 17 = 131072 bytes) also keeps the narrowing to u32 lossless.
  if (size > (1 << 17)) return 0;
  const u32 n = static_cast<u32>(size);
  u32 hash = 0;
  // Both flag values hash the same bytes; the results are ignored, so only a crash or hang counts.
  apfs::DirectoryNameHash(reinterpret_cast<const char*>(data), n, false, &hash);
  apfs::DirectoryNameHash(reinterpret_cast<const char*>(data), n, true, &hash);
  testhost::Host host;
  apfs::UCompressFactory factory(&host.memory);
  api::ICompress* zlib = nullptr;
  if (factory.Create(apfs::kDecompressorZlib, &zlib) != kOk) return 0;
  if (n) {
    std::vector<u8> out(65536);
    // Starts at 0 so that a failed call which leaves it unset passes the check below; the status
    // itself is ignored.
    u32 produced = 0;
    zlib->Decompress(data, n, out.data(), static_cast<u32>(out.size()), &produced);
    if (produced > out.size()) __builtin_trap();
  }
  zlib->Release();
  return 0;
}
