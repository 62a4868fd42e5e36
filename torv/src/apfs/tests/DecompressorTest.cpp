// zlib decompressor of decmpfs data and the decompressor factory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "unixfs/CZlibCompressor.h"
#include "apfs/UCompressFactory.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::apfs;

namespace {

// Packs known bytes with zlib itself, runs them through the decompressor the factory makes, and
// compares the output, the count produced and the status. Stored, truncated and damaged input goes
// the same way. The fixture owns the host, the factory and one decompressor, and its destructor
// releases the decompressor before it checks that no host memory is still held. The factory's
// refusals are tested apart, on a host of their own.
std::vector<u8> Deflate(const std::vector<u8>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<u8> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<u8> Sample(size_t bytes) {
  std::vector<u8> data(bytes);
  // The shift changes the pattern every 32 bytes: byte 33 is 231 ^ 1 = 230. The sequence repeats
  // only after 8,192 bytes.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<u8>((i * 7) ^ (i >> 5));
  return data;
}

struct Decompressor {
  Decompressor() : factory(&host.memory) { EXPECT_EQ(factory.Create(kDecompressorZlib, &zlib), kOk); }
  ~Decompressor() {
    if (zlib) zlib->Release();
    EXPECT_EQ(host.memory.Live(), 0);
  }
  Status Run(const std::vector<u8>& src, u32 room, std::vector<u8>* out, u32* produced) {
    // The filler makes unwritten bytes show up in a comparison, and the reset count cannot pass on
    // a value left from an earlier run.
    out->assign(room, 0xEE);
    *produced = 0;
    return zlib->Decompress(src.data(), static_cast<u32>(src.size()), out->data(), room, produced);
  }
  // Must stay above the factory: members are built in this order, and the factory takes this
  // host's memory.
  testhost::Host host;
  UCompressFactory factory;
  api::ICompress* zlib = nullptr;
};

}  // namespace

TEST(ApfsDecompressor, InflatesZlibStreams) {
  Decompressor d;
  const std::vector<u8> data = Sample(65536);
  const std::vector<u8> packed = Deflate(data);
  std::vector<u8> out;
  u32 produced = 0;
  ASSERT_EQ(d.Run(packed, 65536, &out, &produced), kOk);
  EXPECT_EQ(produced, 65536u);
  EXPECT_EQ(out, data);
  // More room than needed: the bytes produced are reported.
  ASSERT_EQ(d.Run(packed, 70000, &out, &produced), kOk);
  EXPECT_EQ(produced, 65536u);
}

TEST(ApfsDecompressor, StoredBlocks) {
  Decompressor d;
  std::vector<u8> out;
  u32 produced = 0;
  // The marker is recognised by its low nibble 0xF.
  for (u8 marker : {u8(0xFF), u8(0x0F), u8(0x6F)}) {
    std::vector<u8> src = {marker, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(d.Run(src, 10, &out, &produced), kOk) << int(marker);
    EXPECT_EQ(produced, 10u);
    EXPECT_EQ(out, std::vector<u8>(src.begin() + 1, src.end()));
    // Ten bytes follow the marker, so room for nine is one too few.
    EXPECT_EQ(d.Run(src, 9, &out, &produced), kErrBufferTooSmall);
  }
}

TEST(ApfsDecompressor, Failures) {
  Decompressor d;
  const std::vector<u8> packed = Deflate(Sample(5000));
  std::vector<u8> out;
  u32 produced = 0;
  // Cut short, or too little room: buffer too small.
  EXPECT_EQ(d.Run(std::vector<u8>(packed.begin(), packed.begin() + packed.size() / 2), 5000, &out, &produced),
            kErrBufferTooSmall);
  EXPECT_EQ(d.Run(packed, 4999, &out, &produced), kErrBufferTooSmall);
  // A corrupt header or body: data error.
  std::vector<u8> bad = packed;
  // The two header bytes must form a multiple of 31; flipping the lowest bit breaks that.
  bad[1] ^= 0x01;  // header check bits
  EXPECT_EQ(d.Run(bad, 5000, &out, &produced), kErrDecompress);
  bad = packed;
  bad[bad.size() - 1] ^= 0xFF;  // Adler-32
  EXPECT_EQ(d.Run(bad, 5000, &out, &produced), kErrDecompress);
  EXPECT_EQ(d.zlib->Decompress(nullptr, 0, out.data(), 1, &produced), kErrInvalidArgument);
}

TEST(ApfsDecompressor, FactoryMakesOnlyZlib) {
  testhost::Host host;
  UCompressFactory factory(&host.memory);
  for (u32 type : {0u, 2u, kDecompressorLzvn, 7u, 11u}) {
    // Starts non-null, so the check below proves that a refusal clears it.
    api::ICompress* out = reinterpret_cast<api::ICompress*>(&host);
    EXPECT_EQ(factory.Create(type, &out), kErrNotSupported) << type;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(factory.Create(1, nullptr), kErrInvalidArgument);
  EXPECT_EQ(host.memory.Live(), 0);
}
