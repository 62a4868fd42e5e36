// Files, links, attributes and directories of the macOS image through the
// engine's objects, and the faults of damaged records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "Sha256.h"
#include "TreeListing.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "testhost/OpenedPath.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// Mounts disk images, reads files, links, attributes and directories through the engine's objects,
// and compares the results with an expected listing, digests or stored bytes. Damage tests find a
// record or name in the image by its bytes, patch the device there and open it again. Where the
// patch lies in a tree node, the node's checksum is recomputed, so that the engine meets the
// damaged field and not a bad checksum; one test leaves the checksum stale on purpose. Record
// values must be copied from a sound mount before it is released, since the search needs them
// afterwards.
struct ExpectedFile {
  u64 size;
  std::string sha;
};

// Regular files of the expected listing's apfs-fuse section: path -> size, sha256.
std::map<std::string, ExpectedFile> ExpectedFiles() {
  // The listing lies beside the image: the last four characters are dropped, so disk.img would
  // give disk.expected.txt.
  std::ifstream in(MacosImage().substr(0, MacosImage().size() - 4) + ".expected.txt");
  std::map<std::string, ExpectedFile> out;
  std::string line;
  bool section = false;
  while (std::getline(in, line)) {
    // Each heading switches the section on or off, so file lines under other headings are ignored.
    if (line.rfind("## ", 0) == 0) section = line.find("through apfs-fuse") != std::string::npos;
    if (!section || line.rfind("f ", 0) != 0) continue;
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, sha, path;
    // The extractions follow the column order of the listing; mode, links and mtime are read only
    // to reach the fields behind them.
    fields >> type >> mode >> links >> size >> mtime >> sha >> path;
    out[path] = {std::stoull(size), sha};
  }
  return out;
}

using Opened = testhost::OpenedPath;

// Asks for a full chunk each time and advances by what was delivered, leaving the file to clamp
// the last read: 116 bytes in chunks of 100 arrive as 100 and 16. A read that delivers nothing
// ends the loop, so a file that stops early gives a short result instead of an endless loop.
std::vector<u8> ReadAll(CFile* file, u64 size, u32 chunk, u64 start = 0) {
  std::vector<u8> out;
  std::vector<u8> buffer(chunk);
  for (u64 position = start; position < size;) {
    u32 done = 0;
    EXPECT_EQ(file->Read(&position, &done, buffer.data(), chunk), kOk) << position;
    if (done == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    position += done;
  }
  return out;
}

std::string Sha(const std::vector<u8>& bytes) {
  apfsls::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

std::vector<std::string> Names(CDir* dir, u32 flags = 0, u64 position = 0, std::vector<FileInfo>* infos = nullptr) {
  CEntryNumerator* e = nullptr;
  EXPECT_EQ(dir->StartFind(&e, flags), kOk);
  // Position 0 is where a fresh enumerator stands, so it is set only to resume further on.
  if (position) e->SetPosition(&position);
  std::vector<std::string> out;
  FileInfo info{};
  Status s;
  while ((s = dir->FindNext(e, &info)) == kOk) {
    // The length bounds the name; no terminator is relied on.
    out.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    if (infos) infos->push_back(info);
  }
  // The loop ends on any status but success. Only "not found" is a proper end, so a listing broken
  // off by an error fails here and does not pass as a short one.
  EXPECT_EQ(s, kErrNotFound);
  EXPECT_EQ(e->GetPosition(), ~0ULL);
  e->Release();
  return out;
}

// Offset in the image of the first occurrence of bytes (or ~0).
u64 Find(testhost::FileBlockDevice& d, const std::vector<u8>& bytes) {
  // Reads the whole image into memory with a 32-bit length, so it suits images below 4 GiB. The
  // first match wins: callers must search for bytes that identify the one place they mean to
  // patch.
  const auto image = d.ReadRange(0, static_cast<u32>(d.GetSize()));
  const auto it = std::search(image.begin(), image.end(), bytes.begin(), bytes.end());
  return it == image.end() ? ~0ULL : static_cast<u64>(it - image.begin());
}

// The value bytes of a record of the served volume (inode or first attribute).
std::vector<u8> RecordValue(Mount& m, u64 oid, u8 type) {
  CApfsBTree* tree = m.Container()->ServedVolume()->FsTree();
  ApfsRecord r;
  // The key holds only the id and type, without a name or offset, so of several records of that
  // type the first one is returned.
  EXPECT_EQ(tree->Start(KeyHeader(oid, type), kCursorMatchKey), kOk);
  EXPECT_EQ(tree->Next(&r), kOk);
  // Copied out, because callers go on using the bytes after the mount has been released.
  return std::vector<u8>(r.value, r.value + r.valueLength);
}

u64 IdOf(Mount& m, const std::string& path) {
  Opened o(m.fs, path);
  EXPECT_EQ(o.status, kOk) << path;
  return o.info.id;
}

// In byte order, not in the order the volume lists them: tests sort a listing before comparing it
// with this.
const std::vector<std::string> kRootNames = {".fseventsd", "a_directory", "a_link", "passwords.txt"};

}  // namespace

TEST(ApfsFileData, EveryFileReadsRightInAnyChunkAndOffset) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Taken again at the end of the test, to show that mounting and reading leave the image file
  // unchanged.
  const std::string before = Sha256(MacosImage());
  const auto files = ExpectedFiles();
  ASSERT_EQ(files.size(), 7u);
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  for (const auto& [path, want] : files) {
    Opened o(m.fs, path);
    ASSERT_EQ(o.status, kOk) << path;
    EXPECT_EQ(o.info.size, want.size) << path;
    // Single bytes, odd sizes, one byte either side of a 4,096-byte block, and sizes of more than
    // 64 KiB.
    for (u32 chunk : {1u, 7u, 100u, 4095u, 4096u, 4097u, 65537u, 1u << 20})
      EXPECT_EQ(Sha(ReadAll(o.File(), want.size, chunk)), want.sha) << path << " in chunks of " << chunk;
    const auto whole = ReadAll(o.File(), want.size, 1u << 20);
    for (u64 start : {1ull, 3ull, 63ull, 100ull}) {
      // A start at or past the end has no tail to compare.
      if (start >= want.size) continue;
      const auto tail = ReadAll(o.File(), want.size, 13, start);
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + static_cast<long>(start))) << path;
      // Needed beside the comparison above, which covers only as many bytes as the tail has and
      // would pass for an empty one.
      EXPECT_EQ(tail.size(), want.size - start);
    }
    // Reads at the end: clamped, and nothing past it.
    if (want.size >= 10) {
      u8 buffer[100];
      u32 done = 0;
      // Ten bytes before the end, a request for 100 gets 10.
      u64 position = want.size - 10;
      EXPECT_EQ(o.File()->Read(&position, &done, buffer, 100), kOk);
      EXPECT_EQ(done, 10u);
      // A position past the end is not an error: the read succeeds with 0 bytes.
      position = want.size + 1;
      EXPECT_EQ(o.File()->Read(&position, &done, buffer, 100), kOk);
      EXPECT_EQ(done, 0u);
    }
  }
  // Mapping: a plain file's data sit in the container; the link has no extents.
  Opened file(m.fs, "passwords.txt");
  MapInfo map{};
  const u64 zero = 0, bytes = 116;
  ASSERT_EQ(file.File()->GetMap(&zero, &bytes, 0, &map), kOk);
  EXPECT_LT(map.deviceOffset, 1014ull * 4096);
  EXPECT_EQ(map.deviceOffset % 4096, 0u);
  EXPECT_EQ(map.length, 116u);
  // Reads the device directly at the mapped offset. The digest below then proves that the map
  // leads to this file's data and not merely to some aligned place in the container.
  const auto raw = m.device.ReadRange(map.deviceOffset, 116);
  EXPECT_EQ(Sha(raw), files.at("passwords.txt").sha);
  EXPECT_EQ(Sha256(MacosImage()), before);
}

