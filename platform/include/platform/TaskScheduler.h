#pragma once
// Tasks that start a program when a user logs on, optionally after a delay and
// again at an interval. Each task is a systemd user unit for every user, kept in
// $TESSORY_ROOT/etc/systemd/user/ and enabled with `systemctl --global enable`
// (which needs no running manager): a user manager starts at logon, which is
// the logon trigger. A task with a delay or an interval is a timer and the
// service it starts; a task with neither is a plain service.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ScheduledTask {
  std::string name;                  // up to 50 bytes, no '/', CR, LF or NUL
  std::string author;                // kept in the unit for a reader
  std::vector<std::string> command;  // absolute program path, then its arguments
  std::string workingDirectory;      // absolute, or empty: the user's home
  bool highestRunLevel = false;      // run through pkexec
  std::string delay;                 // ISO 8601 duration after logon, or empty
  std::string interval;              // ISO 8601 repetition interval, or empty
};

class TaskScheduler {
 public:
  // Creates the task, or replaces one of the same name. Windows error codes:
  // WIN_INVALID_PARAMETER for a bad name, an empty or relative program, a
  // duration that is not ISO 8601 or a byte that a unit file cannot carry;
  // WIN_ACCESS_DENIED when the files cannot be written; WIN_GEN_FAILURE when
  // systemctl refuses. Nothing is left behind on failure.
  static uint32_t CreateTask(const ScheduledTask& task);
  // Reads back a task made by CreateTask; WIN_FILE_NOT_FOUND when there is none.
  static uint32_t QueryTask(std::string_view name, ScheduledTask& task);
  // Disables and removes the task; a missing task is success.
  static uint32_t DeleteTask(std::string_view name);

  static std::string UnitDirectory();  // $TESSORY_ROOT/etc/systemd/user
  static std::string ServiceUnitPath(std::string_view name);
  static std::string TimerUnitPath(std::string_view name);

  // "PT24H" -> "24h", "P7D" -> "7d", "PT1M30S" -> "1min 30s"; false for text
  // that is not an ISO 8601 duration of whole weeks, days, hours, minutes and
  // seconds (months and years have no fixed length and are refused).
  static bool ToSystemdTimeSpan(std::string_view iso, std::string& span);
};

}  // namespace platform
