/*
 * Runs the download and the install on detached worker threads and turns their results into window
 * events. The download leaves the package at the context's package path; installThroughHelper
 * opens it there, passes it to the helper command and maps the exit code to an installer code.
 * Each worker captures the context by value, so the caller's copy may go away while it runs.
 * Clean-up and restart are separate calls that go straight to the platform.
 */
#include "InstallSteps.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "InstallerDownload.h"
#include "platform/File.h"
#include "platform/Installer.h"
#include "platform/PathFacts.h"
#include "platform/Process.h"
#include "platform/System.h"

namespace {

// Accepts a null `why`, so callers that want only the code need no check of their own.
int failWith(std::string* why, int code, const std::string& text) {
  if (why) *why = text;
  return code;
}

// An event carries 32-bit numbers. Sizes from 4 GiB up stay at 4294967295 instead of wrapping
// round to a small count.
uint32_t clampTo32(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)); }

// Runs `body` on a thread of its own that is never joined; when no thread can
// be made, `body` is not run and `fallback` is posted at once, so the window
// never waits for an answer that cannot come.
template <typename Body>
void startWorker(Body body, UpdaterEventSink* window, int fallback) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    UpdaterEventSink::post(window, fallback);
  }
}

int resultEvent(int result, int done, int restart, int failed) {
  if (result == platform::INSTALLER_SUCCESS || result == platform::INSTALLER_RESTART_STARTED) return done;
  if (result == platform::INSTALLER_RESTART_REQUIRED) return restart;
  return failed;
}

}  // namespace

int installResultEvent(int result) {
  return resultEvent(result, kEventInstallDone, kEventInstallRestart, kEventInstallFailed);
}

void startDownloadThread(const InstallContext& context, UpdaterEventSink* window) {
  startWorker(
      [context, window] {
        // The progress callback receives the total first, but the event carries the done count
        // first, so the two are swapped here.
        CInstallerDownload download(context.record.link, context.workFolder, [window](uint64_t total, uint64_t done) {
          UpdaterEventSink::post(window, kEventDownloadProgress, clampTo32(done), clampTo32(total));
        });
        // run() blocks this worker until the download ends, and its return value is itself the
        // event number.
        UpdaterEventSink::post(window, download.run());
      },
      window, kEventUpdateError);
}

int installThroughHelper(const InstallContext& context, const std::vector<std::string>& command, std::string* why) {
  if (why) why->clear();
  if (command.empty() || context.workFolder.empty()) return failWith(why, 1603, "no helper or no work folder");
  // Opened before the helper starts, so a missing package is reported as 2 and nothing is
  // launched.
  const int package = platform::openForReading(context.packagePath());
  if (package < 0) return failWith(why, 2, "the package is missing: " + context.packagePath());
  // The helper's exit codes: 0 installed, 10 installed and a restart is
  // needed; pkexec's own 126 (dismissed) and 127 (refused) mean nothing ran.
  const int code = platform::runWithInput(command, package, {}, false);
  platform::closeDescriptor(package);
  // Returns before the removal below: the package stays in place, and the user can try again
  // without another download.
  if (code == 126 || code == 127) return failWith(why, kInstallNotAuthorised, "not authorised");
  // Once the helper has run, the package goes whether the install worked or not, so a retry after
  // a failure needs a new download.
  platform::removeFile(context.packagePath());
  if (code == 0) return platform::INSTALLER_SUCCESS;
  if (code == 10) return platform::INSTALLER_RESTART_REQUIRED;
  return failWith(why, 1603, "the install helper failed with " + std::to_string(code));
}

void startHelperInstallThread(const InstallContext& context, const std::vector<std::string>& command,
                              UpdaterEventSink* window) {
  startWorker(
      [context, command, window] {
        const int result = installThroughHelper(context, command);
        // The refusal is picked out first, because installResultEvent would report 1625 as an
        // ordinary failure.
        UpdaterEventSink::post(window, result == kInstallNotAuthorised ? kEventInstallNotAuthorised
                                                                      : installResultEvent(result));
      },
      window, kEventInstallFailed);
}

void scheduleCleanupAtReboot(const InstallContext& context) {
  // With an empty folder the names below would become paths in the root directory, such as
  // "/tUpdater".
  if (context.workFolder.empty()) return;
  for (const std::string& name : {context.updaterCopyName, context.packageName, std::string("updater_lang.qm")})
    platform::DeleteAtRestart(context.workFolder + "/" + name);
}

bool rebootComputer() { return platform::RequestRestart(); }
