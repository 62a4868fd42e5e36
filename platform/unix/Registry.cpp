#include "platform/Registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Paths.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "RegistryCopy.h"

namespace platform {

// A connection to the database. Not file-local: RegKey, which the header
// declares, holds one.
struct RegistryDb {
  sqlite3* handle = nullptr;
  std::mutex lock;      // one call at a time on this connection
  bool writable = false;
  bool empty = false;   // a read-only database without our tables: every key is missing
  // The file the connection opened (the database or its published copy):
  // another process may replace it (a rebuild, a new copy) while this one
  // holds keys, which then go on with the file that has the name now.
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  ~RegistryDb() { sqlite3_close_v2(handle); }
};

namespace {

std::atomic<int> g_busyTimeoutMs{5000};

uint32_t fromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return WIN_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return WIN_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return WIN_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN: return WIN_ACCESS_DENIED;
    case SQLITE_FULL: return WIN_DISK_FULL;
    case SQLITE_NOMEM: return WIN_NOT_ENOUGH_MEMORY;
    default: return WIN_GEN_FAILURE;
  }
}

class Stmt {
 public:
  Stmt(RegistryDb& db, const char* sql) { m_rc = sqlite3_prepare_v2(db.handle, sql, -1, &m_stmt, nullptr); }
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, std::span<const uint8_t> v) {
    // A zero-length blob must still be a blob, not NULL.
    static const uint8_t kNothing = 0;
    const void* p = v.empty() ? &kNothing : v.data();
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_blob(m_stmt, i, p, static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return m_rc == SQLITE_OK ? sqlite3_step(m_stmt) : m_rc; }
  int64_t int64At(int col) { return sqlite3_column_int64(m_stmt, col); }
  std::span<const uint8_t> blobAt(int col) {
    const void* p = sqlite3_column_blob(m_stmt, col);
    int n = sqlite3_column_bytes(m_stmt, col);
    return {static_cast<const uint8_t*>(p), p ? static_cast<size_t>(n) : 0};
  }
  std::string textAt(int col) {
    const unsigned char* p = sqlite3_column_text(m_stmt, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc;
};

int exec(RegistryDb& db, const char* sql) { return sqlite3_exec(db.handle, sql, nullptr, nullptr, nullptr); }

// Notes which file the connection has open. Taken right after the open; a
// replacement in between is caught at the next call, as one later would be.
void noteOpenedFile(RegistryDb& db, const std::string& path) {
  struct stat info {};
  db.path = path;
  if (::stat(path.c_str(), &info) == 0) {
    db.device = info.st_dev;
    db.inode = info.st_ino;
  }
}

// True while the name still leads to the file the connection opened.
bool isCurrent(const RegistryDb& db) {
  struct stat info {};
  return !db.path.empty() && ::stat(db.path.c_str(), &info) == 0 && info.st_dev == db.device &&
         info.st_ino == db.inode;
}

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(RegistryDb& db) : m_db(db) { m_rc = exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (m_rc == SQLITE_OK && !m_done) exec(m_db, "ROLLBACK");
  }
  int begun() const { return m_rc; }
  int commit() {
    m_done = true;
    int rc = exec(m_db, "COMMIT");
    if (rc != SQLITE_OK) {
      exec(m_db, "ROLLBACK");
      return rc;
    }
    // Committed: a failed copy only leaves other users the older one. A
    // connection to a file replaced meanwhile holds an old database, whose
    // copy would undo what was published since.
    publishRegistryCopy(m_db.handle, [this] { return isCurrent(m_db); });
    return rc;
  }

 private:
  RegistryDb& m_db;
  int m_rc;
  bool m_done = false;
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold));";