TEST(ApfsFileData, SymbolicLinkTextHasNoStoredZero) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  Opened link(m.fs, "a_link");
  ASSERT_EQ(link.status, kOk);
  const std::string target = "a_directory/another_file";
  EXPECT_EQ(link.info.mode & kModeTypeMask, kModeSymlink);
  EXPECT_EQ(link.info.attributes & kAttrSymlink, kAttrSymlink);
  // 24 characters, without the zero that the stored attribute ends with.
  EXPECT_EQ(link.info.size, target.size());
  char text[64] = {};
  u32 length = 0;
  ASSERT_EQ(link.File()->ReadLink(text, sizeof text, &length), kOk);
  EXPECT_EQ(std::string(text, length), target);
  // The attribute itself keeps its zero.
  ASSERT_EQ(link.object->GetXattr(kXattrSymlink, sizeof kXattrSymlink - 1, nullptr, 0, &length), kOk);
  // The 24 characters of the path and the zero: 25 bytes.
  EXPECT_EQ(length, target.size() + 1);
  u64 device = 0;
  u32 run = 0;
  CUnixInode* inode = nullptr;
  ASSERT_EQ(m.Container()->GetInode(link.info.id, &inode, false), kOk);
  // A link's text lives in an attribute, so there are no data blocks to load and the request is
  // refused.
  EXPECT_EQ(inode->LoadBlocks(0, 1, &device, &run, false), kErrNotSupported);
  inode->Release();
  // The link is followed by name.
  u64 id = 0;
  ASSERT_EQ(m.fs->GetRoot()->LookupId(kEncodingUtf8, "a_link", 6, &id, true), kOk);
  EXPECT_EQ(id, IdOf(m, "a_directory/another_file"));
}

