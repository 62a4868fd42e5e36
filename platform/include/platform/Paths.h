#pragma once
// System locations. TESSORY_ROOT (default empty, i.e. "/") prefixes every one of
// them, so that tests can run several services side by side.
#include <string>

namespace platform {

std::string tessoryRoot();        // TESSORY_ROOT without a trailing '/'
std::string runtimeDirectory();   // $TESSORY_ROOT/run/tessory: pipe sockets, service status
std::string stateDirectory();     // $TESSORY_ROOT/var/lib/tessory: the registry database
std::string drivesDirectory();    // $TESSORY_ROOT/media/tessory: drive-letter mount points
std::string logDirectory();       // $TESSORY_ROOT/var/log/tessory: the programs' logs
// An installed program lies under $TESSORY_ROOT/usr/, where nothing may be
// written; a run from the build tree may write beside itself.
bool isInstalledProgram(const std::string& programPath);
// The folder for a log of the running program: logDirectory() (made when
// missing) when it is installed, else `buildTreeFolder`. No trailing '/'.
std::string programLogFolder(const std::string& buildTreeFolder);
// The ProgramData folder: the environment variable's value when it is set and
// not empty (the GUI reads "PROGRAMDATA", the updater "ProgramData"), else
// $STATE/ProgramData. No trailing '/'.
std::string ProgramDataFolder(const char* variable = "PROGRAMDATA");

// Creates a directory and its missing parents (parents with mode 0755, the last
// one with `mode`, which is also applied when it exists already). 0 or errno.
int makeDirectories(const std::string& path, unsigned mode);

}  // namespace platform
