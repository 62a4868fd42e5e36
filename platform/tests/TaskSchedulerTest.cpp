// Tasks as systemd user units: what the files say, that systemd accepts them,
// that they are enabled for every user, and that deleting removes all of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/System.h"
#include "platform/TaskScheduler.h"
#include "platform/tests/TempRoot.h"

namespace {

using platform::ScheduledTask;
using platform::TaskScheduler;
namespace fs = std::filesystem;

// Tasks are created through TaskScheduler inside a temporary root, then checked from three sides:
// the unit files' text and symlinks on disk, the verdict of systemd-analyze, and the task that
// QueryTask reads back. Deleting or replacing a task must also clear the links that enabled it. A
// separate table covers the duration conversion, and the last test covers input that must be
// refused before a service file appears.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `systemd-analyze --user verify` needs a runtime directory of its own;
// `files` is quoted for the shell.
int verifyUnits(const std::string& runtime, const std::string& files) {
  // stderr is merged into the pipe, so the tool's complaints end up in the failure message.
  std::string command = "XDG_RUNTIME_DIR='" + runtime + "' systemd-analyze --user verify " + files + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  int status = ::pclose(p);
  // Any output counts as a failure, even with exit status 0, so warnings fail the test too. The
  // failure is recorded here, which is why callers ignore the result.
  if (status != 0 || !out.empty()) ADD_FAILURE() << "systemd-analyze says:\n" << out;
  return status;
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = root.path() + "/xdg";
    ::mkdir(runtime.c_str(), 0700);
  }
  // Path of the symlink that enables a unit for a target; systemd starts the units linked in a
  // target's .wants folder along with it.
  std::string wants(const std::string& target, const std::string& unit) const {
    return TaskScheduler::UnitDirectory() + "/" + target + ".wants/" + unit;
  }
  TempRoot root;
  std::string runtime;
};

// Units must come in falling order, each at most once, and time units only after the T: PT1M is a
// minute, while P1M, a month, is refused. A leading zero is dropped, so PT05M gives 5min.
TEST(TaskSchedulerSpan, IsoDurations) {
  struct Case {
    const char* iso;
    const char* span;  // nullptr: refused
  } cases[] = {
      {"PT24H", "24h"}, {"P7D", "7d"},   {"P1D", "1d"},   {"PT1M", "1min"}, {"PT1M30S", "1min 30s"},
      {"P1DT12H", "1d 12h"}, {"P2W", "2w"}, {"PT0S", "0s"}, {"PT05M", "5min"},
      {"", nullptr},  {"P", nullptr}, {"PT", nullptr}, {"P1M", nullptr}, {"P1Y", nullptr}, {"PT1D", nullptr},
      {"P1H", nullptr}, {"PT1H1H", nullptr}, {"PT1M1H", nullptr}, {"24h", nullptr}, {"PT-1H", nullptr},
      {"PT1.5H", nullptr}, {"PT1H ", nullptr}, {"P1DT", nullptr}, {"PT9999999999H", nullptr},
  };
  for (const Case& c : cases) {
    std::string span;
    EXPECT_EQ(TaskScheduler::ToSystemdTimeSpan(c.iso, span), c.span != nullptr) << c.iso;
    // A refused duration must also leave the output empty.
    EXPECT_EQ(span, c.span ? c.span : "") << c.iso;
  }
}

TEST_F(TaskSchedulerTest, PlainServiceAtLogon) {
  ScheduledTask task;
  task.name = "CorvaneInstaller";
  task.author = "ann";
  // Each argument holds something a unit file treats specially: a space, a percent sign, a dollar
  // sign, quotes and a backslash.
  task.command = {"/var/lib/tessory/Program Data/tUpdater", "--install", "50%", "$HOME", "say \"hi\"", "back\\slash"};
  task.highestRunLevel = true;
  ASSERT_EQ(TaskScheduler::CreateTask(task), 0u);
  const std::string service = TaskScheduler::ServiceUnitPath("CorvaneInstaller");
  EXPECT_EQ(service, root.path() + "/etc/systemd/user/CorvaneInstaller.service");
  EXPECT_FALSE(fs::exists(TaskScheduler::TimerUnitPath("CorvaneInstaller")));
  EXPECT_TRUE(fs::is_symlink(wants("default.target", "CorvaneInstaller.service")));
  std::string text = readText(service);
  // In ExecStart systemd expands % specifiers and $ variables, so both are doubled to stay
  // literal: 50% is written as 50%%. Quotes and backslashes get a backslash. The pkexec prefix
  // comes from highestRunLevel.
  EXPECT_NE(text.find("ExecStart=/usr/bin/pkexec \"/var/lib/tessory/Program Data/tUpdater\" \"--install\" \"50%%\" "
                      "\"$$HOME\" \"say \\\"hi\\\"\" \"back\\\\slash\"\n"),
            std::string::npos)
      << text;
  verifyUnits(runtime, "'" + service + "'");

  ScheduledTask back;
  ASSERT_EQ(TaskScheduler::QueryTask("CorvaneInstaller", back), 0u);
  // Reading back must undo the escaping and drop the pkexec prefix, which returns as
  // highestRunLevel instead.
  EXPECT_EQ(back.command, task.command);
  EXPECT_TRUE(back.highestRunLevel);
  EXPECT_EQ(back.author, "ann");
  EXPECT_EQ(back.interval, "");

  ASSERT_EQ(TaskScheduler::DeleteTask("CorvaneInstaller"), 0u);
  EXPECT_FALSE(fs::exists(service));
  // is_symlink looks at the link itself; exists would follow it and report false for a dangling
  // link left behind.
  EXPECT_FALSE(fs::is_symlink(wants("default.target", "CorvaneInstaller.service")));
  EXPECT_EQ(TaskScheduler::QueryTask("CorvaneInstaller", back), platform::WIN_FILE_NOT_FOUND);
  EXPECT_EQ(TaskScheduler::DeleteTask("CorvaneInstaller"), 0u);  // missing is fine
}