TEST(ApfsFileData, ExtendedAttributes) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  Opened file(m.fs, "a_directory/a_file");
  ASSERT_EQ(file.status, kOk);
  EXPECT_EQ(file.info.attributes & kAttrHasXattrs, kAttrHasXattrs);
  CFSObject* o = file.object;
  u32 total = 0;
  // A null buffer of size 0 asks only for the room needed. Each name counts with its terminating
  // zero: 7 + 1 = 8.
  ASSERT_EQ(o->EnumXattr(nullptr, 0, &total), kOk);
  EXPECT_EQ(total, 8u);
  char names[16] = {};
  ASSERT_EQ(o->EnumXattr(names, sizeof names, &total), kOk);
  EXPECT_EQ(std::string(names, 8), std::string("myxattr\0", 8));
  // One byte less than the 8 needed is refused with its own status, not answered with a cut name.
  EXPECT_EQ(o->EnumXattr(names, 7, &total), kErrMoreData);
  u32 length = 0;
  ASSERT_EQ(o->GetXattr("myxattr", 7, nullptr, 0, &length), kOk);
  EXPECT_EQ(length, 21u);
  char value[32] = {};
  // The value has 21 bytes, so 20 are one too few.
  EXPECT_EQ(o->GetXattr("myxattr", 7, value, 20, &length), kErrMoreData);
  ASSERT_EQ(o->GetXattr("myxattr", 7, value, sizeof value, &length), kOk);
  EXPECT_EQ(length, 21u);
  // Names must match in case and in full length: neither another spelling nor a prefix finds the
  // attribute.
  EXPECT_EQ(o->GetXattr("MyXattr", 7, value, sizeof value, &length), kErrNotFound);
  EXPECT_EQ(o->GetXattr("myxatt", 6, value, sizeof value, &length), kErrNotFound);
  EXPECT_EQ(o->GetXattr(nullptr, 7, value, sizeof value, &length), kErrInvalidArgument);
  EXPECT_EQ(o->SetXattr("x", 1, "y", 1, 0), kErrReadOnly);
  // Without attributes there is no attribute bit.
  Opened plain(m.fs, "passwords.txt");
  EXPECT_EQ(plain.info.attributes & kAttrHasXattrs, 0u);
  ASSERT_EQ(plain.object->EnumXattr(nullptr, 0, &total), kOk);
  EXPECT_EQ(total, 0u);
  // The resource fork is an ordinary attribute of an ordinary file.
  Opened fork(m.fs, "a_directory/a_resourcefork");
  ASSERT_EQ(fork.object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, nullptr, 0, &length), kOk);
  EXPECT_EQ(length, 17u);
  // Having a resource fork does not by itself make a file count as compressed.
  EXPECT_EQ(fork.info.attributes & kAttrCompressed, 0u);
}

TEST(ApfsDirectory, ListsAndLooksUpNames) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  CDir* root = m.fs->GetRoot();
  std::vector<FileInfo> infos;
  auto names = Names(root, 0, 0, &infos);
  // Hash order, no "." or "..".
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, kRootNames);
  // This bit tells a full listing, which consults each entry's inode, from the names-only listing
  // below.
  for (const FileInfo& info : infos) EXPECT_EQ(info.attributes & kAttrInodeRecord, kAttrInodeRecord);
  // Resuming at position 3 on a fresh enumerator gives the fourth entry.
  EXPECT_EQ(Names(root, 0, 3), std::vector<std::string>{names[3]});
  // Names only: attributes come from the directory records alone.
  std::vector<FileInfo> bare;
  EXPECT_EQ(Names(root, kEnumNamesOnly, 0, &bare), names);
  for (size_t i = 0; i < bare.size(); ++i) {
    EXPECT_EQ(bare[i].attributes & kAttrInodeRecord, 0u);
    // Id and kind are held in the directory record too, so they must agree although no inode was
    // consulted.
    EXPECT_EQ(bare[i].id, infos[i].id);
    EXPECT_EQ(bare[i].attributes & (kAttrDirectory | kAttrSymlink), infos[i].attributes & (kAttrDirectory | kAttrSymlink));
  }
  // Lookups find exact bytes only; a name that differs in case hashes alike but is not found.
  FileInfo info{};
  ASSERT_EQ(root->Lookup(kEncodingUtf8, "passwords.txt", 13, &info), kOk);
  EXPECT_EQ(info.size, 116u);
  EXPECT_EQ(root->Lookup(kEncodingUtf8, "PASSWORDS.TXT", 13, &info), kErrNotFound);
  EXPECT_EQ(root->Lookup(kEncodingUtf8, "passwords.tx", 12, &info), kErrNotFound);
  // An overlong encoding of zero, which is not valid UTF-8. It is reported as a name that does not
  // exist.
  EXPECT_EQ(root->Lookup(kEncodingUtf8, "\xC0\x80", 2, &info), kErrNotFound);
  Opened dir(m.fs, "a_directory", true);
  ASSERT_EQ(dir.status, kOk);
  bool empty = true;
  // The starting values differ from the expected ones, so the call must really write all three
  // results.
  u32 subdirs = 0, files = 7;
  ASSERT_EQ(dir.Dir()->GetDirInfo(&empty, &subdirs, &files), kOk);
  EXPECT_FALSE(empty);
  // The directory holds three files and no directories: every entry is counted here, and the file
  // count is set to 0.
  EXPECT_EQ(subdirs, 3u);
  EXPECT_EQ(files, 0u);
  EXPECT_EQ(Names(dir.Dir()).size(), 3u);
}

TEST(ApfsDirectory, ListingIsNotMovedByLookupsAndInodeLoads) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  CDir* root = m.fs->GetRoot();
  CEntryNumerator* e = nullptr;
  ASSERT_EQ(root->StartFind(&e, 0), kOk);
  std::vector<std::string> names;
  FileInfo info{}, other{};
  // The root has four entries. The bound of ten ends the loop should the steps in between keep
  // sending the enumerator back to the start; the comparison at the end then fails on the repeats.
  while (root->FindNext(e, &info) == kOk && names.size() < 10) {
    names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    // Between steps: a lookup, a missing inode and a present one.
    EXPECT_EQ(root->Lookup(kEncodingUtf8, "a_directory", 11, &other), kOk);
    CUnixInode* inode = nullptr;
    EXPECT_NE(m.Container()->GetInode(0x12345, &inode, false), kOk);
    // Inode 2 is the root directory of an APFS volume, so it is present.
    ASSERT_EQ(m.Container()->GetInode(2, &inode, false), kOk);
    inode->Release();
  }
  e->Release();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kRootNames);
}

