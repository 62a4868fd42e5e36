// The decoders of keybags and key records, on records built here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apfs/ApfsKeybag.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::apfs;

namespace {

using Bytes = std::vector<u8>;

// Builds one tag-length-value element. Content below 0x80 bytes gets a single length byte; longer
// content gets 0x81 and then one length byte. That one byte holds at most 255, so content must not
// be larger than that or the stored length would be cut.
Bytes Der(u8 tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<u8>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<u8>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins already encoded elements in the order given; the order of the parts is the order of the
// fields in the record.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes a number as the content of a DER integer: big-endian, as few bytes as possible. The
// do-while gives zero one byte, not none. 100000 becomes 01 86 A0.
Bytes Uint(u64 v) {
  Bytes raw;
  do {
    raw.insert(raw.begin(), static_cast<u8>(v));
    v >>= 8;
  } while (v);
  // A set top bit would make the integer negative in DER, so a zero byte goes in front: 0xFFFFFFFF
  // takes five bytes, 00 FF FF FF FF.
  if (raw[0] & 0x80) raw.insert(raw.begin(), 0);
  return raw;
}

// A key-encryption-key record; the parts a case changes are parameters.
Bytes Record(const Bytes& iterations, u32 flags = 0, size_t wrapped = 40, size_t salt = 16) {
  // The flags fill the first four of eight bytes, little-endian, unlike the big-endian iteration
  // count.
  Bytes flagBytes(8, 0);
  StoreLe32(flagBytes.data(), flags);
  const Bytes body = Der(0xA3, Cat({Der(0x80, {0}), Der(0x81, Bytes(16, 0x11)), Der(0x82, flagBytes),
                                    Der(0x83, Bytes(wrapped, 0x22)), Der(0x84, iterations), Der(0x85, Bytes(salt, 0x33))}));
  return Der(0x30, Cat({Der(0x80, {0}), Der(0x81, Bytes(32, 0x44)), Der(0x82, Bytes(8, 0x55)), body}));
}

// Lays out a keybag as a 0x30-byte header followed by the entries. Each entry is a 24-byte header
// (16 bytes of 0x66 as UUID, tag, data length) and then its data. No checksum is filled in.
Bytes Keybag(u32 type, const std::vector<std::pair<u16, Bytes>>& entries) {
  Bytes body;
  for (const auto& [tag, data] : entries) {
    Bytes e(24, 0);
    std::memset(e.data(), 0x66, 16);
    StoreLe16(e.data() + 16, tag);
    StoreLe16(e.data() + 18, static_cast<u16>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    // Entries are padded to a multiple of 16, but the length field keeps the unpadded size: a
    // two-byte hint makes 24 + 2 = 26 bytes, stored in 32.
    e.resize((e.size() + 15) & ~size_t{15});
    body.insert(body.end(), e.begin(), e.end());
  }
  Bytes b(0x30, 0);
  StoreLe32(b.data() + 24, type);
  StoreLe16(b.data() + 0x20, 2);
  StoreLe16(b.data() + 0x22, static_cast<u16>(entries.size()));
  // The byte count runs from offset 0x20, so it includes the 16 header bytes between there and the
  // first entry at 0x30.
  StoreLe32(b.data() + 0x24, static_cast<u32>(16 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace

TEST(ApfsKeyRecord, DecodesAValidRecordAndRefusesEachBadField) {
  KeyBlob blob;
  const Bytes good = Record(Uint(100000));
  ASSERT_EQ(DecodeKeyBlob(good, true, &blob), nullptr);
  EXPECT_EQ(blob.iterations, 100000u);
  EXPECT_EQ(blob.wrappedLength, 40u);
  EXPECT_EQ(blob.saltLength, 16u);
  EXPECT_EQ(blob.uuid[0], 0x11);
  // The HMAC covers the key element from its tag to its end.
  EXPECT_EQ(blob.body[0], 0xA3);
  // The blob points into the caller's record, so the record has to outlive it. The ends meet
  // because the key element is the last one in the sequence.
  EXPECT_EQ(blob.body + blob.bodyLength, good.data() + good.size());

  Bytes lengthPastEnd = good;
  // The sequence holds 145 bytes, which needs the long form 30 81 91, so its length is at index 2.
  // With shorter content the length would sit at index 1 and this would patch something else.
  lengthPastEnd[2] = 0xFF;  // the sequence's one-byte long-form length
  // The reason is a fragment searched for in the returned message. One row spells out the limit as
  // a number while another derives it from kMaxKdfIterations, so a new limit means changing the
  // text too.
  struct Case {
    const char* what;
    Bytes record;
    const char* reason;
  } cases[] = {
      {"iterations 0", Record(Uint(0)), "iteration count is 0"},
      {"iterations 2^32-1", Record(Uint(0xFFFFFFFFu)), "above the limit of 10000000"},
      {"iterations one above the limit", Record(Uint(kMaxKdfIterations + 1)), "above the limit"},
      {"iterations of 10 bytes", Record(Bytes(10, 1)), "no iteration count"},
      {"AES-128 flag with a 40-byte key", Record(Uint(1000), kKeyFlagAes128), "does not match its cipher"},
      {"AES-256 with a 24-byte key", Record(Uint(1000), 0, 24), "does not match its cipher"},
      {"empty salt", Record(Uint(1000), 0, 40, 0), "no salt"},
      {"a length past the record", lengthPastEnd, "not a DER sequence"},
      {"not a sequence", Bytes{0x31, 0x00}, "not a DER sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* why = DecodeKeyBlob(c.record, true, &blob);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
  }
  // A volume-key record needs neither iterations nor salt.
  EXPECT_EQ(DecodeKeyBlob(Record(Uint(0)), false, &blob), nullptr);
  // Every truncation is refused, never read past.
  for (size_t n = 0; n < good.size(); ++n) {
    // Each prefix, from the empty one up to one byte short, is copied to a vector of its own exact
    // length.
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_NE(DecodeKeyBlob(cut, true, &blob), nullptr) << n;
  }
}

TEST(ApfsKeybag, ParsesEntriesAndRefusesWhatRunsPastTheKeybag) {
  const Bytes record = Record(Uint(1000));
  const Bytes good = Keybag(kObjVolumeKeybag, {{kTagUnlockRecords, record}, {kTagPassphraseHint, {'h', 'i'}}});
  KeybagView bag;
  ASSERT_EQ(bag.Parse(good, kObjVolumeKeybag), nullptr);
  ASSERT_EQ(bag.Count(), 2u);
  // The reported length is that of the data without padding: 147 bytes here, though the padded
  // entry has room for 152.
  EXPECT_EQ(bag.Entry(0).length, record.size());
  const u8 uuid[16] = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  // Both entries carry the same UUID, so only the tag tells them apart.
  ASSERT_NE(bag.Find(uuid, kTagPassphraseHint), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bag.Find(uuid, kTagPassphraseHint)->data), 2), "hi");

  Bytes tooManyBytes = good;
  // The whole keybag's size is 0x20 too much for a count that starts at offset 0x20.
  StoreLe32(tooManyBytes.data() + 0x24, static_cast<u32>(good.size()));
  Bytes entryPastEnd = good;
  // Offset 18 in the first entry is its data length; 0xFFF0 bytes reach far beyond this 256-byte
  // keybag.
  StoreLe16(entryPastEnd.data() + 0x30 + 18, 0xFFF0);
  Bytes tooManyEntries = good;
  StoreLe16(tooManyEntries.data() + 0x22, static_cast<u16>(kMaxKeybagEntries + 1));
  Bytes moreEntriesThanBytes = good;
  // The body ends after two entries, so a third would start exactly at its end.
  StoreLe16(moreEntriesThanBytes.data() + 0x22, 3);
  Bytes version = good;
  StoreLe16(version.data() + 0x20, 1);
  struct Case {
    const char* what;
    Bytes bag;
    u32 type;
    const char* reason;
  } cases[] = {
      {"container type asked", good, kObjContainerKeybag, "wrong type"},
      {"byte count past the blocks", tooManyBytes, kObjVolumeKeybag, "runs past its blocks"},
      {"entry data past the keybag", entryPastEnd, kObjVolumeKeybag, "data run past the keybag"},
      {"more entries than any keybag", tooManyEntries, kObjVolumeKeybag, "more entries"},
      {"an entry the bytes do not hold", moreEntriesThanBytes, kObjVolumeKeybag, "runs past the keybag"},
      {"version 1", version, kObjVolumeKeybag, "unknown version"},
      {"header cut short", Bytes(good.begin(), good.begin() + 0x20), kObjVolumeKeybag, "shorter than its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* why = bag.Parse(c.bag, c.type);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    // The same view parsed a good keybag before the loop, so a refused parse must also drop the
    // entries of an earlier one.
    EXPECT_EQ(bag.Count(), 0u);
  }
}
