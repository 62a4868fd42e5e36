// The report's texts and rules that need no server: error texts, size texts,
// category order, the ticket text, the attachment area's height and the
// ticket-created box.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <sys/stat.h>
#include <unistd.h>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ReportTestSupport.h"
#include "backoffice/src/BackOfficeError.h"
#include "report/CAttachedFileWidget.h"
#include "report/CSendReportDialog.h"
#include "report/CSuccessTicketCreationMB.h"
#include "report/GetBackOfficeErrorMessage.h"

namespace {

// Covers zero, rows of the table, gaps between them and numbers far outside it. The gaps show the
// signed form: 0xb0000003 is 2952790019 unsigned, and minus 4294967296 that is -1342177277.
TEST(BackOfficeErrorMessage, Table) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {0xb0000001, "Internal program error"},
      {0xb0000002, "Incorrect parameters"},
      {0xb000002b, "Problems sending network requests"},
      {0xb000002c, "Internal server error"},
      {0xb000002d, "Bad server response"},
      {0xb000002e, "Customer has no permission for this action"},
      {0xb000002f, "Authentication failed: your login details are incorrect. Please try again."},
      {0xb0000030, "Wrong password"},
      {0xb0000031, "Wrong BO client Id"},
      {0xb0000032, "Session Id is incorrect"},
      {0xb0000035, "This user already exists"},
      {0xb0000036, "User is not found"},
      {0xb0000037, "Can not connect to Facebook"},
      {0xb0000039, "Social network is not found"},
      {0xb000003a, "Customer e-mail is required"},
      {0xb000003b, "Customer first name is required"},
      {0xb000003d, "Customer didn't agree with the policy"},
      {0xb0000003, "Error number -1342177277"},
      {0xb000000c, "Error number -1342177268"},
      {0xb0000033, "Error number -1342177229"},
      {5, "Error number 5"},
      {static_cast<uint32_t>(-1), "Error number -1"},
  };
  // The code is printed in hexadecimal on failure, so it can be found in the table directly.
  for (const Case& c : cases)
    EXPECT_EQ(GetBackOfficeErrorMessage(static_cast<int>(c.code)).toStdString(), c.text) << std::hex << c.code;
  // Compared by its start and end, so the support address in the middle can change without
  // breaking the test.
  QString inactive = GetBackOfficeErrorMessage(backoffice::BackOfficeError::kNotActivated);
  EXPECT_TRUE(inactive.startsWith("Customer is not activated. Please check your inbox for an e-mail from "));
  EXPECT_TRUE(inactive.endsWith(" and follow the link to confirm your Corvane account."));
}

// The unit changes at 1048576 bytes. Two decimals round up just below a limit: 1023 / 1024 is
// 0.999 and shows as 1.00, and 1048575 bytes show as 1024.00 kb, not 1.00 Mb. The last row is the
// largest 32-bit size.
TEST(AttachedFileWidget, SizeTexts) {
  struct Case {
    uint64_t size;
    const char* text;
  } cases[] = {{0, "(0.00 kb)"},          {1023, "(1.00 kb)"},          {1048575, "(1024.00 kb)"},
               {1048576, "(1.00 Mb)"},    {52428800, "(50.00 Mb)"},     {1572864, "(1.50 Mb)"},
               {4294967295u, "(4096.00 Mb)"}};
  for (const Case& c : cases) EXPECT_EQ(CAttachedFileWidget::SizeText(c.size).toStdString(), c.text) << c.size;
}

TEST(SendReport, CategoriesSortByBytesAndKeepTheServersOrderAmongEquals) {
  // The ids number the entries in the order received, so the sorted ids show where each one went.
  // Ids 3 and 4 have the same text and must not swap, which needs a stable sort.
  std::vector<backoffice::SecondaryClassifier> list = {
      {1, "beta"}, {2, "Alpha"}, {3, "alpha"}, {4, "alpha"}, {5, "\xC3\x84rger"}, {6, "alp"}, {7, ""}};
  CSendReportDialog::SortCategories(list);
  std::vector<int> ids;
  for (const auto& entry : list) ids.push_back(entry.id);
  // "" < "Alpha" < "alp" < "alpha" (3 then 4) < "beta" < "Ärger" (0xC3 above every ASCII byte).
  EXPECT_EQ(ids, (std::vector<int>{7, 2, 6, 3, 4, 1, 5}));
}

// The message has a line feed of its own, which must be kept; the three added lines bring the
// total to four.
TEST(SendReport, TicketTextAddsThreeLines) {
  const QString text = CSendReportDialog::ComposeTicketText("It fails.\nTwice.");
  EXPECT_EQ(text, "It fails.\nTwice.\nOS: " + QSysInfo::prettyProductName() + "\nkernel: " + QSysInfo::kernelType() +
                      " ver: " + QSysInfo::kernelVersion() + "\nCPU: " + QSysInfo::currentCpuArchitecture());
  EXPECT_EQ(text.count('\n'), 4);
}

