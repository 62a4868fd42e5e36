/*
 * Maps each open path of a mount to its file context in a hash map. Erasing a path drops the entry
 * alone and leaves the context to its release(), whereas destroyAll deletes the contexts itself.
 */
#include "mounter/volumeManager/COpenObjectTable.h"

COpenObjectTable::COpenObjectTable() : m_entries(8) { m_entries.max_load_factor(1.0f); }

COpenObjectTable::~COpenObjectTable() { destroyAll(); }

std::uint32_t COpenObjectTable::hashPath(std::u16string_view path) {
  std::uint32_t hash = 0x811C9DC5;
  for (char16_t unit : path) {
    for (std::uint32_t byte : {static_cast<std::uint32_t>(unit & 0xFF), static_cast<std::uint32_t>(unit >> 8)}) {
      hash ^= byte;
      hash *= 0x01000193;
    }
  }
  return hash;
}

CFileContext* COpenObjectTable::find(const std::u16string& path) const {
  auto it = m_entries.find(path);
  return it == m_entries.end() ? nullptr : it->second;
}

void COpenObjectTable::insert(const std::u16string& path, CFileContext* context) { m_entries[path] = context; }

void COpenObjectTable::erase(const std::u16string& path) { m_entries.erase(path); }

void COpenObjectTable::destroyAll() {
  for (auto& [path, context] : m_entries) delete context;
  // Emptied so that a later call, such as the destructor's, deletes nothing twice.
  m_entries.clear();
}
