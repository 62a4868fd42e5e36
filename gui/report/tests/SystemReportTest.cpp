// The system report: the sys_info.txt layout from the fact reader, and the
// journal export through whatever journalctl is first on PATH (fakes here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "ReportTestSupport.h"
#include "SystemInformation.h"
#include "platform/WmiFacts.h"
#include "report/CSendReportDialog.h"

namespace {

using namespace report::test;

// PATH with a folder of fake programs in front, restored at the end.
class FakePrograms {
 public:
  // A PATH that is not set is saved as an empty string, because building a std::string from
  // getenv's null pointer is undefined behaviour.
  FakePrograms() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (m_dir.root() + ":" + m_oldPath).c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", m_oldPath.c_str(), 1); }
  // The `#!/bin/sh` line and the 0755 mode are both needed: without the execute bits a PATH lookup
  // would pass over the file and go on to a real program of that name.
  void add(const std::string& name, const std::string& script) {
    writeFile(m_dir.path(name), "#!/bin/sh\n" + script);
    ::chmod(m_dir.path(name).c_str(), 0755);
  }
  // PATH then holds the fake folder alone, so a journalctl installed on the machine cannot be
  // found either.
  void hideEverything() { ::setenv("PATH", m_dir.root().c_str(), 1); }

 private:
  // Members are destroyed after the destructor's body, so PATH is already restored when this
  // folder's object goes.
  TempDir m_dir;
  std::string m_oldPath;
};

// Builds the expected file from the same queries the report runs, so the machine's own facts match
// wherever the test runs, while banners, order and blank lines are fixed here. Queries 0 to 3 are
// the system's, 4 is the service and 5 to 12 are the drivers.
std::string expectedSysInfo() {
  const QStringList q = CSendReportDialog::SystemReportQueries();
  // The line feed is added to whatever the query gave, so an empty answer still leaves one blank
  // line in the report.
  auto block = [&](int i) { return QueryWmiText(q[i]).toStdString() + "\n"; };
  std::string text =
      "******************************** SYSTEM SUMMARY **********************************\n"
      "******************************* OPERATION SYSTEM *********************************\n" +
      block(0) + "********************************** SYSTEM BIOS ***********************************\n" +
      "BiosMode = " + GetFirmwareTypeName().toStdString() + "\n" + block(1) +
      "********************************* DISKS DRIVES ***********************************\n" + block(2) +
      "********************************** SYSTEM PART ***********************************\n" + block(3) +
      "*************************** PRODUCT COMPONENTS DATA ******************************\n"
      "******************************* PRODUCT SERVICES *********************************\n" +
      block(4) + "******************************** PRODUCT DRIVERS *********************************\n";
  // The eight driver answers follow one another under a single banner.
  for (int i = 5; i < 13; ++i) text += block(i);
  return text + "*********************************** END INFO ************************************\n";
}

TEST(SystemReport, WritesTheSummaryAndTheJournalExport) {
  ProductFolders folders;
  std::filesystem::create_directories(folders.root() + "/run/tessory");
  // This line is where the service facts checked below come from: 4321 comes back as ProcessId,
  // with State = Running. It has to be written before the report is collected, and stay for
  // expectedSysInfo to read the same facts.
  writeFile(folders.root() + "/run/tessory/CorvaneAPFSMounter.status", "4 4321\n");
  FakePrograms programs;
  // The fake echoes its arguments, so the export file itself shows the command line that the
  // report used.
  programs.add("journalctl", "echo \"__CURSOR=s=1\"\necho \"ARGS=$*\"\n");
  TempDir dir;
  CSendReportDialog::CollectSystemReport(QString::fromStdString(dir.root() + "/"), 10000);

  const QStringList queries = CSendReportDialog::SystemReportQueries();
  ASSERT_EQ(queries.size(), 13);
  EXPECT_EQ(queries[4], "Select * from Win32_Service WHERE Name = 'CorvaneAPFSMounter'");
  EXPECT_EQ(queries[5], "Select * from Win32_SystemDriver WHERE Name = 'dokan'");
  EXPECT_EQ(QueryWmiText(queries[4]),
            "Name = CorvaneAPFSMounter\nProcessId = 4321\nStarted = TRUE\nState = Running\n");

  const std::string info = readFile(dir.path("sys_info.txt"));
  EXPECT_EQ(info, expectedSysInfo());
  std::istringstream lines(info);
  int banners = 0;
  // Checks the banners by width, apart from the full comparison above: 82 characters, save the END
  // INFO line with 81. The test for an empty line comes first because the answers' blank lines
  // have no first character to look at.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '*') continue;
    ++banners;
    EXPECT_EQ(line.size(), line.find("END INFO") == std::string::npos ? 82u : 81u) << line;
  }
  EXPECT_EQ(banners, 9);
  // journalctl takes several matches on one field as alternatives, so these three identifiers
  // select the entries of any of the three programs.
  EXPECT_EQ(readFile(dir.path("sys_events.evtx")),
            "__CURSOR=s=1\nARGS=--system -o export --no-pager SYSLOG_IDENTIFIER=corvane_service "
            "SYSLOG_IDENTIFIER=tessgui SYSLOG_IDENTIFIER=tessory-net\n");
  EXPECT_EQ(fileMode(dir.path("sys_info.txt")), 0600u);
  EXPECT_EQ(fileMode(dir.path("sys_events.evtx")), 0600u);
}

