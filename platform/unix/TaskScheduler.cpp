/*
 * Keeps scheduled tasks as systemd user units under the root that tessoryRoot gives. Creating a
 * task checks it, removes what was registered under its name, writes a oneshot service and, if a
 * delay or interval is given, a timer, then enables the one that should start. Querying reads the
 * same files back, so the writing and reading helpers must stay exact inverses of each other. The
 * unit files are the only store; nothing is cached in memory.
 */
#include "platform/TaskScheduler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "platform/System.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// Task names may hold any text but line breaks, NUL and '/' ("ZERO Virirod"
// has a space); a unit name takes letters, digits, ':', '_', '.' and '-', and
// every other byte is written "\xNN" as systemd-escape does.
bool validName(std::string_view name) {
  // The view is given its length, 4, because a plain C string would end at the NUL and leave '/'
  // out of the search. With at most 50 bytes, each growing to four at worst, the unit name stays
  // within 200 bytes plus its suffix.
  return !name.empty() && name.size() <= 50 && name.find_first_of(std::string_view("\r\n\0/", 4)) == std::string::npos;
}

std::string unitName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A leading dot is escaped as well, so the unit is not a hidden file: ".a b" becomes
    // "\x2ea\x20b". Bytes of multi-byte characters are escaped one by one.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A byte that would end a unit-file line, or a NUL that C strings lose.
bool carriable(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// One ExecStart= word: in double quotes, with '\' and '"' escaped for the
// unit parser, '%' doubled against specifier expansion and '$' doubled
// against variable expansion.
std::string quoteWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // The word a"b%c$d is written as "a\"b%%c$$d". unquoteWords undoes exactly these pairs, so a
    // new escape must be added in both places.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// The words of an ExecStart= line written by quoteWord.
bool unquoteWords(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // Only quoted words are accepted, so a line edited by hand into another form is refused rather
    // than misread.
    if (line[i] != '"') return false;
    std::string word;
    for (++i;; ++i) {
      if (i >= line.size()) return false;
      char c = line[i];
      if (c == '"') break;
      // Steps over the first character of an escape pair so that the second is kept as text. This
      // is how \" stays in the word instead of ending it; a lone '%' or '$' is kept as it is.
      if ((c == '\\' || c == '%' || c == '$') && i + 1 < line.size() &&
          (c == '\\' ? (line[i + 1] == '\\' || line[i + 1] == '"') : line[i + 1] == c))
        ++i;
      word += line[i];
    }
    ++i;
    words.push_back(std::move(word));
  }
  return true;
}

std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string unescapeSpecifiers(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second '%' of a pair, so "50%%" becomes "50%" and "%%%%" becomes "%%".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

bool writeFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename. The temporary file sits in the same
    // directory, so the rename stays on one file system and replaces the target in one step.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// systemctl --global [--root=R] VERB UNIT, quietly; true on exit status 0.
bool systemctl(const char* verb, const std::string& unit) {
  std::vector<std::string> args = {"systemctl", "--global", "--quiet", "--no-reload"};
  std::string root = tessoryRoot();
  if (!root.empty()) args.push_back("--root=" + root);
  args.push_back(verb);
  args.push_back(unit);
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must be complete by now and stay alive until
  // the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal may interrupt the wait; repeating it collects the exit status and leaves no zombie
  // behind.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Lines "Key=value" of a unit file, by key (the last one wins).
std::string unitValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line, value;
  while (std::getline(in, line)) {
    // The '=' must come right after the key, so asking for "ExecStart" does not match a line
    // "ExecStartPre=...".
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      value = line.substr(key.size() + 1);
  }
  return value;
}

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

}  // namespace

std::string TaskScheduler::UnitDirectory() { return tessoryRoot() + "/etc/systemd/user"; }
std::string TaskScheduler::ServiceUnitPath(std::string_view name) {
  return UnitDirectory() + "/" + unitName(name) + ".service";
}
std::string TaskScheduler::TimerUnitPath(std::string_view name) {
  return UnitDirectory() + "/" + unitName(name) + ".timer";
}

