/*
 * Walks a slash-separated path down from the root, keeping the directories it opens in chain, and
 * opens the last name as a file or a directory. The walk stops at the first failure with the error
 * in status and object still null, so a test checks status before it uses the object.
 */
#pragma once
// Opens a path below a volume's root for a test; the directories opened on
// the way are closed with it.
#include <string>
#include <vector>

#include "unixfs/CFSObject.h"
#include "unixfs/CFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/FileInfo.h"

namespace testhost {

struct OpenedPath {
  using CDir = TORV::CDir;
  using CFile = TORV::CFile;
  using CFSObject = TORV::CFSObject;
  using u32 = TORV::u32;
  OpenedPath(TORV::CFileSystem* fs, const std::string& path, bool dir = false) {
    CDir* at = fs->GetRoot();
    size_t start = 0;
    // For "a/b/c" the loop opens "a" and "b" and leaves start at "c", which is opened after it.
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      CFSObject* next = nullptr;
      status = at->OpenDir(TORV::kEncodingUtf8, path.data() + start, static_cast<u32>(slash - start), &next, nullptr);
      if (status != TORV::kOk) return;
      chain.push_back(static_cast<CDir*>(next));
      at = chain.back();
    }
    const std::string name = path.substr(start);
    status = dir ? at->OpenDir(TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, &info)
                 : at->OpenFile(TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, &info);
  }
  // Children go before their parents: the object first, then chain from the deepest directory up.
  // The root is not in chain and stays open.
  ~OpenedPath() {
    if (object) object->Flush(true);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->Flush(true);
  }
  OpenedPath(const OpenedPath&) = delete;
  OpenedPath& operator=(const OpenedPath&) = delete;
  CFile* File() const { return static_cast<CFile*>(object); }
  CDir* Dir() const { return static_cast<CDir*>(object); }
  TORV::Status status = TORV::kOk;
  std::vector<CDir*> chain;
  CFSObject* object = nullptr;
  TORV::FileInfo info{};
};

}  // namespace testhost
