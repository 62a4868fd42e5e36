// The updater's scheduled task: a logon task for every user, kept by the
// platform's task scheduler (systemd user units here).
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdlib>

#include "ServiceLayer.h"
#include "platform/TaskScheduler.h"
#include "platform/Unicode.h"

namespace ServiceLayer {

std::string UpdaterTaskUnitName(std::u16string_view taskName) {
  // The scheduler escapes what a unit name cannot carry (the space).
  return platform::utf16ToUtf8(taskName);
}

bool CreateUpdaterTask(std::u16string_view taskName, std::u16string_view author, std::u16string_view workingFolder,
                       std::u16string_view programPath, std::u16string_view arguments, std::u16string_view delay,
                       std::u16string_view interval) {
  platform::ScheduledTask task;
  task.name = UpdaterTaskUnitName(taskName);
  task.author = platform::utf16ToUtf8(author);
  task.command.push_back(platform::utf16ToUtf8(programPath));
  // The updater takes at most one argument, so the text is passed whole.
  if (!arguments.empty()) task.command.push_back(platform::utf16ToUtf8(arguments));
  task.workingDirectory = platform::utf16ToUtf8(workingFolder);
  // The check runs as the user who logs on, without a password prompt; the
  // updater asks for root through pkexec only when the user chooses to install.
  task.highestRunLevel = false;
  task.delay = platform::utf16ToUtf8(delay);
  task.interval = platform::utf16ToUtf8(interval);
  return platform::TaskScheduler::CreateTask(task) == 0;
}

bool QueryUpdaterTask(std::u16string_view taskName, std::u16string& interval) {
  platform::ScheduledTask task;
  if (platform::TaskScheduler::QueryTask(UpdaterTaskUnitName(taskName), task) != 0) return false;
  interval = platform::utf8ToUtf16(task.interval);
  return true;
}

bool DeleteUpdaterTask(std::u16string_view taskName) {
  platform::ScheduledTask task;
  std::string unit = UpdaterTaskUnitName(taskName);
  // A missing task is no success here: there was nothing to delete.
  if (platform::TaskScheduler::QueryTask(unit, task) != 0) return false;
  return platform::TaskScheduler::DeleteTask(unit) == 0;
}

std::u16string ProgramFolder() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdU16String();
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path().toStdU16String();
}

}  // namespace ServiceLayer