// Damaged records: each is reported as a failure, never as short or stale data.
TEST(ApfsFileData, ExtentsThatCannotDeliverTheSizeFail) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  const u64 id = IdOf(m, "passwords.txt");
  const auto inode = RecordValue(m, id, kRecInode);
  // Let go before the patch, so that the next Open builds its state from the changed bytes. The
  // pointer is cleared because this reference has been given up.
  m.fs->Release();
  m.fs = nullptr;
  // Only the fixed part of the inode value is searched for; the extended fields begin at 0x5C.
  const u64 at = Find(m.device, std::vector<u8>(inode.begin(), inode.begin() + 0x5C));
  ASSERT_NE(at, ~0ULL);
  m.device.PatchLe64(at + 0x08, 0x7777);  // extents owned by an id that has none
  // The offset divided by the block size gives the node's block number. Without a matching
  // checksum the node itself would be refused, and the changed id would never be reached.
  FixChecksum(m.device, at / kBlock);
  ASSERT_EQ(m.Open(), kOk);
  Opened file(m.fs, "passwords.txt");
  // The inode is still well formed, so the file opens. Only the read finds that no extents cover
  // the size.
  ASSERT_EQ(file.status, kOk);
  u8 buffer[200];
  // Not zero, so the check below proves that a failed read clears the count.
  u32 done = 99;
  const u64 zero = 0;
  EXPECT_EQ(file.File()->Read(&zero, &done, buffer, sizeof buffer), kErrCorrupt);
  EXPECT_EQ(done, 0u);
}

TEST(ApfsFileData, CompressedInlineData) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // a_resourcefork's only attribute, a 17-byte stream in a block of its own,
  // becomes "com.apple.decmpfs" with the stream's bytes rewritten, and its
  // inode is marked compressed.
  std::vector<u8> sample(3000);
  // Repeats an 11-byte text and raises every letter by one each 700 bytes: byte 700 is the text's
  // index 7, an 's', stored as 't'. It packs well, yet a misplaced piece would show.
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<u8>("compressed "[i % 11] + i / 700);
  uLongf packedSize = compressBound(3000);
  std::vector<u8> packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, sample.data(), 3000, 9), Z_OK);
  packed.resize(packedSize);
  // A marker with the low nibble 0xF means that the bytes behind it are stored as they are, not
  // packed.
  std::vector<u8> stored = {0xFF};
  stored.insert(stored.end(), sample.begin(), sample.begin() + 100);
  std::vector<u8> nibble = stored;
  nibble[0] = 0x0F;
  std::vector<u8> corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  // The last byte belongs to the Adler-32 trailer, so the checksum is damaged along with the
  // packed data.
  corrupt[corrupt.size() - 1] ^= 0x55;
  struct Case {
    const char* what;
    u32 type;
    u64 size;
    std::vector<u8> data;
    Status read;
    // When set, the stream length written in place of the true one; 10 ends inside the 16-byte
    // header.
    u64 attributeBytes = 0;  // 0: header and data
  } cases[] = {
      {"zlib", 3, 3000, packed, kOk},
      {"stored", 3, 100, stored, kOk},
      {"stored with marker 0x0F", 3, 100, nibble, kOk},
      {"empty", 3, 0, stored, kOk},
      {"inflates short of the size", 3, 3001, packed, kErrCorrupt},
      {"stored bytes short of the size", 3, 101, stored, kErrCorrupt},
      {"inflates beyond the size", 3, 2999, packed, kErrBufferTooSmall},
      {"corrupt zlib", 3, 3000, corrupt, kErrDecompress},
      {"resource fork missing", 4, 3000, packed, kErrKeyNotFound},
      {"LZVN", 7, 3000, packed, kErrNotSupported},
      {"LZVN in the fork", 8, 3000, packed, kErrNotSupported},
      {"LZFSE", 11, 3000, packed, kErrNotSupported},
      {"header cut short", 3, 3000, packed, kErrCorrupt, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    ASSERT_EQ(m.Open(), kOk);
    const u64 id = IdOf(m, "a_directory/a_resourcefork");
    const auto inode = RecordValue(m, id, kRecInode);
    const auto xattr = RecordValue(m, id, kRecXattr);
    // 4 bytes of flags and length, then a 48-byte stream descriptor with its id at 4, its size at
    // 12 and its allocated size at 20.
    ASSERT_EQ(xattr.size(), 52u);
    ASSERT_EQ(LoadLe16(xattr.data()), kXattrDataStream);
    std::vector<u8> fork(17);
    {
      Opened file(m.fs, "a_directory/a_resourcefork");
      u32 length = 0;
      ASSERT_EQ(file.object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, fork.data(), 17, &length), kOk);
    }
    m.fs->Release();
    m.fs = nullptr;
    const u64 inodeAt = Find(m.device, std::vector<u8>(inode.begin(), inode.begin() + 0x5C));
    const u64 valueAt = Find(m.device, xattr);
    const std::string forkName = "com.apple.ResourceFork";
    const u64 nameAt = Find(m.device, std::vector<u8>(forkName.begin(), forkName.end()));
    const u64 dataAt = Find(m.device, fork);
    ASSERT_NE(inodeAt, ~0ULL);
    ASSERT_NE(valueAt, ~0ULL);
    ASSERT_NE(nameAt, ~0ULL);
    // Also catches a failed search, since ~0 is not a multiple of the block size. The data must
    // start its own block, so that overwriting it touches nothing else.
    ASSERT_EQ(dataAt % kBlock, 0u);
    m.device.PatchLe32(inodeAt + 0x44, kBsdCompressed);
    // The length sits in the two bytes before the name and counts the zero: 17 + 1 = 18. The old
    // name was longer; its leftover bytes lie beyond the new length.
    m.device.PatchLe16(nameAt - 2, 18);
    const std::string decmpfs = "com.apple.decmpfs";
    std::vector<u8> name(decmpfs.begin(), decmpfs.end());
    name.push_back(0);
    m.device.Patch(nameAt, name);
    // The header is 16 bytes, little-endian: the magic, a 32-bit type and the 64-bit size of the
    // unpacked file. A size of 3,000 is written as B8 0B and six zeros.
    std::vector<u8> attribute = {'f', 'p', 'm', 'c'};
    for (int i = 0; i < 4; ++i) attribute.push_back(static_cast<u8>(c.type >> (8 * i)));
    for (int i = 0; i < 8; ++i) attribute.push_back(static_cast<u8>(c.size >> (8 * i)));
    attribute.insert(attribute.end(), c.data.begin(), c.data.end());
    // The stream keeps the single block allocated to it, so header and data together must fit
    // there.
    ASSERT_LE(attribute.size(), kBlock);
    m.device.Patch(dataAt, attribute);
    // Replaces the old stream size of 17; otherwise only the start of the new attribute would be
    // read.
    m.device.PatchLe64(valueAt + 12, c.attributeBytes ? c.attributeBytes : attribute.size());
    // The three records may share a node or lie in different ones. Doing a node twice does no
    // harm. The data block is not a tree node and needs no such step.
    for (u64 node : {inodeAt, nameAt, valueAt}) FixChecksum(m.device, node / kBlock);
    ASSERT_EQ(m.Open(), kOk);
    Opened file(m.fs, "a_directory/a_resourcefork");
    // With the header cut short the size cannot be known, so the file already fails to open and
    // not only when it is read.
    if (c.attributeBytes) {
      EXPECT_EQ(file.status, c.read);
      // The listing passes over the entry that cannot be loaded and lists the rest.
      Opened dir(m.fs, "a_directory", true);
      EXPECT_EQ(Names(dir.Dir()), (std::vector<std::string>{"another_file", "a_file"}));  // hash order
      EXPECT_TRUE(m.host.log.Contains("entry skipped"));
      continue;
    }
    ASSERT_EQ(file.status, kOk);
    EXPECT_EQ(file.info.attributes & kAttrCompressed, kAttrCompressed);
    // The size comes from the compression header, not from the length of the attribute.
    EXPECT_EQ(file.info.size, c.size);
    if (c.read == kOk) {
      const std::vector<u8> want(sample.begin(), sample.begin() + static_cast<long>(c.size));
      // Small chunks make reads begin in the middle of the unpacked data. For the size 0 case
      // nothing may come back, although 100 bytes are stored.
      for (u32 chunk : {1u, 7u, 4096u}) EXPECT_EQ(ReadAll(file.File(), c.size, chunk), want) << chunk;
    } else {
      u8 buffer[16];
      u32 done = 0;
      const u64 zero = 0;
      // The size in the header decides the status: the same 3,000 unpacked bytes are corrupt
      // against 3,001, being one short, and too large for the buffer against 2,999.
      EXPECT_EQ(file.File()->Read(&zero, &done, buffer, sizeof buffer), c.read);
      EXPECT_EQ(done, 0u);
    }
    // An empty file has no byte to ask a mapping for.
    if (c.size) {
      MapInfo map{};
      const u64 zero = 0, bytes = 1;
      ASSERT_EQ(file.File()->GetMap(&zero, &bytes, 0, &map), kOk);
      // A marker and not a place on the device: the bytes stored there are not the bytes of the
      // file.
      EXPECT_EQ(map.deviceOffset, kMapCompressed);
    }
  }
}

