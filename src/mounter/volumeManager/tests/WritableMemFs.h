#pragma once
// An in-memory driver whose directories accept create, unlink and rename (the
// tree itself only grows) and look names up ignoring case, for tests of
// writable mounts.
#include <cctype>
#include <string>
#include <utility>

#include "testhost/MemFs.h"
#include "unixfs/Encoding.h"

class WritableDir : public testhost::MemDir {
 public:
  WritableDir(TORV::CUnixFileSystem* fs, testhost::MemImage* image) : MemDir(fs), m_image(image) {}

  TORV::Status Create(TORV::u32 encoding, const void* name, TORV::u32 units, TORV::u32 mode, const void*, TORV::u32,
                      TORV::u64, TORV::CFSObject** out) override {
    lastMode = mode;
    const std::string utf8(static_cast<const char*>(name), units);
    m_image->AddFile(static_cast<testhost::MemInode*>(m_inode)->Node().id, utf8, "");
    return Open(encoding, name, units, out, nullptr);
  }
  TORV::Status Unlink(TORV::u32, const void* name, TORV::u32 units) override {
    ++unlinks;
    lastUnlinked.assign(static_cast<const char*>(name), units);
    return TORV::kOk;
  }
  // Open objects follow their entry to the new directory, as a writing driver's must.
  TORV::Status Rename(TORV::u32 encoding, const void* name, TORV::u32 units, TORV::CDir* newParent, TORV::u32,
                      const void* newName, TORV::u32 newUnits) override {
    lastRenamed = {std::string(static_cast<const char*>(name), units),
                   std::string(static_cast<const char*>(newName), newUnits)};
    for (TORV::CFSObject* list : {FirstOpenDir(), FirstOpenFile()})
      for (TORV::CFSObject* child = list; child; child = NextSibling(child))
        if (child->CompareName(encoding, name, units) == TORV::kOk) {
          static_cast<TORV::CUnixDir*>(newParent)->AttachChild(child);
          return TORV::kOk;
        }
    return TORV::kOk;
  }

  TORV::Status StartFind(TORV::CEntryNumerator** out, TORV::u32 flags) override {
    ++listings;
    return MemDir::StartFind(out, flags);
  }

  // Names are looked up ignoring ASCII case, as on a case-insensitive volume:
  // a name as stored is found as it is, any other spelling by its lower case.
  TORV::Status LookupImpl(TORV::u32 encoding, const void* name, TORV::u32 units, TORV::FileInfo* info,
                          TORV::CUnixInode** inode) override {
    if (MemDir::LookupImpl(encoding, name, units, info, inode) == TORV::kOk) return TORV::kOk;
    std::string folded(static_cast<const char*>(name), units);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return MemDir::LookupImpl(encoding, folded.data(), units, info, inode);
  }

  static inline TORV::u32 lastMode = 0;
  static inline int unlinks = 0;
  static inline int listings = 0;
  // The names the last unlink and rename were given (UTF-8).
  static inline std::string lastUnlinked;
  static inline std::pair<std::string, std::string> lastRenamed;

 private:
  testhost::MemImage* m_image;
};

class WritableMemFs : public testhost::MemFileSystem {
 public:
  WritableMemFs(testhost::Host& host, testhost::MemImage* image)
      : MemFileSystem(host, image, TORV::CUnixSuperBlock::kDefaultBlockCacheLimit), m_writableImage(image) {}
  TORV::CUnixDir* NewDirObject() override { return new (Memory()) WritableDir(this, m_writableImage); }
  TORV::Status Init(api::IDeviceRWBlock* const* devices, TORV::u32 count, TORV::u32 options,
                    TORV::u32* outFlags) override {
    const TORV::Status status = MemFileSystem::Init(devices, count, options, outFlags);
    if (outFlags) *outFlags |= reportedFlags;
    return status;
  }
  TORV::u32 reportedFlags = 0;

 private:
  testhost::MemImage* m_writableImage;
};