TEST(SystemReport, AnExportThatHangsIsKilledAfterTheTimeOut) {
  FakePrograms programs;
  // `exec` turns the shell into the sleep, so killing the started process ends the sleep too and
  // leaves no child holding the output open.
  programs.add("journalctl", "echo \"__CURSOR=s=1\"\nexec sleep 300\n");
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  CSendReportDialog::CollectSystemReport(QString::fromStdString(dir.root() + "/"), 300);
  // A hang guard, minutes away from the export's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // What the program wrote before it was killed stays in the export.
  EXPECT_EQ(readFile(dir.path("sys_events.evtx")), "__CURSOR=s=1\n");
}

TEST(SystemReport, WithoutJournalctlTheExportIsEmptyAndWithoutTheFolderNothingIsWritten) {
  FakePrograms programs;
  programs.hideEverything();
  TempDir dir;
  CSendReportDialog::CollectSystemReport(QString::fromStdString(dir.root() + "/"), 1000);
  EXPECT_TRUE(std::filesystem::exists(dir.path("sys_info.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("sys_events.evtx")));
  EXPECT_EQ(std::filesystem::file_size(dir.path("sys_events.evtx")), 0u);

  // A missing target folder is not created; the call simply leaves nothing behind.
  CSendReportDialog::CollectSystemReport(QString::fromStdString(dir.path("missing/")), 1000);
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

TEST(WmiFacts, Queries) {
  // Queries that cannot be answered give an empty string: a service without status, an unknown
  // driver, a name with path parts, an unknown class, a column list instead of `*`, and no query
  // at all. Letter case of the keywords and the class makes no difference.
  ProductFolders folders;  // no service status in this root
  EXPECT_EQ(platform::queryWmiFacts("Select * from Win32_Service WHERE Name = 'CorvaneAPFSMounter'"), "");
  EXPECT_EQ(platform::queryWmiFacts("Select * from Win32_SystemDriver WHERE Name = 'no_such_module'"), "");
  EXPECT_EQ(platform::queryWmiFacts("Select * from Win32_SystemDriver WHERE Name = '../../etc'"), "");
  EXPECT_EQ(platform::queryWmiFacts("Select * from Win32_Printer"), "");
  EXPECT_EQ(platform::queryWmiFacts("Select Name from Win32_BIOS"), "");
  EXPECT_EQ(platform::queryWmiFacts(""), "");
  EXPECT_EQ(platform::queryWmiFacts("SELECT * FROM win32_operatingsystem"),
            platform::queryWmiFacts("Select * from Win32_OperatingSystem"));

  const std::string os = platform::queryWmiFacts("Select * from Win32_OperatingSystem");
  // The shell reads os-release itself, so quotes and escapes in PRETTY_NAME are resolved before
  // the comparison.
  auto [status, pretty] = run(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  if (!pretty.empty()) {
    // "Caption = " is 10 characters and the line feed is one more, so for a 12-character name the
    // first 23 characters are compared.
    EXPECT_EQ(os.substr(0, 10 + pretty.size() + 1), "Caption = " + pretty + "\n");
  }
  EXPECT_NE(os.find("\nOSArchitecture = x86_64\n"), std::string::npos) << os;

  const std::string dokan = platform::queryWmiFacts("Select * from Win32_SystemDriver WHERE Name = 'dokan'");
  // The driver counts as present exactly when /dev/fuse exists.
  EXPECT_EQ(dokan.empty(), !std::filesystem::exists("/dev/fuse"));
  EXPECT_EQ(platform::firmwareTypeName(),
            std::filesystem::exists("/sys/firmware/efi") ? "FirmwareTypeUefi" : "FirmwareTypeBios");
}

TEST(WmiFacts, FirmwareTypeFromSysfs) {
  ProductFolders dir;
  // Three outcomes from the folder given: one with an `efi` entry means UEFI, one that exists
  // without it means BIOS, and one that does not exist gives no verdict.
  const std::string uefi = dir.path("uefi"), bios = dir.path("bios");
  std::filesystem::create_directories(uefi + "/efi");
  std::filesystem::create_directories(bios + "/acpi");
  EXPECT_EQ(platform::firmwareTypeName(uefi), "FirmwareTypeUefi");
  EXPECT_EQ(platform::firmwareTypeName(bios), "FirmwareTypeBios");
  EXPECT_EQ(platform::firmwareTypeName(dir.path("no-sysfs")), "FirmwareTypeUnknown");
}

}  // namespace