TEST(ApfsFileData, DamagedAttributeAndInodeRecords) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  const u64 fileId = IdOf(m, "a_directory/a_file");
  const auto xattr = RecordValue(m, fileId, kRecXattr);
  const u64 plainId = IdOf(m, "passwords.txt");
  const auto inode = RecordValue(m, plainId, kRecInode);
  const auto fork = RecordValue(m, IdOf(m, "a_directory/a_resourcefork"), kRecXattr);
  ASSERT_EQ(LoadLe16(fork.data()), kXattrDataStream);
  // These two values are the baseline for the stream cases below: a size of 4,097 is one more than
  // the 4,096 allocated.
  ASSERT_EQ(LoadLe64(fork.data() + 12), 17u);    // size
  ASSERT_EQ(LoadLe64(fork.data() + 20), 4096u);  // allocated
  m.fs->Release();
  m.fs = nullptr;
  const u64 forkAt = Find(m.device, fork);
  ASSERT_NE(forkAt, ~0ULL);
  const u64 valueAt = Find(m.device, xattr);
  const std::string myxattr = "myxattr";
  const u64 nameAt = Find(m.device, std::vector<u8>(myxattr.begin(), myxattr.end()));
  const u64 inodeAt = Find(m.device, std::vector<u8>(inode.begin(), inode.begin() + 0x5C));
  ASSERT_NE(valueAt, ~0ULL);
  ASSERT_NE(nameAt, ~0ULL);
  ASSERT_NE(inodeAt, ~0ULL);
  // Lengths that do not fit their record: the inode does not load, the listing goes on.
  // A stream length is refused before any caller sizes a buffer by it.
  struct Patch {
    const char* what;
    u64 offset;
    u64 value;
    // Width of the field in bytes, 2 or 8; it selects the patch call.
    u32 width;
    const char* path;
  } patches[] = {
      {"attribute name length 0", nameAt - 2, 0, 2, "a_directory/a_file"},
      {"attribute name longer than its key", nameAt - 2, 0x3FF, 2, "a_directory/a_file"},
      {"attribute data longer than its value", valueAt + 2, 0x400, 2, "a_directory/a_file"},
      // The stream bit makes the 21 inline bytes a stream descriptor, too short for one.
      {"stream descriptor shorter than its fields", valueAt, 5, 2, "a_directory/a_file"},
      {"stream of 0xFFFFFFFF bytes", forkAt + 12, 0xFFFFFFFF, 8, "a_directory/a_resourcefork"},
      {"stream one byte longer than its allocation", forkAt + 12, 4097, 8, "a_directory/a_resourcefork"},
      {"stream allocated more than the container", forkAt + 20, 1ULL << 40, 8, "a_directory/a_resourcefork"},
      {"extended field longer than the inode", inodeAt + 0x60 + 2, 0xFFF0, 2, "passwords.txt"},
      {"more extended fields than the inode holds", inodeAt + 0x5C, 0x400, 2, "passwords.txt"},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    // A new mount for each case, so that the damage of one does not carry over into the next.
    Mount d(MacosImage());
    if (p.width == 8)
      d.device.PatchLe64(p.offset, p.value);
    else
      d.device.PatchLe16(p.offset, static_cast<u16>(p.value));
    FixChecksum(d.device, p.offset / kBlock);
    ASSERT_EQ(d.Open(), kOk);
    Opened file(d.fs, p.path);
    EXPECT_EQ(file.status, kErrCorrupt);
    const std::string path = p.path;
    const size_t slash = path.rfind('/');
    Opened dir(d.fs, slash == std::string::npos ? "" : path.substr(0, slash), true);
    CDir* holder = slash == std::string::npos ? d.fs->GetRoot() : dir.Dir();
    const auto names = Names(holder);
    // For a path without a slash, npos + 1 wraps to 0, so the whole path is taken as the name.
    EXPECT_EQ(std::count(names.begin(), names.end(), path.substr(slash + 1)), 0);
    // The root has four entries and a_directory three. Exactly the damaged one is missing from
    // each.
    EXPECT_EQ(names.size(), slash == std::string::npos ? 3u : 2u);
  }
  // A stream that fills its allocation exactly is whole: 4,096 bytes, the 17 written and zeros.
  Mount full(MacosImage());
  // The upper limit of what is accepted; the case of 4,097 above is refused.
  full.device.PatchLe64(forkAt + 12, 4096);
  FixChecksum(full.device, forkAt / kBlock);
  ASSERT_EQ(full.Open(), kOk);
  Opened file(full.fs, "a_directory/a_resourcefork");
  ASSERT_EQ(file.status, kOk);
  u32 length = 0;
  ASSERT_EQ(file.object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, nullptr, 0, &length), kOk);
  EXPECT_EQ(length, 4096u);
  std::vector<u8> value(4096);
  ASSERT_EQ(file.object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, value.data(), 4096, &length), kOk);
  EXPECT_EQ(length, 4096u);
}

