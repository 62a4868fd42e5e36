#pragma once
// Starting a program and waiting for it, with its arguments as a list (never
// through a shell), so that blanks in a path need no quoting.
#include <string>
#include <vector>

namespace platform {

// Runs args[0] (looked up on PATH when it holds no '/') with the caller's
// environment, in `folder` when it is not empty, with standard input from
// /dev/null and, when `quiet`, its output discarded. The exit status, or -1
// when it did not start, was killed by a signal or could not be waited for.
int runAndWait(const std::vector<std::string>& args, const std::string& folder = {}, bool quiet = true);

// Starts args[0] the same way in a session of its own and does not wait for
// it (a thread of this process reaps it, should it end first). False when it
// did not start (a missing or non-executable program included).
bool startDetached(const std::vector<std::string>& args, const std::string& folder = {});

}  // namespace platform