uint32_t openDatabase(std::shared_ptr<RegistryDb>& out, bool rebuilt = false) {
  std::string path = registryDatabasePath();
  makeDirectories(stateDirectory(), 0755);  // when it fails, the open below says why
  createPrivateRegistryFile(path);
  auto db = std::make_shared<RegistryDb>();
  int rc = sqlite3_open_v2(path.c_str(), &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db->handle);
    db->handle = nullptr;
    if (::access(path.c_str(), F_OK) != 0) return WIN_FILE_NOT_FOUND;
    rc = sqlite3_open_v2(path.c_str(), &db->handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // Another user's private database: what they read is its published copy.
      sqlite3_close_v2(db->handle);
      db->handle = nullptr;
      if (openPublishedRegistry(&db->handle) != SQLITE_OK) return fromSqlite(rc);
    }
  }
  const char* opened = sqlite3_db_filename(db->handle, "main");
  noteOpenedFile(*db, opened && *opened ? std::string(opened) : path);
  db->writable = sqlite3_db_readonly(db->handle, "main") == 0;
  sqlite3_busy_timeout(db->handle, g_busyTimeoutMs.load());
  if (db->writable && !rebuilt && registryFileIsShared(path)) {
    // Made when the database was readable by all: whoever opened it then may
    // still hold it open, and so its locks. The database moves to a new,
    // private file, and the old one is left to them.
    if ((rc = rebuildPrivateRegistry(db->handle, path)) != SQLITE_OK) return fromSqlite(rc);
    db.reset();
    if (uint32_t err = openDatabase(out, true)) return err;
    std::lock_guard<std::mutex> guard(out->lock);
    return fromSqlite(publishRegistryCopy(out->handle));
  }

  Stmt tables(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')");
  rc = tables.step();
  if (rc != SQLITE_ROW) return fromSqlite(rc);
  if (tables.int64At(0) != 2) {
    if (!db->writable) {
      db->empty = true;
    } else {
      Transaction t(*db);
      if (t.begun() != SQLITE_OK) return fromSqlite(t.begun());
      if ((rc = exec(*db, kSchema)) != SQLITE_OK) return fromSqlite(rc);
      if ((rc = t.commit()) != SQLITE_OK) return fromSqlite(rc);
    }
  }
  if (db->writable && ::access(registryPublicCopyPath().c_str(), F_OK) != 0) publishRegistryCopy(db->handle);
  out = std::move(db);
  return WIN_SUCCESS;
}

// Case-insensitive form of a name: upper case for ASCII, Latin-1, Greek and
// Cyrillic letters, the alphabets whose case Windows folds in key names.
std::string foldName(std::u16string_view name) {
  std::u16string f(name);
  for (char16_t& c : f) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
      c = static_cast<char16_t>(c - 0x20);
    else if (c >= 0x450 && c <= 0x45F)
      c = static_cast<char16_t>(c - 0x50);
  }
  return utf16ToUtf8(f);
}

std::vector<std::u16string_view> splitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool keyExists(RegistryDb& db, int64_t id, uint32_t& err) {
  err = WIN_SUCCESS;
  if (id == 0 || db.empty) return id == 0;
  Stmt s(db, "SELECT 1 FROM keys WHERE id=?");
  int rc = s.bind(1, id).step();
  if (rc == SQLITE_ROW) return true;
  err = rc == SQLITE_DONE ? WIN_KEY_DELETED : fromSqlite(rc);
  return false;
}

// SQLITE_ROW with the id, SQLITE_DONE when missing, or an error.
int findChild(RegistryDb& db, int64_t parent, std::u16string_view name, int64_t& id) {
  if (db.empty) return SQLITE_DONE;
  Stmt s(db, "SELECT id FROM keys WHERE parent=? AND fold=?");
  int rc = s.bind(1, parent).bind(2, foldName(name)).step();
  if (rc == SQLITE_ROW) id = s.int64At(0);
  return rc;
}

}  // namespace

struct RegKey {
  std::shared_ptr<RegistryDb> db;  // null for the predefined root
  int64_t id = 0;
  uint32_t access = KEY_ALL_ACCESS;
};

namespace {
RegKey g_localMachine;

// Rights that change the registry; a process that may not write the database
// cannot be granted them.
constexpr uint32_t kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Runs `f(db, keyId)` on the key's connection, under its lock, once the key is
// known to exist. The predefined root opens a connection for the call.
template <typename F>
uint32_t withKey(HKEY key, F&& f) {
  if (!key) return WIN_INVALID_HANDLE;
  std::shared_ptr<RegistryDb> db = key->db;
  if (!db) {
    if (uint32_t err = openDatabase(db)) return err;
  }
  std::lock_guard<std::mutex> guard(db->lock);
  if (!isCurrent(*db)) {
    // Rebuilt or published anew by another process: the keys go on with the
    // file that has the name now (a rebuild keeps every key's id).
    std::shared_ptr<RegistryDb> fresh;
    if (uint32_t err = openDatabase(fresh)) return err;
    std::lock_guard<std::mutex> freshGuard(fresh->lock);
    std::swap(db->handle, fresh->handle);
    std::swap(db->path, fresh->path);
    db->device = fresh->device;
    db->inode = fresh->inode;
    db->writable = fresh->writable;
    db->empty = fresh->empty;
  }
  uint32_t err;
  if (!keyExists(*db, key->id, err)) return err;
  return f(db, key->id);
}
}  // namespace