// Turns an ISO 8601 duration into a systemd time span: "P1DT2H30M" becomes "1d 2h 30min". Digits
// gather in `number` until a designator closes them, and `next` moves past the unit used, so
// repeated or misordered units fail. Years, months and fractions are refused. On failure `result`
// is empty.
bool TaskScheduler::ToSystemdTimeSpan(std::string_view iso, std::string& result) {
  result.clear();
  std::string span;
  if (iso.size() < 2 || iso[0] != 'P') return false;
  static constexpr struct {
    char designator;
    bool timePart;
    const char* unit;
  } kUnits[] = {{'W', false, "w"}, {'D', false, "d"}, {'H', true, "h"}, {'M', true, "min"}, {'S', true, "s"}};
  size_t next = 0;  // units come in the order of kUnits, each at most once
  bool inTime = false, any = false;
  std::string number;
  for (size_t i = 1; i < iso.size(); ++i) {
    char c = iso[i];
    if (c >= '0' && c <= '9') {
      // Nine digits at most keep the value within what std::stoul can return even where unsigned
      // long has 32 bits, so it cannot throw.
      if (number.size() >= 9) return false;
      number += c;
      continue;
    }
    if (c == 'T') {
      // Refuses a second 'T', digits without a designator before it, and a 'T' with nothing after
      // it, as in "P1DT".
      if (inTime || !number.empty() || i + 1 == iso.size()) return false;
      inTime = true;
      continue;
    }
    if (number.empty()) return false;
    // The search compares timePart too, so 'M' matches minutes only after the 'T'; "P1M", a month,
    // finds no unit.
    size_t u = next;
    while (u < std::size(kUnits) && !(kUnits[u].designator == c && kUnits[u].timePart == inTime)) ++u;
    if (u == std::size(kUnits)) return false;
    next = u + 1;
    if (!span.empty()) span += ' ';
    span += std::to_string(std::stoul(number)) + kUnits[u].unit;
    number.clear();
    any = true;
  }
  if (!number.empty() || !any) return false;
  result = std::move(span);
  return true;
}

uint32_t TaskScheduler::CreateTask(const ScheduledTask& task) {
  // The arguments are checked in full before DeleteTask runs, so an invalid request leaves an
  // existing task untouched. The command must be an absolute path.
  if (!validName(task.name) || task.command.empty() || task.command[0].empty() || task.command[0][0] != '/')
    return WIN_INVALID_PARAMETER;
  for (const std::string& word : task.command)
    if (!carriable(word)) return WIN_INVALID_PARAMETER;
  if (!task.workingDirectory.empty() && task.workingDirectory[0] != '/') return WIN_INVALID_PARAMETER;
  if (!carriable(task.author) || !carriable(task.workingDirectory) || !carriable(task.delay) || !carriable(task.interval)) return WIN_INVALID_PARAMETER;
  std::string delaySpan, intervalSpan;
  if (!task.delay.empty() && !ToSystemdTimeSpan(task.delay, delaySpan)) return WIN_INVALID_PARAMETER;
  if (!task.interval.empty() && !ToSystemdTimeSpan(task.interval, intervalSpan)) return WIN_INVALID_PARAMETER;
  // Decides which unit gets the [Install] section and is enabled: the timer when there is a
  // schedule, otherwise the service itself, started with the user's default target.
  const bool timed = !task.delay.empty() || !task.interval.empty();

  // Create or update: whatever was registered under the name goes first.
  if (uint32_t err = DeleteTask(task.name)) return err;
  if (makeDirectories(UnitDirectory(), 0755) != 0) return WIN_ACCESS_DENIED;

  std::string exec;
  // The prefix is written without quotes. Since quoteWord starts with a quote, QueryTask can tell
  // it from a command that is itself pkexec.
  if (task.highestRunLevel) exec = std::string(kPkexec) + " ";
  for (size_t i = 0; i < task.command.size(); ++i) exec += (i ? " " : "") + quoteWord(task.command[i]);

  std::string service = "[Unit]\nDescription=Tessory task " + escapeSpecifiers(task.name) + "\n";
  service += "X-Tessory-Author=" + task.author + "\n";
  service += "\n[Service]\nType=oneshot\nExecStart=" + exec + "\n";
  if (!task.workingDirectory.empty()) service += "WorkingDirectory=" + escapeSpecifiers(task.workingDirectory) + "\n";
  if (!timed) service += "\n[Install]\nWantedBy=default.target\n";
  const std::string servicePath = ServiceUnitPath(task.name);
  const std::string timerPath = TimerUnitPath(task.name);
  if (!writeFileAtomically(servicePath, service)) return WIN_ACCESS_DENIED;
  if (timed) {
    std::string timer = "[Unit]\nDescription=Tessory task " + escapeSpecifiers(task.name) + " (schedule)\n\n[Timer]\n";
    // The manager starts at logon, so its start-up is the logon time.
    timer += "OnStartupSec=" + (delaySpan.empty() ? std::string("0") : delaySpan) + "\n";
    if (!intervalSpan.empty()) timer += "OnUnitActiveSec=" + intervalSpan + "\n";
    // Keeps the ISO text as given, because the span is not converted back: QueryTask returns these
    // values. systemd ignores keys that start with "X-".
    timer += "X-Tessory-Delay=" + task.delay + "\n";
    timer += "X-Tessory-Interval=" + task.interval + "\n";
    timer += "\n[Install]\nWantedBy=timers.target\n";
    if (!writeFileAtomically(timerPath, timer)) {
      std::remove(servicePath.c_str());
      return WIN_ACCESS_DENIED;
    }
  }
  const std::string unit = unitName(task.name) + (timed ? ".timer" : ".service");
  if (!systemctl("enable", unit)) {
    // A task that could not be enabled is taken back whole, so a later query does not find it.
    // Removing a timer that was never written does no harm.
    std::remove(servicePath.c_str());
    std::remove(timerPath.c_str());
    return WIN_GEN_FAILURE;
  }
  return WIN_SUCCESS;
}

