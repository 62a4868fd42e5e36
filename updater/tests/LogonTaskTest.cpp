// The resume task: registered as the install step asks for it, accepted by
// systemd, replaced by a second registration and gone after delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "LogonTask.h"
#include "platform/TaskScheduler.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;

// Holds one set of specs that registers successfully. The trigger and settings stay at their
// defaults, and tests copy a spec and change single fields to get the other cases.
class LogonTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    principal = {kResumeTaskName, u"host\\ann", TASK_RUNLEVEL_HIGHEST};
    action.path = u"/var/lib/tessory/ProgramData/Tessory by Corvane Software (Preview)/tUpdater";
    action.arguments = u"--install";
  }
  // The unit name is written out here while registration uses kResumeTaskName, so a change to the
  // constant's value makes these tests fail.
  std::string service() const { return platform::TaskScheduler::ServiceUnitPath("CorvaneInstaller"); }

  TempRoot root;
  TaskPrincipalSpec principal;
  LogonTriggerSpec trigger;
  ExecActionSpec action;
  TaskSettingsSpec settings;
};

TEST_F(LogonTaskTest, RegisterVerifyReplaceDelete) {
  ASSERT_TRUE(registerResumeTask(kResumeTaskName, u"ann", principal, trigger, action, settings));
  std::ifstream in(service());
  std::stringstream text;
  text << in.rdbuf();
  // The path contains spaces and parentheses, so it must be quoted as one word, apart from its
  // argument. The newline in the expected text shows that nothing follows the argument.
  EXPECT_NE(text.str().find("ExecStart=/usr/bin/pkexec \"/var/lib/tessory/ProgramData/Tessory by Corvane Software "
                            "(Preview)/tUpdater\" \"--install\"\n"),
            std::string::npos)
      << text.str();
  EXPECT_FALSE(fs::exists(platform::TaskScheduler::TimerUnitPath("CorvaneInstaller")));

  std::string runtime = root.path() + "/xdg";
  ::mkdir(runtime.c_str(), 0700);
  // The private runtime folder lets the user-mode check run without relying on a login session's
  // own. popen reads standard output only, hence the redirection of the error stream.
  std::string command = "XDG_RUNTIME_DIR='" + runtime + "' systemd-analyze --user verify '" + service() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) said.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << said;
  // A warning need not change the exit status, so the output has to be empty as well.
  EXPECT_EQ(said, "");

  // Create or update: a second registration replaces the first.
  action.arguments = u"--install \"two words\"";
  ASSERT_TRUE(registerResumeTask(kResumeTaskName, u"ann", principal, trigger, action, settings));
  platform::ScheduledTask task;
  ASSERT_EQ(platform::TaskScheduler::QueryTask("CorvaneInstaller", task), 0u);
  // The three words are the program, --install and "two words", the quoted pair counting as one.
  // The pkexec prefix is not among them; the run level comes back in highestRunLevel.
  EXPECT_EQ(task.command.size(), 3u);
  EXPECT_EQ(task.command.back(), "two words");
  EXPECT_TRUE(task.highestRunLevel);

  EXPECT_TRUE(deleteResumeTask(kResumeTaskName));
  EXPECT_FALSE(fs::exists(service()));
  EXPECT_FALSE(fs::exists(platform::TaskScheduler::UnitDirectory() + "/default.target.wants/CorvaneInstaller.service"));
  EXPECT_TRUE(deleteResumeTask(kResumeTaskName));  // nothing to delete is still success
}

TEST_F(LogonTaskTest, OnlyLogonTriggersAndExecActions) {
  // Each refused spec is a copy of the good one with a single field changed, so only that field
  // can cause the refusal.
  LogonTriggerSpec daily = trigger;
  daily.triggerType = 2;
  EXPECT_FALSE(registerResumeTask(kResumeTaskName, u"ann", principal, daily, action, settings));
  ExecActionSpec mail = action;
  mail.actionType = 6;
  EXPECT_FALSE(registerResumeTask(kResumeTaskName, u"ann", principal, trigger, mail, settings));
  ExecActionSpec longPath = action;
  // 301 characters with the leading slash, refused for its length.
  longPath.path = u"/" + std::u16string(300, u'x');
  EXPECT_FALSE(registerResumeTask(kResumeTaskName, u"ann", principal, trigger, longPath, settings));
  // Has to come before the accepted registration below, which does write the unit.
  EXPECT_FALSE(fs::exists(service()));

  TaskPrincipalSpec plain = principal;
  plain.runLevel = TASK_RUNLEVEL_LUA;
  LogonTriggerSpec later = trigger;
  later.delay = u"PT1M";
  ASSERT_TRUE(registerResumeTask(kResumeTaskName, u"ann", plain, later, action, settings));
  platform::ScheduledTask task;
  ASSERT_EQ(platform::TaskScheduler::QueryTask("CorvaneInstaller", task), 0u);
  EXPECT_FALSE(task.highestRunLevel);
  // The delay comes back in the form it was given, an ISO 8601 duration of one minute.
  EXPECT_EQ(task.delay, "PT1M");
  EXPECT_TRUE(deleteResumeTask(kResumeTaskName));
}

TEST(SplitArguments, Table) {
  EXPECT_EQ(splitArguments(""), std::vector<std::string>{});
  EXPECT_EQ(splitArguments("--install"), std::vector<std::string>{"--install"});
  // Runs of spaces and tabs separate words without making empty ones, at either end too.
  EXPECT_EQ(splitArguments("  a  b\t"), (std::vector<std::string>{"a", "b"}));
  // Quotes keep the space inside a word and are themselves removed, so an empty pair still yields
  // an empty argument.
  EXPECT_EQ(splitArguments("a \"b c\" \"\""), (std::vector<std::string>{"a", "b c", ""}));
}

}  // namespace