TEST_F(TaskSchedulerTest, RepeatingTaskIsATimerAndReplacingSwitchesKinds) {
  ScheduledTask task;
  task.name = "ZERO Virirod";  // a space: the unit name escapes it
  task.command = {"/bin/true", "--check"};
  task.delay = "PT1M";
  task.interval = "PT24H";
  task.workingDirectory = "/opt/tessory";
  ASSERT_EQ(TaskScheduler::CreateTask(task), 0u);
  std::string timer = readText(TaskScheduler::TimerUnitPath(task.name));
  // The interval is stored twice: as a systemd time span for the timer, and in its ISO form under
  // an X- key, which systemd ignores.
  for (const char* line : {"OnStartupSec=1min\n", "OnUnitActiveSec=24h\n", "X-Tessory-Interval=PT24H\n",
                           "WantedBy=timers.target\n"})
    EXPECT_NE(timer.find(line), std::string::npos) << line;
  // With a timer, only the timer is enabled; an [Install] section in the service would let it be
  // started at logon as well.
  EXPECT_EQ(readText(TaskScheduler::ServiceUnitPath(task.name)).find("[Install]"), std::string::npos);
  // The package's purge finds the product's task units by their X-Tessory- keys.
  EXPECT_NE(readText(TaskScheduler::ServiceUnitPath(task.name)).find("\nX-Tessory-"), std::string::npos);
  // A space is byte 0x20, hence \x20 in the unit name.
  EXPECT_EQ(TaskScheduler::TimerUnitPath(task.name), TaskScheduler::UnitDirectory() + "/ZERO\\x20Virirod.timer");
  EXPECT_TRUE(fs::is_symlink(wants("timers.target", "ZERO\\x20Virirod.timer")));
  // The single quotes keep the shell from eating the backslash in \x20.
  verifyUnits(runtime, "'" + TaskScheduler::ServiceUnitPath(task.name) + "' '" + TaskScheduler::TimerUnitPath(task.name) + "'");
  ScheduledTask back;
  ASSERT_EQ(TaskScheduler::QueryTask(task.name, back), 0u);
  EXPECT_EQ(back.interval, "PT24H");
  EXPECT_EQ(back.delay, "PT1M");
  EXPECT_EQ(back.workingDirectory, "/opt/tessory");
  EXPECT_FALSE(back.highestRunLevel);

  // The same name again, now without a schedule: the timer goes away.
  task.delay.clear();
  task.interval.clear();
  // No DeleteTask in between: CreateTask itself must remove the old timer and its link, and enable
  // the service under default.target instead.
  ASSERT_EQ(TaskScheduler::CreateTask(task), 0u);
  EXPECT_FALSE(fs::exists(TaskScheduler::TimerUnitPath(task.name)));
  EXPECT_FALSE(fs::is_symlink(wants("timers.target", "ZERO\\x20Virirod.timer")));
  EXPECT_TRUE(fs::is_symlink(wants("default.target", "ZERO\\x20Virirod.service")));
  ASSERT_EQ(TaskScheduler::DeleteTask(task.name), 0u);
  EXPECT_FALSE(fs::exists(wants("default.target", "ZERO\\x20Virirod.service")));
  EXPECT_FALSE(fs::exists(TaskScheduler::ServiceUnitPath(task.name)));
}

TEST_F(TaskSchedulerTest, BadTasksAreRefusedAndLeaveNothing) {
  ScheduledTask good;
  good.name = "t";
  good.command = {"/bin/true"};
  // Copies the valid task and applies one change, so a refusal can only come from that change.
  auto with = [&](auto change) {
    ScheduledTask t = good;
    change(t);
    return TaskScheduler::CreateTask(t);
  };
  EXPECT_EQ(with([](ScheduledTask& t) { t.name = ""; }), platform::WIN_INVALID_PARAMETER);
  // The name becomes part of a file path, so a slash could lead out of the unit directory.
  EXPECT_EQ(with([](ScheduledTask& t) { t.name = "../x"; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.name = "a\nb"; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.name = std::string(51, 'x'); }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.command = {}; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.command = {"relative/prog"}; }), platform::WIN_INVALID_PARAMETER);
  // A line break inside an argument would end the ExecStart line and let the rest be read as a
  // directive of its own.
  EXPECT_EQ(with([](ScheduledTask& t) { t.command.push_back("a\nExecStartPre=/bin/evil"); }),
            platform::WIN_INVALID_PARAMETER);
  // The author is written to the unit file as well, where a line break could open a new section.
  EXPECT_EQ(with([](ScheduledTask& t) { t.author = "x\n[Service]"; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.interval = "P1M"; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(with([](ScheduledTask& t) { t.workingDirectory = "rel"; }), platform::WIN_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(TaskScheduler::ServiceUnitPath("t")));
  // An invalid name is an error here, unlike a valid name with no task, which DeleteTask accepts
  // with 0.
  EXPECT_EQ(TaskScheduler::DeleteTask("../etc"), platform::WIN_INVALID_PARAMETER);
}

}  // namespace