TEST(ApfsDirectory, DamagedDirectoryRecordIsPassedOver) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Never opened: only its device is used, to find the record.
  Mount m(MacosImage());
  const std::string name = "passwords.txt";
  std::vector<u8> key(name.begin(), name.end());
  key.push_back(0);
  const u64 at = Find(m.device, key);
  ASSERT_NE(at, ~0ULL);
  // The 32-bit word before the name holds its length in the low 10 bits and the name's hash above
  // them. 13 characters and the zero make 14.
  const u32 field = ReadLe32(m.device, at - 4);
  ASSERT_EQ(field & 0x3FF, 14u);
  for (u32 length : {0u, 0x3FFu}) {
    Mount d(MacosImage());
    // Only the length bits change and the hash is kept. Length 0 leaves no room even for the
    // terminator, and 0x3FF is more than the key holds.
    d.device.PatchLe32(at - 4, (field & ~0x3FFu) | length);
    FixChecksum(d.device, (at - 4) / kBlock);
    ASSERT_EQ(d.Open(), kOk);
    const auto names = Names(d.fs->GetRoot());
    EXPECT_EQ(names.size(), 3u) << length;
    FileInfo info{};
    EXPECT_NE(d.fs->GetRoot()->Lookup(kEncodingUtf8, name.data(), 13, &info), kOk);
  }
}

TEST(ApfsFileData, ListingMatchesInEveryReadSize) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  // Read with the default chunk size; the listings below must repeat it line for line, digests
  // included.
  const auto reference = apfsls::ListTree(m.fs);
  ASSERT_EQ(reference.size(), 11u);
  for (u32 chunk : {1u, 4096u, 65536u}) {
    apfsls::ListOptions options;
    options.readChunk = chunk;
    EXPECT_EQ(apfsls::ListTree(m.fs, options), reference) << chunk;
  }
}

// Images written by another implementation: extents out of order, holes,
// compressed data inline and in resource forks, stream attributes. Their
// listings (whole-file reads) are compared with the expected trees by the
// apfs-ls tests; here every file reads alike in odd sizes crossing every
// block and extent end.
TEST(ApfsFileData, FixtureImagesReadAlikeInOddSizes) {
  for (const char* name : {"basic", "xattrs", "compressed", "compressed-rsrc"}) {
    SCOPED_TRACE(name);
    Mount m(FixtureImage(name));
    ASSERT_EQ(m.Open(), kOk);
    const auto reference = apfsls::ListTree(m.fs);
    // Keeps an empty or nearly empty listing from counting as a match.
    ASSERT_GT(reference.size(), 4u);
    for (u32 chunk : {4097u, 65537u}) {
      apfsls::ListOptions options;
      options.readChunk = chunk;
      EXPECT_EQ(apfsls::ListTree(m.fs, options), reference) << chunk;
    }
  }
}

