#include "InstallSteps.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "InstallerDownload.h"
#include "LogonTask.h"
#include "RegistrySearch.h"
#include "platform/File.h"
#include "platform/Installer.h"
#include "platform/NamedEvent.h"
#include "platform/PathFacts.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "platform/User.h"

namespace {

constexpr const char16_t* kUninstallPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

int failWith(std::string* why, int code, const std::string& text) {
  if (why) *why = text;
  return code;
}

bool failWith(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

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

int uninstallOldVersion(const InstallContext& context, std::string* why) {
  if (why) why->clear();
  if (context.workFolder.empty()) return failWith(why, platform::INSTALLER_FAILURE, "no work folder");
  std::string user = platform::invokingUserName();
  if (user.empty()) return failWith(why, platform::INSTALLER_FAILURE, "the user name cannot be read");

  // The task comes first: when the removal fails, the install still follows.
  std::u16string author = platform::utf8ToUtf16(user);
  TaskPrincipalSpec principal{kResumeTaskName, author, TASK_RUNLEVEL_HIGHEST};
  LogonTriggerSpec trigger;
  ExecActionSpec action;
  action.path = platform::utf8ToUtf16(context.updaterCopyPath());
  action.arguments = u"--install";
  TaskSettingsSpec settings;
  if (!registerResumeTask(kResumeTaskName, author, principal, trigger, action, settings))
    return failWith(why, platform::INSTALLER_FAILURE, "the logon task cannot be registered");

  HKEY entry = findUninstallEntry(platform::HKEY_LOCAL_MACHINE, kUninstallPath, u"DisplayName", context.record.title);
  if (!entry) return 0;  // no installed version to remove
  std::u16string command;
  uint32_t read = regReadString(entry, u"", u"UninstallString", command);
  platform::RegCloseKey(entry);
  if (read != REG_RESULT_OK) return failWith(why, static_cast<int>(read), "the uninstall command cannot be read");

  std::string line = platform::utf16ToUtf8(command) + " " + kInstallerOptions;
  if (line.size() >= kMaxCommandLine) return failWith(why, platform::INSTALLER_FAILURE, "the uninstall command is too long");
  int result = platform::RunInstaller(line, context.workFolder);
  if (result != platform::INSTALLER_SUCCESS && result != platform::INSTALLER_RESTART_REQUIRED && why)
    *why = "the uninstall command failed: " + line;
  return result;
}

int installPackage(const InstallContext& context, std::string* why) {
  if (why) why->clear();
  deleteResumeTask(kResumeTaskName);
  std::string package = context.packagePath();
  if (context.workFolder.empty() || !platform::pathExists(package))
    return failWith(why, platform::WIN_FILE_NOT_FOUND, "no package " + package);
  // The path is quoted in the command line; a quote inside it cannot be.
  if (package.find('"') != std::string::npos)
    return failWith(why, platform::INSTALLER_FAILURE, "the package path holds a quote");
  std::string line = "msiexec /i \"" + package + "\" " + kInstallerOptions;
  if (line.size() >= kMaxCommandLine) return failWith(why, platform::INSTALLER_FAILURE, "the package path is too long");
  int result = platform::RunInstaller(line, context.workFolder);
  if (result != platform::INSTALLER_SUCCESS && result != platform::INSTALLER_RESTART_REQUIRED && why)
    *why = "the installer failed: " + line;
  return result;
}

int uninstallResultEvent(int result) {
  return resultEvent(result, kEventUninstallDone, kEventUninstallRestart, kEventUninstallFailed);
}

int installResultEvent(int result) {
  return resultEvent(result, kEventInstallDone, kEventInstallRestart, kEventInstallFailed);
}

void startDownloadThread(const InstallContext& context, UpdaterEventSink* window) {
  startWorker(
      [context, window] {
        CInstallerDownload download(context.record.link, context.workFolder, [window](uint64_t total, uint64_t done) {
          UpdaterEventSink::post(window, kEventDownloadProgress, clampTo32(done), clampTo32(total));
        });
        UpdaterEventSink::post(window, download.run());
      },
      window, kEventUpdateError);
}

void startUninstallThread(const InstallContext& context, UpdaterEventSink* window) {
  startWorker([context, window] { UpdaterEventSink::post(window, uninstallResultEvent(uninstallOldVersion(context))); },
              window, kEventUninstallFailed);
}

void startInstallThread(const InstallContext& context, UpdaterEventSink* window) {
  startWorker([context, window] { UpdaterEventSink::post(window, installResultEvent(installPackage(context))); },
              window, kEventInstallFailed);
}

int installThroughHelper(const InstallContext& context, const std::vector<std::string>& command, std::string* why) {
  if (why) why->clear();
  if (command.empty() || context.workFolder.empty()) return failWith(why, 1603, "no helper or no work folder");
  const int package = platform::openForReading(context.packagePath());
  if (package < 0) return failWith(why, 2, "the package is missing: " + context.packagePath());
  // The helper's exit codes: 0 installed, 10 installed and a restart is
  // needed; pkexec's own 126 (dismissed) and 127 (refused) mean nothing ran.
  const int code = platform::runWithInput(command, package, {}, false);
  platform::closeDescriptor(package);
  if (code == 126 || code == 127) return failWith(why, kInstallNotAuthorised, "not authorised");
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
        UpdaterEventSink::post(window, result == kInstallNotAuthorised ? kEventInstallNotAuthorised
                                                                      : installResultEvent(result));
      },
      window, kEventInstallFailed);
}

bool runInstallerHandOver(const InstallContext& context, const std::string& program, std::string* why) {
  if (why) why->clear();
  // Every user's GUI: the install replaces the program under all of them.
  // Without a running GUI there is nobody to close, and the hand-over goes on.
  platform::NamedEvent::setEveryUser(kGuiCloseEventName);

  std::string self = program.empty() ? platform::programPath() : program;
  size_t slash = self.rfind('/');
  if (self.empty() || slash == std::string::npos) return failWith(why, "the program's own path is unknown");
  if (context.workFolder.empty() || !ensureDirectory(context.workFolder))
    return failWith(why, "the work folder is missing or not safe");
  std::string programFolder = self.substr(0, slash);
  // The translation is optional: a copy that finds none speaks English.
  platform::copyFileReplacing(programFolder + "/updater_lang.qm", context.workFolder + "/updater_lang.qm", 0600);
  std::string copy = context.updaterCopyPath();
  if (!platform::copyFileReplacing(self, copy, 0700)) return failWith(why, "the program cannot be copied to " + copy);
  // The program and its argument go as a list: the folder's blanks need no quoting.
  if (!platform::startDetached({copy, "--uninstall"}, context.workFolder))
    return failWith(why, "the copy does not start: " + copy);
  return true;
}

void scheduleCleanupAtReboot(const InstallContext& context) {
  if (context.workFolder.empty()) return;
  for (const std::string& name : {context.updaterCopyName, context.packageName, std::string("updater_lang.qm")})
    platform::DeleteAtRestart(context.workFolder + "/" + name);
}

bool rebootComputer() { return platform::RequestRestart(); }