extern const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

std::string registryDatabasePath() { return stateDirectory() + "/registry.db"; }
std::string registryPublicCopyPath() { return stateDirectory() + "/registry.public.db"; }

void setRegistryBusyTimeout(std::chrono::milliseconds timeout) {
  g_busyTimeoutMs.store(static_cast<int>(timeout.count()));
}

uint32_t RegOpenKeyEx(HKEY root, std::u16string_view subKey, uint32_t access, HKEY* result) {
  if (!result) return WIN_INVALID_PARAMETER;
  *result = nullptr;
  return withKey(root, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if ((access & kChangeRights) && !db->writable) return WIN_ACCESS_DENIED;
    for (std::u16string_view part : splitPath(subKey)) {
      int rc = findChild(*db, id, part, id);
      if (rc == SQLITE_DONE) return WIN_FILE_NOT_FOUND;
      if (rc != SQLITE_ROW) return fromSqlite(rc);
    }
    *result = new RegKey{db, id, access};
    return WIN_SUCCESS;
  });
}

uint32_t RegCreateKeyEx(HKEY root, std::u16string_view subKey, uint32_t access, HKEY* result, bool* created) {
  if (!result) return WIN_INVALID_PARAMETER;
  *result = nullptr;
  if (created) *created = false;
  return withKey(root, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (!db->writable) return WIN_ACCESS_DENIED;
    Transaction t(*db);
    if (t.begun() != SQLITE_OK) return fromSqlite(t.begun());
    bool inserted = false;
    for (std::u16string_view part : splitPath(subKey)) {
      int rc = findChild(*db, id, part, id);
      inserted = rc == SQLITE_DONE;
      if (inserted) {
        Stmt ins(*db, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
        rc = ins.bind(1, id).bind(2, utf16ToUtf8(part)).bind(3, foldName(part)).step();
        if (rc != SQLITE_DONE) return fromSqlite(rc);
        id = sqlite3_last_insert_rowid(db->handle);
      } else if (rc != SQLITE_ROW) {
        return fromSqlite(rc);
      }
    }
    if (int rc = t.commit(); rc != SQLITE_OK) return fromSqlite(rc);
    if (created) *created = inserted;
    *result = new RegKey{db, id, access};
    return WIN_SUCCESS;
  });
}

uint32_t RegCloseKey(HKEY key) {
  if (!key) return WIN_INVALID_HANDLE;
  if (key != HKEY_LOCAL_MACHINE) delete key;
  return WIN_SUCCESS;
}

uint32_t RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size) {
  if (key && !(key->access & KEY_QUERY_VALUE)) return WIN_ACCESS_DENIED;
  if (data && !size) return WIN_INVALID_PARAMETER;
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_FILE_NOT_FOUND;
    Stmt s(*db, "SELECT type, data FROM vals WHERE key=? AND fold=?");
    int rc = s.bind(1, id).bind(2, foldName(name)).step();
    if (rc == SQLITE_DONE) return WIN_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    std::span<const uint8_t> bytes = s.blobAt(1);
    if (type) *type = static_cast<uint32_t>(s.int64At(0));
    if (!size) return WIN_SUCCESS;
    uint32_t room = *size;
    *size = static_cast<uint32_t>(bytes.size());
    if (!data) return WIN_SUCCESS;
    if (room < bytes.size()) return WIN_MORE_DATA;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return WIN_SUCCESS;
  });
}

uint32_t RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data) {
  if (key && !(key->access & KEY_SET_VALUE)) return WIN_ACCESS_DENIED;
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (!db->writable) return WIN_ACCESS_DENIED;
    Transaction t(*db);
    if (t.begun() != SQLITE_OK) return fromSqlite(t.begun());
    uint32_t err;
    if (!keyExists(*db, id, err)) return err;  // deleted by another process meanwhile
    Stmt s(*db,
           "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
           " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    int rc = s.bind(1, id).bind(2, utf16ToUtf8(name)).bind(3, foldName(name)).bind(4, type).bindBlob(5, data).step();
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    return fromSqlite(t.commit());
  });
}

