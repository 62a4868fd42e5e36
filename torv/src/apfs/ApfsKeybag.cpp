/*
 * Locates and validates the parts of a keybag without copying their data. DecodeKeyLocker reads
 * from the container superblock where the keybag lies, KeybagView::Parse indexes the entries of a
 * loaded keybag, and Find picks one by UUID and tag. DecodeRange and DecodeKeyBlob then interpret
 * payloads, either a block range or a DER key record. No key is unwrapped and no HMAC is computed
 * here. The results point into the caller's buffers, which must outlive them, and functions
 * returning text report success as null.
 */
#include "apfs/ApfsKeybag.h"

#include <cstring>

#include "unixfs/Endian.h"

namespace TORV::apfs {

const u8 kRecoveryKeyUuid[16] = {0xEB, 0xC6, 0xC0, 0x64, 0x00, 0x00, 0x11, 0xAA,
                                 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
const u8 kKeyBlobHmacCookie[6] = {0x01, 0x16, 0x20, 0x17, 0x15, 0x05};

namespace {

constexpr u32 kNxFlagsOffset = 0x4F0;
constexpr u32 kNxKeyLockerOffset = 0x510;
constexpr u32 kLockerOffset = 0x20;   // after the object header
constexpr u32 kEntriesOffset = 0x30;  // version, count, bytes, padding
constexpr u32 kEntryHeaderBytes = 24;

// One DER element: a one-byte tag, a definite length of at most four bytes.
struct Der {
  u8 tag = 0;
  const u8* content = nullptr;
  u32 length = 0;
  // For a nested element this is also the limit for reading its children.
  const u8* end = nullptr;  // just past the element
};

// Reads the element at the front of [p, end); false when its header or its
// content runs past end.
bool ReadDer(const u8* p, const u8* end, Der* out) {
  if (!p || p >= end || end - p < 2) return false;
  const u8 tag = p[0];
  // Multi-byte tags never occur in key blobs.
  if ((tag & 0x1F) == 0x1F) return false;
  u32 length = p[1];
  const u8* content = p + 2;
  // Long form: the low seven bits count the length bytes that follow, most significant first. 82
  // 01 00 means 256 bytes of content. A count of 0, the indefinite form, is refused.
  if (length & 0x80) {
    const u32 bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || static_cast<u64>(end - content) < bytes) return false;
    length = 0;
    for (u32 i = 0; i < bytes; ++i) length = (length << 8) | content[i];
    content += bytes;
  }
  // Compares with the bytes left instead of forming content + length first, since a length near 4
  // GiB could carry the pointer far past the buffer.
  if (static_cast<u64>(end - content) < length) return false;
  out->tag = tag;
  out->content = content;
  out->length = length;
  out->end = content + length;
  return true;
}

// The next element of a sequence, which must carry `tag`.
bool Expect(const u8** p, const u8* end, u8 tag, Der* out) {
  // The cursor moves only on a match, but out is overwritten even when the tag turns out wrong.
  if (!ReadDer(*p, end, out) || out->tag != tag) return false;
  *p = out->end;
  return true;
}

// An unsigned integer of at most 64 bits (one leading zero byte allowed).
bool Unsigned(const Der& e, u64* value) {
  const u8* p = e.content;
  u32 n = e.length;
  if (n == 0) return false;
  // DER puts a zero byte before a number whose top bit is set, so a full 64-bit value can take
  // nine bytes.
  if (n == 9 && p[0] == 0) ++p, --n;
  if (n > 8) return false;
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  *value = v;
  return true;
}

}  // namespace

bool DecodeKeyLocker(std::span<const u8> superBlock, KeyLocker* out) {
  // The locker range is the last field read, so this one test covers the flags at the lower offset
  // too.
  if (superBlock.size() < kNxKeyLockerOffset + 16) return false;
  out->flags = LoadLe64(superBlock.data() + kNxFlagsOffset);
  out->start = LoadLe64(superBlock.data() + kNxKeyLockerOffset);
  out->blocks = LoadLe64(superBlock.data() + kNxKeyLockerOffset + 8);
  return true;
}

const char* KeybagView::Parse(std::span<const u8> object, u32 type) {
  // The count stays 0 until every entry has passed, so Find returns nothing after a failed Parse.
  m_count = 0;
  if (object.size() < kEntriesOffset) return "the keybag is shorter than its header";
  const u8* b = object.data();
  if (LoadLe32(b + 24) != type) return "the keybag object has the wrong type";
  if (LoadLe16(b + kLockerOffset) != kKeybagVersion) return "the keybag has an unknown version";
  const u32 count = LoadLe16(b + kLockerOffset + 2);
  const u32 bytes = LoadLe32(b + kLockerOffset + 4);
  // The byte count covers the locker from its version field on.
  if (bytes < kEntriesOffset - kLockerOffset || bytes > object.size() - kLockerOffset)
    return "the keybag's byte count runs past its blocks";
  // Keeps the index into m_entries bounded before the loop writes to it.
  if (count > kMaxKeybagEntries) return "the keybag holds more entries than any keybag does";
  const u8* end = b + kLockerOffset + bytes;
  const u8* p = b + kEntriesOffset;
  for (u32 i = 0; i < count; ++i) {
    if (end - p < static_cast<long>(kEntryHeaderBytes)) return "a keybag entry runs past the keybag";
    const u16 length = LoadLe16(p + 18);
    // The check above guarantees a whole entry header, so this subtraction cannot go below zero.
    if (static_cast<u64>(end - p) - kEntryHeaderBytes < length) return "a keybag entry's data run past the keybag";
    m_entries[i] = {p, LoadLe16(p + 16), p + kEntryHeaderBytes, length};
    // Entries start on 16-byte boundaries.
    const u64 step = (static_cast<u64>(kEntryHeaderBytes) + length + 15) & ~15ULL;
    // A 40-byte payload makes 64 bytes with its header and needs no padding; a 16-byte one makes
    // 40 and steps 48. The last entry may lack its padding, so the step stops at the end. If the
    // count promises more entries, the next pass fails on the header check.
    p = step >= static_cast<u64>(end - p) ? end : p + step;
  }
  m_count = count;
  return nullptr;
}

// The uuid must point to 16 bytes. With duplicates the first entry wins, and the result points
// into this view, so another Parse changes what it refers to.
const KeybagEntry* KeybagView::Find(const u8* uuid, u16 tag) const {
  for (u32 i = 0; i < m_count; ++i)
    if (m_entries[i].tag == tag && std::memcmp(m_entries[i].uuid, uuid, 16) == 0) return &m_entries[i];
  return nullptr;
}

bool DecodeRange(const KeybagEntry& entry, u64* start, u64* blocks) {
  if (entry.length != 16) return false;
  *start = LoadLe64(entry.data);
  *blocks = LoadLe64(entry.data + 8);
  return true;
}

// The elements must come in exactly this order; anything after the last one needed is ignored. On
// failure out may be partly filled.
const char* DecodeKeyBlob(std::span<const u8> blob, bool withKdf, KeyBlob* out) {
  *out = KeyBlob{};
  const u8* end = blob.data() + blob.size();
  Der outer, e;
  if (!ReadDer(blob.data(), end, &outer) || outer.tag != 0x30) return "the key record is not a DER sequence";
  const u8* p = outer.content;
  // The version must be present and fit 64 bits, but its value is not compared with anything.
  u64 version = 0;
  if (!Expect(&p, outer.end, 0x80, &e) || !Unsigned(e, &version)) return "the key record has no version";
  if (!Expect(&p, outer.end, 0x81, &e) || e.length != 32) return "the key record has no 32-byte HMAC";
  out->hmac = e.content;
  if (!Expect(&p, outer.end, 0x82, &e) || e.length != 8) return "the key record has no 8-byte HMAC salt";
  out->hmacSalt = e.content;
  Der body;
  // Taken before Expect advances, so that out->body includes the element's tag and length bytes
  // and not just its content.
  const u8* bodyStart = p;
  if (!Expect(&p, outer.end, 0xA3, &body)) return "the key record has no key element";
  out->body = bodyStart;
  out->bodyLength = static_cast<u32>(body.end - bodyStart);
  const u8* q = body.content;
  if (!Expect(&q, body.end, 0x80, &e) || !Unsigned(e, &version)) return "the key element has no version";
  if (!Expect(&q, body.end, 0x81, &e) || e.length != 16) return "the key element has no 16-byte UUID";
  out->uuid = e.content;
  if (!Expect(&q, body.end, 0x82, &e) || e.length < 4 || e.length > 32) return "the key element has no flags";
  // Only the first four bytes count, and they are little-endian, unlike the integers that Unsigned
  // reads.
  out->flags = LoadLe32(e.content);
  if (!Expect(&q, body.end, 0x83, &e)) return "the key element has no wrapped key";
  // AES key wrap adds 8 bytes, so a 16-byte key takes 24 and a 32-byte key takes 40.
  const u32 wanted = (out->flags & kKeyFlagAes128) ? 24 : 40;
  if (e.length != wanted) return "the wrapped key's size does not match its cipher";
  out->wrapped = e.content;
  out->wrappedLength = e.length;
  // Without a derivation step the iteration count and salt keep the defaults set at the top.
  if (!withKdf) return nullptr;
  if (!Expect(&q, body.end, 0x84, &e) || !Unsigned(e, &out->iterations)) return "the key element has no iteration count";
  if (out->iterations == 0) return "the key element's iteration count is 0";
  // The text repeats the limit as a number, so it has to change together with kMaxKdfIterations.
  if (out->iterations > kMaxKdfIterations) return "the key element's iteration count is above the limit of 10000000";
  if (!Expect(&q, body.end, 0x85, &e) || e.length == 0 || e.length > 64) return "the key element has no salt";
  out->salt = e.content;
  out->saltLength = e.length;
  return nullptr;
}

}  // namespace TORV::apfs