// Lookups match stored bytes: on a normalisation-insensitive volume the other
// normal form hashes alike and is not found; on a normalisation-sensitive one
// (plain names in the keys) both forms are separate entries; on a case-sensitive
// one names differing in case are separate entries.
TEST(ApfsDirectory, NamesInBothNormalFormsAndCases) {
  // The same visible name in two encodings: one code point for the accented letter, or a plain
  // letter followed by a combining accent.
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  // Three syllables in 9 bytes; the decomposed form below spells them with eight code points in 24
  // bytes.
  const std::string hangulNfc = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4";
  const std::string hangulNfd =
      "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xA8\xE1\x84\x8B\xE1\x85\xA5";
  // The id of dir/name, 0 when it is not found; an empty dir is the root.
  auto lookup = [](Mount& m, const std::string& dir, const std::string& name) {
    FileInfo info{};
    const auto size = static_cast<u32>(name.size());
    if (dir.empty()) return m.fs->GetRoot()->Lookup(kEncodingUtf8, name.data(), size, &info) == kOk ? info.id : 0;
    Opened d(m.fs, dir, true);
    EXPECT_EQ(d.status, kOk) << dir;
    // A failed open gives 0 as well. The typed zero keeps the return type the same in every branch
    // of the lambda.
    if (d.status != kOk || d.Dir()->Lookup(kEncodingUtf8, name.data(), size, &info) != kOk) return u64{0};
    return info.id;
  };
  {
    Mount m(FixtureImage("basic"));
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_TRUE(m.Container()->ServedVolume()->FsTree()->HashedNames());
    for (const auto& [stored, other] : {std::pair{nfc, nfd}, std::pair{hangulNfc, hangulNfd}}) {
      const u64 inNames = lookup(m, "names", stored), inNfd = lookup(m, "names-nfd", other);
      EXPECT_NE(inNames, 0u) << stored;
      EXPECT_NE(inNfd, 0u) << other;
      EXPECT_NE(inNames, inNfd);
      EXPECT_EQ(lookup(m, "names", other), 0u) << other;
      EXPECT_EQ(lookup(m, "names-nfd", stored), 0u) << stored;
    }
    EXPECT_NE(lookup(m, "", "hello.txt"), 0u);
    EXPECT_EQ(lookup(m, "", "HELLO.TXT"), 0u);
  }
  {
    Mount m(FixtureImage("norm"));
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_FALSE(m.Container()->ServedVolume()->FsTree()->HashedNames());
    // A set of ids proves two things at once: its size shows that no two names led to the same
    // entry, and the absence of 0 shows that none was missed.
    std::set<u64> ids;
    for (const std::string& name : {nfc, nfd, hangulNfc, hangulNfd, std::string("\xC3\x85"), std::string("A\xCC\x8A")})
      ids.insert(lookup(m, "mixed", name));
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids.count(0), 0u);
  }
  {
    Mount m(FixtureImage("case"));
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_FALSE(m.Container()->ServedVolume()->IsCaseInsensitive());
    std::set<u64> ids;
    // The last two are the capital and the small omega, so case is tried outside ASCII too.
    for (const char* name : {"README", "Readme", "readme", "\xCE\xA9", "\xCF\x89"}) ids.insert(lookup(m, "case", name));
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.count(0), 0u);
    // A spelling that no entry has: it must not be matched to one of its neighbours.
    EXPECT_EQ(lookup(m, "case", "REAdme"), 0u);
  }
}

// Every entry a listing gives opens again by its name alone: the lookup hashes
// the name itself (normal forms, case folding to several code points) and must
// land on the stored record. Returns the entries checked below dir.
size_t LookUpEveryListedName(CDir* dir, const std::string& path, u32 depth) {
  std::vector<FileInfo> infos;
  const auto names = Names(dir, 0, 0, &infos);
  size_t checked = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    FileInfo info{};
    EXPECT_EQ(dir->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &info), kOk) << path + name;
    // Success alone is not enough, since the lookup could land on another entry with the same
    // hash.
    EXPECT_EQ(info.id, infos[i].id) << path + name;
    ++checked;
    // The entry itself is already counted; only directories are descended into, and only while
    // depth remains.
    if (!(infos[i].attributes & kAttrDirectory) || depth == 0) continue;
    CFSObject* sub = nullptr;
    if (dir->OpenDir(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &sub, nullptr) != kOk) {
      ADD_FAILURE() << "cannot open " << path + name;
      continue;
    }
    checked += LookUpEveryListedName(static_cast<CDir*>(sub), path + name + "/", depth - 1);
    sub->Flush(true);
  }
  return checked;
}