// The height is margins, rows, the gaps between rows and one extra pixel, limited to 320. Eleven
// rows give 11 * 22 + 10 * 6 + 1 = 303; thirteen would give 286 + 72 + 1 = 359 and are cut to 320.
// With no rows there is no gap to count, and 1 remains.
TEST(SendReport, AttachmentAreaHeight) {
  struct Case {
    int count, row, margins, spacing, height;
  } cases[] = {{0, 22, 0, 6, 1}, {1, 22, 0, 6, 23}, {3, 22, 4, 6, 4 + 66 + 12 + 1}, {14, 22, 0, 6, 320},
               {11, 22, 0, 6, 303}, {13, 22, 0, 6, 320}};
  for (const Case& c : cases)
    EXPECT_EQ(CSendReportDialog::AttachmentAreaHeight(c.count, c.row, c.margins, c.spacing), c.height) << c.count;
}

// The box is never shown: the constructor sets all the texts, so they can be read at once.
TEST(TicketCreatedBox, ShowsTheNumberTheAddressAndTheLink) {
  CSuccessTicketCreationMB box(nullptr, "ann@example.org", 12345);
  const QString link = QString::fromStdString(GetAccountPortalUrl()) + "/#/dashboard/support/request/srs/12345/view";
  EXPECT_EQ(CSuccessTicketCreationMB::TicketLink(12345), link);
  const QString text = box.ui.TextLabel->text();
  EXPECT_TRUE(text.contains("(Ticket ID - 12345) has been created. Our Support Customer Service will contact you "
                            "soon at ann@example.org</font></p>"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("<a href=\"" + link + "\">" + link + "</a>")) << text.toStdString();
  EXPECT_TRUE(box.ui.TitleLabel->text().contains("Thank you for your feedback!"));
  // isHidden reports an explicit hide(), so it tells the button apart even though the box itself
  // is not on screen.
  EXPECT_TRUE(box.ui.cancelButton->isHidden());

  // Computed with the same factor and the same cast as in the constructor, so the checks hold at
  // any display scaling.
  const float f = GetDpiScale();
  const QString size = QString::number(static_cast<int>(64 * f));
  EXPECT_TRUE(box.ui.TitleLabel->text().contains("width=\"" + size + "\" height=\"" + size + "\""));
  // The label's parent is the content widget, because setLayout moved the form's widgets there;
  // that widget carries the minimum width.
  EXPECT_EQ(box.ui.TitleLabel->parentWidget()->minimumWidth(), static_cast<int>(560 * f));

  // An empty address leaves a gap in the sentence, but the paragraph must still be closed.
  CSuccessTicketCreationMB noAddress(nullptr, "", 7);
  EXPECT_TRUE(noAddress.ui.TextLabel->text().contains("contact you soon at </font></p>"));
}

// The browser runs as the user who started the GUI, never as root: a fake
// xdg-open first on PATH records who ran it with what.
TEST(TicketCreatedBox, TheLinkOpensAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the invoking user needs root";
  // The script runs as uid 65534, not as the owner of these files, so the folder must be open to
  // others, the record writable and the script executable for them.
  report::test::TempDir dir;
  ::chmod(dir.root().c_str(), 0755);
  // Starts empty, so that any content later proves the script ran.
  const std::string record = dir.write("opened.txt", "");
  ::chmod(record.c_str(), 0666);
  // Records one line: the uid it runs as, its HOME and its arguments.
  const std::string script = dir.write("xdg-open", "#!/bin/sh\necho \"$(id -u) $HOME $*\" > '" + record + "'\n");
  ::chmod(script.c_str(), 0755);
  // Kept to restore PATH at the end, so that later tests do not find the fake xdg-open.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir.root() + ":" + oldPath).c_str(), 1);
  ::setenv("PKEXEC_UID", "65534", 1);

  CSuccessTicketCreationMB box(nullptr, "ann@example.org", 815);
  // Emitted by hand in place of a click; the slot connected in the constructor runs as it would
  // for a user.
  emit box.ui.TextLabel->linkActivated(CSuccessTicketCreationMB::TicketLink(815));
  // The script runs in another process, so the test waits up to ten seconds for its line to
  // appear.
  EXPECT_TRUE(processEventsUntil([&] { return !report::test::readFile(record).empty(); }, std::chrono::seconds(10)));
  ::unsetenv("PKEXEC_UID");
  ::setenv("PATH", oldPath.c_str(), 1);
  // The sixth field of the passwd entry is the home folder. HOME has to match it, which shows that
  // the environment was switched along with the uid.
  const std::string passwd = report::test::run("getent passwd 65534 | cut -d: -f6").second;
  EXPECT_EQ(report::test::readFile(record),
            "65534 " + passwd.substr(0, passwd.find('\n')) + " " +
                CSuccessTicketCreationMB::TicketLink(815).toStdString() + "\n");
}

}  // namespace
