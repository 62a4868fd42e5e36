#pragma once
// The open paths of one mount, each with its file context, so that a second
// open of a path is judged against the first. Paths are compared exactly
// (case-sensitive). The caller holds `lock` around every find, insert and erase.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mounter/volumeManager/CFileContext.h"

class COpenObjectTable {
 public:
  COpenObjectTable();
  // Destroys the contexts still in the table (see destroyAll).
  ~COpenObjectTable();
  COpenObjectTable(const COpenObjectTable&) = delete;
  COpenObjectTable& operator=(const COpenObjectTable&) = delete;

  CFileContext* find(const std::u16string& path) const;
  void insert(const std::u16string& path, CFileContext* context);
  void erase(const std::u16string& path);
  // Destroys every context without closing its object: the volume wrapper's
  // unmount drops the objects.
  void destroyAll();
  std::size_t size() const { return m_entries.size(); }
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const auto& [path, context] : m_entries) visit(path, context);
  }

  // 32-bit FNV-1a over the path's UTF-16 code units as little-endian bytes.
  static std::uint32_t hashPath(std::u16string_view path);

  std::mutex lock;

 private:
  struct PathHash {
    std::size_t operator()(const std::u16string& path) const { return hashPath(path); }
  };
  std::unordered_map<std::u16string, CFileContext*, PathHash> m_entries;
};
