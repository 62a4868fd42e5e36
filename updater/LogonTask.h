#pragma once
// The task that starts the updater's work-folder copy with "--install" at the
// next logon, and its removal, over platform::TaskScheduler.
#include <string>
#include <vector>

// Run levels, trigger and action kinds that the task records below carry.
enum : int {
  TASK_RUNLEVEL_LUA = 0,
  TASK_RUNLEVEL_HIGHEST = 1,
  TASK_TRIGGER_LOGON = 9,
  TASK_ACTION_EXEC = 0,
};

struct TaskPrincipalSpec {
  std::u16string displayName;
  std::u16string userId;  // domain\user; the task runs at every user's logon
  int runLevel = TASK_RUNLEVEL_LUA;
};

struct LogonTriggerSpec {
  int triggerType = TASK_TRIGGER_LOGON;
  std::u16string delay;               // ISO 8601 duration, or empty
  std::u16string repetitionInterval;  // ISO 8601 duration, or empty
};

struct ExecActionSpec {
  int actionType = TASK_ACTION_EXEC;
  std::u16string path;
  std::u16string arguments;  // one command-line text; double quotes group words
  std::u16string workingDirectory;
};

struct TaskSettingsSpec {
  bool allowDemandStart = true;
  bool startWhenAvailable = true;
  bool allowHardTerminate = true;
};

// The task's name: "CorvaneInstaller".
inline constexpr const char16_t* kResumeTaskName = u"CorvaneInstaller";

// Registers the task, replacing one of the same name; false on any failure
// (a trigger other than logon, an action other than exec, texts over their
// limits, a task the scheduler refuses).
bool registerResumeTask(const std::u16string& taskName, const std::u16string& author,
                        const TaskPrincipalSpec& principal, const LogonTriggerSpec& trigger,
                        const ExecActionSpec& action, const TaskSettingsSpec& settings);
// True unless the scheduler itself cannot be reached: deleting a task that
// does not exist is success.
bool deleteResumeTask(const std::u16string& taskName);

// The words of a command-line text: split at blanks, double quotes group.
std::vector<std::string> splitArguments(const std::string& arguments);