TEST(ApfsDirectory, EveryListedNameOpensByName) {
  struct Image {
    std::string path;
    // A lower bound for the entries checked. Without it an image that listed nothing would pass.
    size_t minimum;
  } images[] = {{MacosImage(), 10},
                {FixtureImage("basic"), 3000},
                {FixtureImage("case"), 3000},
                {FixtureImage("norm"), 3000},
                {FixtureImage("xattrs"), 5},
                {FixtureImage("compressed"), 5},
                {FixtureImage("compressed-rsrc"), 3},
                {FixtureImage("casefold"), 68}};
  for (const Image& image : images) {
    SCOPED_TRACE(image.path);
    // The macOS image lives in the shared fixtures, which a fresh clone lacks.
    if (image.path == MacosImage() && !std::filesystem::exists(image.path)) {
      // Only this image is passed over, and the others still run. Where the shared fixtures are
      // required, their absence is a failure.
      if (testhost::SharedFixturesRequired()) ADD_FAILURE() << "shared fixture " << image.path << " is missing";
      continue;
    }
    Mount m(image.path);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_GE(LookUpEveryListedName(m.fs->GetRoot(), "", 32), image.minimum);
  }
}

// A resource fork whose block table cannot deliver the file's size: the read
// fails, never a short success. z4-multi: 200,000 bytes in four blocks.
TEST(ApfsFileData, ResourceForkShortOfTheSizeFails) {
  u64 forkData = 0;
  {
    Mount m(FixtureImage("compressed-rsrc"));
    ASSERT_EQ(m.Open(), kOk);
    const u64 id = IdOf(m, "z4-multi");
    const auto fork = RecordValue(m, id, kRecXattr);  // com.apple.ResourceFork sorts first
    ASSERT_EQ(LoadLe16(fork.data()), kXattrDataStream);
    // The stream's data extents are filed under the stream's own id, read from offset 4, not under
    // the file's id.
    const auto extent = RecordValue(m, LoadLe64(fork.data() + 4), kRecFileExtent);
    // The block number stands at offset 8 of the extent value; multiplied by the block size it
    // gives the fork's place in the image.
    forkData = LoadLe64(extent.data() + 8) * kBlock;
    // The count of blocks. The table follows at 264 with 8 bytes for each block, an offset and a
    // size, so the fourth entry begins at 264 + 3 * 8 = 288.
    ASSERT_EQ(ReadLe32(m.device, forkData + 260), 4u);
  }
  struct Case {
    const char* what;
    u64 offset;
    u32 value;
    // Whole blocks before the damage. Of the 200,000 bytes three blocks hold 196,608, and the
    // fourth has the remaining 3,392.
    u64 readable;  // bytes that still read
  } cases[] = {
      {"two blocks in the table", forkData + 260, 2, 2 * 65536},
      {"last block past the fork", forkData + 264 + 3 * 8, 0x7FFFFFF0, 3 * 65536},
      {"last block of 0 bytes", forkData + 264 + 3 * 8 + 4, 0, 3 * 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(FixtureImage("compressed-rsrc"));
    // No checksum is recomputed here, because the patched bytes are file data and not part of a
    // tree node.
    m.device.PatchLe32(c.offset, c.value);
    ASSERT_EQ(m.Open(), kOk);
    Opened file(m.fs, "z4-multi");
    ASSERT_EQ(file.status, kOk);
    EXPECT_EQ(file.info.size, 200000u);
    std::vector<u8> buffer(65536);
    u32 done = 0;
    for (u64 position = 0; position < c.readable; position += done)
      ASSERT_EQ(file.File()->Read(&position, &done, buffer.data(), 65536), kOk) << position;
    // The first byte that the damaged table no longer covers, still well inside the stated size.
    const u64 tail = c.readable;
    done = 99;
    EXPECT_EQ(file.File()->Read(&tail, &done, buffer.data(), 100), kErrCorrupt);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(m.host.log.Lines().empty());
  }
}

TEST(ApfsDirectory, NodeFailingItsChecksumFailsOnlyWhatItHolds) {
  std::vector<std::string> rootNames;
  {
    Mount sound(FixtureImage("basic"));
    ASSERT_EQ(sound.Open(), kOk);
    rootNames = Names(sound.fs->GetRoot());
  }
  // basic.img's file-system tree has many leaves, written in its last 128 MiB.
  Mount m(FixtureImage("basic"));
  const std::string name = "entry-2323";
  std::vector<u8> key(name.begin(), name.end());
  key.push_back(0);
  // Only the last 128 MiB, from 896 MiB on, are searched for the name.
  constexpr u64 kTail = 896ull << 20;
  const auto tail = m.device.ReadRange(kTail, 128u << 20);
  const auto it = std::search(tail.begin(), tail.end(), key.begin(), key.end());
  ASSERT_NE(it, tail.end());
  const u64 leaf = (kTail + static_cast<u64>(it - tail.begin())) / kBlock;
  const u64 at = leaf * kBlock + kBlock / 2;
  // Flipping one bit changes the node for certain, and the checksum is left as it was. Open still
  // succeeds, as the damage is confined to this leaf.
  m.device.PatchLe32(at, ReadLe32(m.device, at) ^ 0x100);
  ASSERT_EQ(m.Open(), kOk);
  // The second pass repeats every access in the same mount: a node that failed once must fail
  // again, and the rest must stay readable.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Opened(m.fs, "dir3000/" + name).status, kErrCorrupt);
    Opened other(m.fs, "deep/level1/level2/level3/level4", true);
    EXPECT_EQ(other.status, kOk);
    EXPECT_EQ(Names(m.fs->GetRoot()), rootNames);
  }
  char address[48];
  // The blank at the end is part of the search, so a longer address that begins with the same
  // digits does not match.
  std::snprintf(address, sizeof address, "B-tree node 0x%llx ", static_cast<unsigned long long>(leaf));
  EXPECT_TRUE(m.host.log.Contains(address));
}