uint32_t TaskScheduler::QueryTask(std::string_view name, ScheduledTask& task) {
  // Cleared first, so a failed query leaves no values from an earlier one.
  task = ScheduledTask{};
  if (!validName(name)) return WIN_INVALID_PARAMETER;
  std::string service;
  if (!readFile(ServiceUnitPath(name), service)) return WIN_FILE_NOT_FOUND;
  std::vector<std::string> words;
  std::string exec = unitValue(service, "ExecStart");
  std::string pkexecPrefix = std::string(kPkexec) + " ";
  bool elevated = exec.compare(0, pkexecPrefix.size(), pkexecPrefix) == 0;
  // The words must parse, and there must be at least one; otherwise the file exists but does not
  // describe a task.
  if (!unquoteWords(elevated ? std::string_view(exec).substr(pkexecPrefix.size()) : exec, words) || words.empty())
    return WIN_BADDB;
  task.name = std::string(name);
  task.author = unitValue(service, "X-Tessory-Author");
  task.command = std::move(words);
  task.highestRunLevel = elevated;
  task.workingDirectory = unescapeSpecifiers(unitValue(service, "WorkingDirectory"));
  std::string timer;
  // A missing timer is no error: the task has no schedule, and its delay and interval stay empty.
  if (readFile(TimerUnitPath(name), timer)) {
    task.delay = unitValue(timer, "X-Tessory-Delay");
    task.interval = unitValue(timer, "X-Tessory-Interval");
  }
  return WIN_SUCCESS;
}

uint32_t TaskScheduler::DeleteTask(std::string_view name) {
  if (!validName(name)) return WIN_INVALID_PARAMETER;
  const std::string servicePath = ServiceUnitPath(name);
  const std::string timerPath = TimerUnitPath(name);
  // Disable first, while the files still say what was enabled.
  for (const std::string& path : {timerPath, servicePath}) {
    // Files that do not exist are skipped, so deleting an unknown task succeeds. CreateTask relies
    // on this for a name used for the first time.
    if (!fileExists(path)) continue;
    const std::string unit = path.substr(path.rfind('/') + 1);
    if (!systemctl("disable", unit)) return WIN_GEN_FAILURE;
    // The file may have vanished after the check above; that already is the wanted result, so only
    // other errors are reported.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return winErrorFromErrno(errno);
  }
  return WIN_SUCCESS;
}

}  // namespace platform
