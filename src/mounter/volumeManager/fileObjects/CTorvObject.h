#pragma once
// Wrapper of one open engine file or directory: what Windows needs between
// calls (path, read-only and hidden state, link count, parent) and a reference
// count that also pins the ancestors (see CTorvVolume).
#include <cstdint>
#include <string>

#include "mounter/volumeManager/FindData.h"
#include "mounter/volumeManager/NtStatus.h"
#include "unixfs/CFSObject.h"
#include "unixfs/FileInfo.h"

class CTorvVolume;

struct CMetadata {
  std::uint64_t id = 0;
  std::uint8_t readOnly = 0;
  std::uint8_t hidden = 0;
  std::uint16_t links = 0;
  std::string path;  // engine path: "/" for the root, else "/a/b"
};

class CTorvObject : public CMetadata {
 public:
  static constexpr std::uint32_t kKindFile = 1;
  static constexpr std::uint32_t kKindDir = 2;

  // A record with owner and mode (attribute 0x8000000) and no write bit in the
  // mode makes the object read-only as well.
  CTorvObject(const TORV::FileInfo& record, TORV::CFSObject* engineObject, CTorvObject* parent,
              CTorvVolume* volume, std::uint32_t kind);
  virtual ~CTorvObject() = default;
  CTorvObject(const CTorvObject&) = delete;
  CTorvObject& operator=(const CTorvObject&) = delete;

  // Flushes the engine object; with release the engine object is released
  // and forgotten.
  virtual NtStatus flush(bool release);
  virtual std::uint32_t windowsAttributes() const = 0;
  // Zeroes the record, sets its read-only attribute from readOnly and adds the
  // attributes bit (0x1) to mask: what setAttr hands the engine.
  virtual void fillObjectInfo(TORV::FileInfo& record, std::uint32_t& mask) const;

  bool isDir() const { return kind == kKindDir; }
  bool isFile() const { return kind == kKindFile; }

  std::int32_t references = 1;
  std::uint32_t kind;
  // A link, device, FIFO or socket: opened to be read or described, never to
  // take bytes or a size.
  bool special = false;
  // The inode's own flags: immutable takes no change (nor, for a folder, to
  // its names); append-only takes bytes at the end only, and neither it nor,
  // for a folder, any of its names goes.
  bool immutable = false;
  bool appendOnly = false;
  CTorvObject* parent;             // not owned; none for the root
  TORV::CFSObject* engineObject;   // one reference owned (the root's belongs to the file system)
  CTorvVolume* volume;             // not owned
};

// Source name of this folder's error lines.
#define TORV_FILE_OBJECT_SOURCE "src\\mounter\\volumeManager\\fileObjects\\CTorvFileObject"

// Engine name of a record as UTF-8 (UTF-16 names converted).
std::string recordNameUtf8(const TORV::FileInfo& record);
