// File reads through CFile::Read next to reading the same bytes of the image
// directly, and decmpfs block inflation next to zlib's own uncompress.
// The file: passwords.txt of the macOS image, its extent and size stretched
// in memory to run to the end of the container (about 3.5 MiB).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CZlibCompressor.h"
#include "apfs/UCompressFactory.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

// Compares this program's file reads and zlib inflation with plainer routes to the same bytes.
// LargeFile mounts the image, finds where one file's inode and extent records lie, patches their
// sizes in the device and mounts again. The two read benchmarks each build their own LargeFile and
// cover the same byte range, one through the file system and one straight from the device. The two
// inflate benchmarks unpack the same block from Packed. Ratios are printed at the end from the
// times recorded under each run's name.
std::string Image() {
  // An unset or empty variable falls back to the directory compiled in.
  const char* shared = std::getenv("TESSORY_SHARED_DIR");
  return std::string(shared && *shared ? shared : TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
}

// Byte offset of the first match in the whole image, or all ones when there is none. The pattern
// has to be long enough to be unique, since a second copy would go unnoticed.
u64 Find(testhost::FileBlockDevice& d, const u8* bytes, size_t n) {
  const auto image = d.ReadRange(0, static_cast<u32>(d.GetSize()));
  const auto it = std::search(image.begin(), image.end(), bytes, bytes + n);
  return it == image.end() ? ~0ULL : static_cast<u64>(it - image.begin());
}

// A mounted image whose passwords.txt runs from its first block to the container's end.
struct LargeFile {
  // Every early return leaves `file` null, which is how the benchmarks learn that the set-up
  // failed.
  LargeFile() : device(Image()) {
    if (!Mount()) return;
    CFSObject* object = nullptr;
    FileInfo info{};
    if (fs->GetRoot()->OpenFile(kEncodingUtf8, "passwords.txt", 13, &object, &info) != kOk) return;
    auto* sb = static_cast<apfs::CApfsSuperBlock*>(fs->SuperBlock());
    CUnixInode* inode = nullptr;
    sb->GetInode(info.id, &inode, false);
    u64 first = 0;
    u32 run = 0;
    // Maps the file's logical block 0 to its block in the container, from which both size and
    // offset are derived.
    inode->LoadBlocks(0, 1, &first, &run, false);
    inode->Release();
    apfs::CApfsBTree* tree = sb->ServedVolume()->FsTree();
    apfs::ApfsRecord r;
    tree->FindExact(apfs::KeyHeader(info.id, apfs::kRecInode), &r);
    // Copied because `r` is reused by the next lookup and the bytes are still needed after the
    // file system is released.
    const std::vector<u8> inodeValue(r.value, r.value + r.valueLength);
    // File extents are keyed by the private id at offset 8 of the inode value, not by the inode
    // number. Looking it up with offset 0 finds the file's first extent.
    const u64 privateId = LoadLe64(r.value + 8);
    tree->FindFloor(apfs::KeyHeader(privateId, apfs::kRecFileExtent), 0, &r);
    const std::vector<u8> extentValue(r.value, r.value + r.valueLength);
    object->Release();
    fs->Release();
    fs = nullptr;
    // Block 1014 is taken as the end. With first = 100 the size is 914 * 4096 = 3,743,744 bytes
    // and the offset 409,600.
    size = (1014 - first) * 4096;
    offset = first * 4096;
    // The fixed part of an inode value is 0x5C bytes long; the extended fields follow it.
    const u64 inodeAt = Find(device, inodeValue.data(), 0x5C);
    const u64 extentAt = Find(device, extentValue.data(), extentValue.size());
    // The data-stream field: second descriptor after the name (type 8, flags 0x20).
    const u32 count = LoadLe16(inodeValue.data() + 0x5C);
    // Field values start after the 4-byte descriptors, which begin at 0x60, and each is padded to
    // 8 bytes. With two fields, the first 14 bytes long, `at` starts at 0x68 and the second value
    // lies at 0x78.
    u64 at = 0x60 + 4ull * count;
    for (u32 i = 0; i < count; ++i) {
      const u8* d = inodeValue.data() + 0x60 + 4 * i;
      if (d[0] == 8) device.PatchLe64(inodeAt + at, size);
      at += (LoadLe16(d + 2) + 7u) & ~7u;
    }
    // The first eight bytes of an extent value hold its length, with flags in the top byte, which
    // this size leaves zero. The starting block is untouched, so the extent grows in place.
    device.PatchLe64(extentAt, size);
    if (Mount()) fs->GetRoot()->OpenFile(kEncodingUtf8, "passwords.txt", 13, &file, nullptr);
  }
  // The file goes before its file system, and both before `device` and `host`, which are destroyed
  // only after this body.
  ~LargeFile() {
    if (file) file->Release();
    if (fs) fs->Release();
  }
  // When Init fails `fs` stays set, and the destructor releases it.
  bool Mount() {
    fs = apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    return fs && fs->Init(devices, 1, 0, &flags) == kOk;
  }
  testhost::Host host;
  testhost::FileBlockDevice device;
  apfs::CApfsFileSystem* fs = nullptr;
  CFSObject* file = nullptr;
  u64 size = 0;
  u64 offset = 0;
};

void BM_FileRead(benchmark::State& state) {
  LargeFile f;
  if (!f.file) return state.SkipWithError("image");
  const u32 chunk = static_cast<u32>(state.range(0));
  std::vector<u8> buffer(chunk);
  auto* file = static_cast<CFile*>(f.file);
  for (auto _ : state) {
    for (u64 position = 0; position < f.size;) {
      u32 done = 0;
      // A read of zero bytes counts as a failure, as the loop would otherwise never end.
      if (file->Read(&position, &done, buffer.data(), chunk) != kOk || done == 0) return state.SkipWithError("read");
      position += done;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_ImageRead(benchmark::State& state) {
  LargeFile f;
  if (!f.file) return state.SkipWithError("image");
  const u32 chunk = static_cast<u32>(state.range(0));
  std::vector<u8> buffer(chunk);
  for (auto _ : state) {
    for (u64 done = 0; done < f.size;) {
      // The last piece is cut to what remains, so each pass moves exactly f.size bytes, as in
      // BM_FileRead.
      const u32 n = static_cast<u32>(std::min<u64>(chunk, f.size - done));
      const u64 at = f.offset + done;
      f.device.Read(&at, buffer.data(), n, 0);
      done += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

std::vector<u8> Packed(std::vector<u8>* plain) {
  plain->resize(65536);
  // Repetitive text that shifts every 512 bytes: at i = 1024 the letter is 'c' (1024 % 14 = 2),
  // XORed with 2 to give 'a'.
  for (size_t i = 0; i < plain->size(); ++i) (*plain)[i] = static_cast<u8>("decmpfs block "[i % 14] ^ (i >> 9));
  uLongf size = compressBound(65536);
  std::vector<u8> out(size);
  compress2(out.data(), &size, plain->data(), 65536, 6);
  // compress2 replaced the bound in `size` with the real length.
  out.resize(size);
  return out;
}

void BM_DecmpfsInflate(benchmark::State& state) {
  std::vector<u8> plain;
  const auto packed = Packed(&plain);
  testhost::Host host;
  apfs::UCompressFactory factory(&host.memory);
  api::ICompress* zlib = nullptr;
  factory.Create(apfs::kDecompressorZlib, &zlib);
  std::vector<u8> out(65536);
  // One decompressor serves all iterations, so its creation is not timed.
  for (auto _ : state) {
    u32 produced = 0;
    zlib->Decompress(packed.data(), static_cast<u32>(packed.size()), out.data(), 65536, &produced);
    benchmark::DoNotOptimize(produced);
  }
  zlib->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}

void BM_ZlibUncompress(benchmark::State& state) {
  std::vector<u8> plain;
  const auto packed = Packed(&plain);
  std::vector<u8> out(65536);
  for (auto _ : state) {
    // Set afresh each time: uncompress takes the buffer's capacity here and overwrites it with the
    // length produced.
    uLongf size = 65536;
    uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size()));
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}

}  // namespace

BENCHMARK(BM_FileRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_ImageRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_DecmpfsInflate);
BENCHMARK(BM_ZlibUncompress);

// The names must match the registered runs, argument included (1 << 20 appears as 1048576), or the
// pair is printed as not run.
int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_FileRead/4096", "BM_ImageRead/4096"},
                               {"BM_FileRead/65536", "BM_ImageRead/65536"},
                               {"BM_FileRead/1048576", "BM_ImageRead/1048576"},
                               {"BM_DecmpfsInflate", "BM_ZlibUncompress"}});
}
