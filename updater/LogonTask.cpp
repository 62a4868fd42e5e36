/*
 * Translates the updater's UTF-16 task records into the platform scheduler's UTF-8 task, and
 * deletes such a task by name. Registration checks kinds and lengths before it converts anything,
 * so a refused record never reaches the scheduler. Both calls reduce the scheduler's error code to
 * true or false.
 */
#include "LogonTask.h"

#include "platform/Installer.h"
#include "platform/System.h"
#include "platform/TaskScheduler.h"
#include "platform/Unicode.h"

namespace {

// Longest texts the task records may hold (a duration, a path).
constexpr size_t kMaxDuration = 256;
// Counted in UTF-16 units, as the checks run before conversion; the UTF-8 text may be longer.
constexpr size_t kMaxPath = 260;

}  // namespace

std::vector<std::string> splitArguments(const std::string& arguments) { return platform::splitCommandLine(arguments); }

bool registerResumeTask(const std::u16string& taskName, const std::u16string& author,
                        const TaskPrincipalSpec& principal, const LogonTriggerSpec& trigger,
                        const ExecActionSpec& action, const TaskSettingsSpec& settings) {
  (void)settings;  // a user unit can always be started by hand and is never killed early
  if (action.actionType != TASK_ACTION_EXEC || trigger.triggerType != TASK_TRIGGER_LOGON) return false;
  if (action.path.size() > kMaxPath || action.arguments.size() > kMaxPath || action.workingDirectory.size() > kMaxPath ||
      trigger.delay.size() > kMaxDuration || trigger.repetitionInterval.size() > kMaxDuration)
    return false;
  platform::ScheduledTask task;
  task.name = platform::utf16ToUtf8(taskName);
  task.author = platform::utf16ToUtf8(author);
  // The path goes in as one word without splitting, so blanks in it need no quotes. Only the
  // arguments are split, and their words follow it in order.
  task.command.push_back(platform::utf16ToUtf8(action.path));
  for (std::string& word : splitArguments(platform::utf16ToUtf8(action.arguments))) task.command.push_back(word);
  task.workingDirectory = platform::utf16ToUtf8(action.workingDirectory);
  // Only the run level is taken from the principal; its userId and displayName are not read here.
  task.highestRunLevel = principal.runLevel == TASK_RUNLEVEL_HIGHEST;
  task.delay = platform::utf16ToUtf8(trigger.delay);
  task.interval = platform::utf16ToUtf8(trigger.repetitionInterval);
  return platform::TaskScheduler::CreateTask(task) == platform::WIN_SUCCESS;
}

bool deleteResumeTask(const std::u16string& taskName) {
  uint32_t err = platform::TaskScheduler::DeleteTask(platform::utf16ToUtf8(taskName));
  return err == platform::WIN_SUCCESS;
}
