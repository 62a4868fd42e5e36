#pragma once
// Starting a program and waiting for it, with its arguments as a list (never
// through a shell), so that blanks in a path need no quoting.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Runs args[0] (looked up on PATH when it holds no '/') with the caller's
// environment, in `folder` when it is not empty, with standard input from
// /dev/null and, when `quiet`, its output discarded. The exit status, or -1
// when it did not start, was killed by a signal or could not be waited for.
int runAndWait(const std::vector<std::string>& args, const std::string& folder = {}, bool quiet = true);
// The same with the open file `input` as the program's standard input (-1:
// /dev/null): how a file is handed to a program that pkexec starts, which
// keeps no other descriptor.
int runWithInput(const std::vector<std::string>& args, int input, const std::string& folder = {}, bool quiet = true);

// Starts args[0] the same way in a session of its own and does not wait for
// it (a thread of this process reaps it, should it end first). False when it
// did not start (a missing or non-executable program included).
bool startDetached(const std::vector<std::string>& args, const std::string& folder = {});

// Runs the program at the path args[0] (not looked up on PATH) with standard
// input from /dev/null and its standard output and error joined, handing each
// piece it writes to `onOutput` as it comes. The child gets no descriptor of
// ours but those three, dies with this process, and SIGTERM, SIGINT and SIGHUP
// that reach this process while it runs are passed on to it. The exit status,
// 128 + the signal that killed it, or -1 when it could not be run: then
// `startError` holds the system's text of why, when there is one. A child
// that cannot execute the program exits with `unrunnableCode`.
int runForwardingOutput(const std::vector<std::string>& args,
                        const std::function<void(std::string_view piece)>& onOutput, std::string& startError,
                        int unrunnableCode);

// Starts `program` the way a service manager starts a unit: in a session of
// its own, "/" as working folder, umask 022, no signal blocked or ignored,
// /dev/null as standard input and outputs, no other descriptor of the
// caller's, and exactly `environment` ("NAME=value" entries) as its
// environment. Everything is prepared before the fork. The child's pid, or -1
// when it could not be started; the caller reaps it (childHasEnded).
int startLikeServiceManager(const std::string& program, const std::vector<std::string>& environment);
// True once the child `pid` of this process has ended (it is reaped then);
// false while it runs.
bool childHasEnded(int pid);
// A process with this pid exists (also one this process may not signal).
bool processExists(int pid);
// This process's id.
int ownProcessId();
// In a child between fork and exec: makes `fd` its standard input. Only
// async-signal-safe calls; false when that failed.
bool makeStandardInput(int fd);
// Asks the process to end (SIGTERM). False when it cannot be signalled.
bool askProcessToEnd(int pid);
// The "NAME=value" entries of this process's environment whose text starts with `prefix`.
std::vector<std::string> environmentEntries(std::string_view prefix);

}  // namespace platform