uint32_t RegDeleteValue(HKEY key, std::u16string_view name) {
  if (key && !(key->access & KEY_SET_VALUE)) return WIN_ACCESS_DENIED;
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_FILE_NOT_FOUND;
    if (!db->writable) return WIN_ACCESS_DENIED;
    Transaction t(*db);
    if (t.begun() != SQLITE_OK) return fromSqlite(t.begun());
    Stmt s(*db, "DELETE FROM vals WHERE key=? AND fold=?");
    int rc = s.bind(1, id).bind(2, foldName(name)).step();
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    if (sqlite3_changes(db->handle) == 0) return WIN_FILE_NOT_FOUND;
    return fromSqlite(t.commit());
  });
}

uint32_t RegDeleteKey(HKEY root, std::u16string_view subKey) {
  auto parts = splitPath(subKey);
  if (parts.empty()) return WIN_INVALID_PARAMETER;
  return withKey(root, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_FILE_NOT_FOUND;
    if (!db->writable) return WIN_ACCESS_DENIED;
    Transaction t(*db);
    if (t.begun() != SQLITE_OK) return fromSqlite(t.begun());
    for (std::u16string_view part : parts) {
      int rc = findChild(*db, id, part, id);
      if (rc == SQLITE_DONE) return WIN_FILE_NOT_FOUND;
      if (rc != SQLITE_ROW) return fromSqlite(rc);
    }
    Stmt children(*db, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    int rc = children.bind(1, id).step();
    if (rc == SQLITE_ROW) return WIN_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    Stmt values(*db, "DELETE FROM vals WHERE key=?");
    if ((rc = values.bind(1, id).step()) != SQLITE_DONE) return fromSqlite(rc);
    Stmt self(*db, "DELETE FROM keys WHERE id=?");
    if ((rc = self.bind(1, id).step()) != SQLITE_DONE) return fromSqlite(rc);
    return fromSqlite(t.commit());
  });
}

uint32_t RegEnumKey(HKEY key, uint32_t index, std::u16string& name) {
  name.clear();
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_NO_MORE_ITEMS;
    Stmt s(*db, "SELECT name FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
    int rc = s.bind(1, id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return WIN_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    name = utf8ToUtf16(s.textAt(0));
    return WIN_SUCCESS;
  });
}

uint32_t RegEnumKeyEx(HKEY key, uint32_t index, std::u16string& name) {
  name.clear();
  if (key && !(key->access & KEY_ENUMERATE_SUB_KEYS)) return WIN_ACCESS_DENIED;
  return RegEnumKey(key, index, name);
}

uint32_t RegEnumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t* type, std::vector<uint8_t>* data) {
  name.clear();
  if (data) data->clear();
  if (key && !(key->access & KEY_QUERY_VALUE)) return WIN_ACCESS_DENIED;
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_NO_MORE_ITEMS;
    // An upsert keeps the row, so rowid order is the order of first creation.
    Stmt s(*db, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
    int rc = s.bind(1, id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return WIN_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    name = utf8ToUtf16(s.textAt(0));
    if (type) *type = static_cast<uint32_t>(s.int64At(1));
    if (data) {
      std::span<const uint8_t> bytes = s.blobAt(2);
      data->assign(bytes.begin(), bytes.end());
    }
    return WIN_SUCCESS;
  });
}

uint32_t RegQueryInfoKey(HKEY key, RegKeyInfo& info) {
  info = RegKeyInfo{};
  return withKey(key, [&](std::shared_ptr<RegistryDb>& db, int64_t id) -> uint32_t {
    if (db->empty) return WIN_SUCCESS;
    // Names are stored as UTF-8; their lengths are counted in UTF-16 units.
    Stmt keys(*db, "SELECT name FROM keys WHERE parent=?");
    keys.bind(1, id);
    int rc;
    while ((rc = keys.step()) == SQLITE_ROW) {
      ++info.subKeys;
      info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<uint32_t>(utf8ToUtf16(keys.textAt(0)).size()));
    }
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    Stmt vals(*db, "SELECT name, length(data) FROM vals WHERE key=?");
    vals.bind(1, id);
    while ((rc = vals.step()) == SQLITE_ROW) {
      ++info.values;
      info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<uint32_t>(utf8ToUtf16(vals.textAt(0)).size()));
      info.maxValueLen = std::max(info.maxValueLen, static_cast<uint32_t>(vals.int64At(1)));
    }
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    return WIN_SUCCESS;
  });
}

}  // namespace platform
