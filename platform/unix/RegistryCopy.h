#pragma once
// How the registry's database is kept from other users: the database itself
// is private to the user who writes it (root), so that nobody else can hold a
// lock on it that stops a write; every write then publishes a copy that other
// users read, which its writer only ever replaces, never locks.
#include <sqlite3.h>

#include <functional>
#include <string>

namespace platform {

// Creates the database file, empty and private (0600), when it is missing and
// this process may create it; SQLite's own create would leave it readable.
void createPrivateRegistryFile(const std::string& path);
// True when others than the owner may open `path`: a file made before the
// database was kept private.
bool registryFileIsShared(const std::string& path);
// Replaces the file `path` of the open database `db` by a private copy of
// it, so that no descriptor another user opened on the old file reaches the
// database from now on. SQLITE_OK or an error; `db` must be closed and
// opened again after it, since it still reads the old file.
int rebuildPrivateRegistry(sqlite3* db, const std::string& path);
// Writes the database as it is now into the copy that other users read
// (registryPublicCopyPath()), whole: a reader sees the last copy or this one.
// `stillCurrent`, asked once this publisher has the turn, may call it off
// (SQLITE_ABORT): for a connection whose file was replaced meanwhile.
int publishRegistryCopy(sqlite3* db, const std::function<bool()>& stillCurrent = {});
// Opens the published copy for reading, without any locking, since nothing
// writes it in place; SQLITE_CANTOPEN when there is none.
int openPublishedRegistry(sqlite3** db);

}  // namespace platform
