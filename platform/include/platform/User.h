#pragma once
// The user a program acts for. tessgui and the updater run as root through
// pkexec or sudo; the user the product means is the one who invoked them.
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The invoking user's name: PKEXEC_UID's user, else SUDO_USER, else USER,
// else the password database's name for the real uid; empty when none is known.
std::string invokingUserName();
// The invoking user's uid: PKEXEC_UID, else SUDO_UID (when they are decimal
// numbers), else the real uid.
unsigned long invokingUserId();
// IsUserAnAdmin: this process has root's rights (its effective uid is 0).
bool isUserAnAdmin();

// The folder NAME in the invoking user's home (from the password database),
// made when missing with that user as owner and mode 0700, so that the user
// can open and send what root writes there. Empty when the user is unknown or
// the folder cannot be made; also when something other than a directory of
// that user's is in its place, since root must not write through it.
std::string invokingUserFolder(const std::string& name);
// The folder NAME in the invoking user's state folder: $XDG_STATE_HOME when
// it is an absolute path, else ~/.local/state with the home from the password
// database. Nothing is made; empty when neither is known. An unprivileged run
// keeps there what it cannot write into the system's registry, and a run as
// root for that user finds it there too.
std::string invokingUserStateFolder(const std::string& name);
// This process's own user's folder of the product's data: "tessory" in
// $XDG_DATA_HOME when it is an absolute path, else in ~/.local/share (HOME,
// else the password database's home of the real uid). Nothing is made; empty
// when no home is known. The GUI keeps its credentials key and its stored
// credentials there, and its settings in ownConfigFolder().
std::string ownDataFolder();
// The same in $XDG_CONFIG_HOME, else ~/.config.
std::string ownConfigFolder();
// The same for any home folder and owner.
std::string makeUserFolder(const std::string& home, unsigned uid, unsigned gid, const std::string& name);
// Creates the new file NAME (mode 0600) in `folder`, a folder of the invoking
// user's and not a link, and gives it to that user: the folder is opened once
// and the file made and handed over through descriptors, so nothing the user
// swaps in on the way leads root elsewhere. The descriptor, open for reading
// and writing, or -1 with errno (EEXIST when the name is taken, ELOOP or
// ENOTDIR for a link, EPERM for a folder that is not the user's). `folderFd`,
// when given, receives the folder's descriptor, the caller's to close.
int createInvokingUserFile(const std::string& folder, const std::string& name, int* folderFd = nullptr);
// The contents of the file NAME, at most `limit` bytes, in `folder`, when both
// are the invoking user's own and neither is a link: what root reads for that
// user is then only what the user could show it anyway. nullopt otherwise, with
// errno set (ENOENT when it is missing).
std::optional<std::string> readInvokingUserFile(const std::string& folder, const std::string& name, size_t limit);
// Copies the regular file `source` (opened without following a link) into a
// new file NAME of the invoking user's in `folder`, made as createInvokingUserFile
// makes it; an older file of that name in the folder gives way. What root
// keeps to itself (the service's log) is shown to that user this way, never by
// opening root's file up. The copy's path, or empty with errno set.
std::string copyForInvokingUser(const std::string& source, const std::string& folder, const std::string& name);
// Gives the regular file `path` (never a link) to the invoking user and that
// user's group. False when it cannot.
bool giveToInvokingUser(const std::string& path);

}  // namespace platform
