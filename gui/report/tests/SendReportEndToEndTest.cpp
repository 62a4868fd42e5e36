// The support report end to end: the GUI's code against the back-office HTTPS
// test server on 127.0.0.1. Stored credentials sign in at start-up; the
// dialog lists the server's categories, packs and uploads the report and
// creates the ticket; failures show their texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "DravikQtGuiClient.h"
#include "GuiTestSupport.h"
#include "ReportTestSupport.h"
#include "ServiceLayer.h"
#include "backoffice/src/BackOfficeManager.h"
#include "backoffice/tests/HttpsTestServer.h"
#include "report/CSendReportDialog.h"
#include "report/PackFilesToZip.h"

namespace {

using namespace report::test;
using backoffice::test::HttpsTestServer;
using backoffice::test::ReceivedRequest;

// Must equal the boundary the client sends: zipOfUpload takes its length to find where the zip
// ends.
const std::string kBoundary = "CORVANE_REPORT_DELIMITER_1BEF0A57BE110FD467A";

// Gives the requests whose path equals the given one, in the order the server lists them. The
// tests use the count to show that something was sent once, or not at all.
std::vector<ReceivedRequest> requestsTo(const HttpsTestServer& server, const std::string& path) {
  std::vector<ReceivedRequest> out;
  for (ReceivedRequest& request : server.received()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

// The zip inside an upload's multipart body.
std::string zipOfUpload(const ReceivedRequest& upload) {
  // The first blank line ends the part's headers, and the zip follows it. Later blank lines may
  // belong to the zip's own bytes, so the end is found by length: the closing delimiter is 52
  // bytes, 44 of them the boundary.
  size_t start = upload.body.find("\r\n\r\n");
  std::string tail = "\r\n--" + kBoundary + "--\r\n";
  // Without this check a short body would make the unsigned subtraction below wrap to a huge
  // length.
  if (start == std::string::npos || upload.body.size() < start + 4 + tail.size()) return {};
  return upload.body.substr(start + 4, upload.body.size() - start - 4 - tail.size());
}

// Entry names of an archive that unzip tests clean, else an empty set.
std::set<std::string> testedEntries(const std::string& archive) {
  auto [tested, testOutput] = run("unzip -t '" + archive + "' 2>&1");
  EXPECT_EQ(tested, 0) << testOutput;
  // Here the script stands in single quotes for the shell, so Python's own strings need double
  // ones. The names come back one to a line.
  auto [status, names] = run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                             "assert z.testzip() is None; print(\"\\n\".join(z.namelist()))' '" + archive + "'");
  EXPECT_EQ(status, 0);
  // A set, so that comparisons do not depend on the order of packing.
  std::set<std::string> out;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);) {
    // For an archive without entries Python still prints one newline, which must not count as a
    // name.
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::string entryText(const std::string& archive, const std::string& name) {
  // unzip -p writes the bare contents without headings. It reads the name as a pattern, so names
  // with characters such as * or [ would not be taken literally.
  return run("unzip -p '" + archive + "' '" + name + "'").second;
}

// Send runs on past the click: this waits until its outcome has been shown.
void sendAndWait(CSendReportDialog& dialog) {
  dialog.OnSendReportSlot();
  // The wait runs the event loop, which the send needs in order to go on. It gives up after two
  // minutes and fails the test instead of hanging.
  EXPECT_TRUE(processEventsUntil([&] { return !dialog.IsSending(); }, std::chrono::seconds(120)));
}

// Rich text as the label shows it to the user.
QString shownText(const QString& richText) {
  // Markup takes effect here and vanishes from the text, while escaped markup comes out as literal
  // characters. That difference shows whether a name was escaped; a line break becomes a newline.
  QTextDocument document;
  document.setHtml(richText);
  return document.toPlainText();
}

// One test's world: product folders, a working folder with both logs, a fake
// journalctl, the server and an initialised facade.
class SendReportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() answers with an empty string on success and otherwise with the reason.
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    server.useForClient();
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::create_directories(folders.path("work"));
    // The logs are written by relative name, and the report picks them up from the current folder,
    // so the process has to move there first.
    std::filesystem::current_path(folders.path("work"));
    writeFile("CorvaneMounter.log", "service log line\n");
    writeFile("DravikUI.log", "gui log line\n");
    std::filesystem::create_directories(folders.path("bin"));
    // A slow export: the send must wait for the collector to finish it.
    writeFile(folders.path("bin/journalctl"), "#!/bin/sh\nsleep 1\necho \"MESSAGE=late journal line\"\n");
    ::chmod(folders.path("bin/journalctl").c_str(), 0755);
    // Copied into a string because setenv may invalidate what getenv returned. The fake's folder
    // goes in front of the old PATH, which must remain for the script's own sleep.
    m_oldPath = std::getenv("PATH");
    ::setenv("PATH", (folders.path("bin") + ":" + m_oldPath).c_str(), 1);
    // Comes after useForClient(), so that the facade starts out with the test server.
    facade->Initialize(1);
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    // Leaves the working folder before the members, and with them the product folders, are
    // destroyed.
    std::filesystem::current_path(m_oldCwd);
  }

  void signIn() {
    // The stored text is the login, a newline and the password.
    ServiceLayer::SaveAuthBlob(folders.productDataPath(), "ann\nsecret");
    ASSERT_TRUE(ServiceLayer::SignInWithStoredCredentials(*facade));
  }

  // Members are destroyed in reverse order: the fixture lets go of the facade before the server
  // goes, and the folders outlast both.
  ProductFolders folders;
  HttpsTestServer server;
  std::shared_ptr<backoffice::BackOfficeManager> facade = std::make_shared<backoffice::BackOfficeManager>();
  std::filesystem::path m_oldCwd;
  std::string m_oldPath;
};

TEST_F(SendReportEndToEnd, StoredCredentialsSignInAtStartUp) {
  // Nothing is stored yet, so sign-in must fail without asking the server.
  EXPECT_FALSE(ServiceLayer::SignInWithStoredCredentials(*facade));
  EXPECT_TRUE(requestsTo(server, "/rest/rs/customer/session").empty());

  // The login ends at the first newline; the second one belongs to the password and must not
  // disturb the login.
  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "ann@example.org\npass\nword");
  EXPECT_TRUE(ServiceLayer::SignInWithStoredCredentials(*facade));
  EXPECT_TRUE(facade->IsSignedIn());
  auto sessions = requestsTo(server, "/rest/rs/customer/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].header("loginOrEmail"), "ann@example.org");
  EXPECT_TRUE(sessions[0].problems.empty());

  // A refused login must also end the session that the earlier sign-in opened.
  server.setBehaviour(R"({"/rest/rs/customer/session": {"status": 401}})");
  EXPECT_FALSE(ServiceLayer::SignInWithStoredCredentials(*facade));
  EXPECT_FALSE(facade->IsSignedIn());
}

TEST_F(SendReportEndToEnd, SendUploadsTheReportAndShowsTheTicket) {
  signIn();
  // The server picks the family's categories; the dialog sorts them.
  auto category = [](int id, const char* name, const char* families) {
    // The body is itself a string inside the behaviour's JSON, so its quotes need a backslash that
    // survives C++: the server reads \"id\" and serves "id".
    return "{\\\"id\\\": " + std::to_string(id) + ", \\\"name\\\": \\\"" + name +
           "\\\", \\\"primaryClassifierId\\\": 1, \\\"productFamilyIds\\\": [" + families + "]}";
  };
  // Of the five, Aardvark belongs to family 3 alone and must not be shown, while Alpha names no
  // family and must be. The behaviour is set before the dialog is built because its constructor
  // fetches the list.
  server.setBehaviour(R"({"/rest/back-api/support/classifiers/secondary": {"body": "[)" + category(1, "beta", "24") +
                      ", " + category(2, "alpha", "24") + ", " + category(3, "Alpha", "") + ", " +
                      category(4, "alpha", "24") + ", " + category(5, "Aardvark", "3") + "]\"}}");
  // Crash dumps are looked for next to the running program, which is outside the test's own
  // folders. The process id in the names keeps test processes running side by side apart, and the
  // subfolder checks that only files are taken.
  const std::string dumps = QCoreApplication::applicationDirPath().toStdString() + "/crashdumps";
  const std::string dump = dumps + "/tessgui-" + std::to_string(::getpid()) + ".dmp";
  std::filesystem::create_directories(dumps + "/folder-" + std::to_string(::getpid()));
  writeFile(dump, "MDMP crash dump");
  TempDir attachments;
  const std::string attachment = attachments.write("my notes.txt", "what I did\n");

  ModalWatcher watcher;
  // The account and the categories are loaded by the time the constructor returns, so they are
  // checked without running the event loop.
  CSendReportDialog dialog(nullptr, facade);
  EXPECT_TRUE(dialog.IsSignedIn());
  EXPECT_TRUE(dialog.ui.CustomerInfoLabel->text().contains("Ann Lee</font>"));
  EXPECT_TRUE(dialog.ui.CustomerInfoLabel->text().contains("<br>ann@example.org</font>"));
  std::vector<std::pair<QString, int>> categories;
  for (int i = 0; i < dialog.ui.CategoryBox->count(); ++i)
    categories.emplace_back(dialog.ui.CategoryBox->itemText(i), dialog.ui.CategoryBox->itemData(i).toInt());
  // Alpha comes before both alphas although the server sent it after the first, and the two equal
  // names keep the order 2, 4.
  EXPECT_EQ(categories, (std::vector<std::pair<QString, int>>{{"Alpha", 3}, {"alpha", 2}, {"alpha", 4}, {"beta", 1}}));

  // Row 3 is beta with id 1, the subject and the classifier id expected in the ticket below.
  dialog.ui.CategoryBox->setCurrentIndex(3);
  dialog.ui.MessageTextEdit->setPlainText("The volume does not mount.");
  ASSERT_TRUE(dialog.AddAttachment(QString::fromStdString(attachment)));
  // Forgets the requests made by signing in and opening the dialog, so that what is counted later
  // comes from Send.
  server.reset();
  sendAndWait(dialog);
  // Removed before the checks, because an ASSERT that fails below would leave the dump for other
  // tests to pack.
  std::filesystem::remove(dump);
  std::filesystem::remove_all(dumps + "/folder-" + std::to_string(::getpid()));

  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.ticketCreated);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].kind, "ticket");
  const QString link = "https://account.corvane.example/#/dashboard/support/request/srs/815/view";
  EXPECT_TRUE(watcher.boxes()[0].text.contains("(Ticket ID - 815)"));
  EXPECT_TRUE(watcher.boxes()[0].text.contains("contact you soon at ann@example.org</font>"));
  EXPECT_TRUE(watcher.boxes()[0].text.contains("<a href=\"" + link + "\">" + link + "</a>"));

  auto uploads = requestsTo(server, "/rest/rs/storage/support-ticket");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].problems.empty());
  const std::string zip = folders.path("uploaded.zip");
  // unzip and Python read files, so the uploaded bytes go to disk first.
  writeFile(zip, zipOfUpload(uploads[0]));
  // Entry names are full paths without the leading slash, hence the substr(1) here and below.
  const std::string report = folders.dataFolder().substr(1) + "/report/";
  const std::set<std::string> expected = {report + "sys_info.txt", report + "sys_events.evtx",
                                          report + "CorvaneMounter.log", report + "DravikUI.log", dump.substr(1),
                                          attachment.substr(1)};
  // Equal sets show both that nothing is missing and that nothing extra, such as the crash dump
  // subfolder, was packed.
  EXPECT_EQ(testedEntries(zip), expected);
  // The fake journalctl prints this line after sleeping for a second, so finding it shows that
  // packing waited for the export.
  EXPECT_EQ(entryText(zip, report + "sys_events.evtx"), "MESSAGE=late journal line\n");
  EXPECT_EQ(entryText(zip, report + "CorvaneMounter.log"), "service log line\n");
  EXPECT_EQ(entryText(zip, attachment.substr(1)), "what I did\n");
  EXPECT_EQ(entryText(zip, report + "sys_info.txt").substr(0, 15), "***************");
  // The archive stays; the report folder is empty again.
  EXPECT_TRUE(std::filesystem::exists(folders.dataFolder() + "/report.zip"));
  EXPECT_TRUE(std::filesystem::is_empty(folders.dataFolder() + "/report"));

  auto tickets = requestsTo(server, "/rest/rs/support/tickets");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_TRUE(tickets[0].problems.empty());
  boost::property_tree::ptree ticket;
  std::istringstream body(tickets[0].body);
  boost::property_tree::read_json(body, ticket);
  EXPECT_EQ(ticket.get<std::string>("subject"), "beta");
  // The ticket carries the user's message as ComposeTicketText wraps it, not the bare text.
  EXPECT_EQ(ticket.get<std::string>("text"),
            CSendReportDialog::ComposeTicketText("The volume does not mount.").toStdString());
  // The property tree holds values as text, so ids are compared as strings whether or not the JSON
  // quotes them.
  EXPECT_EQ(ticket.get<std::string>("secondaryClassifierId"), "1");
  EXPECT_EQ(ticket.get<std::string>("osId"), "4");
  EXPECT_EQ(ticket.get<std::string>("productId"), "2565");
  EXPECT_EQ(ticket.get<std::string>("buildNumber"), "1.0.0");
  // A JSON array becomes children with empty keys, so the first file id is reached through begin()
  // and not by name.
  EXPECT_EQ(ticket.get_child("externalFileIds").begin()->second.data(), "4711");
}

TEST_F(SendReportEndToEnd, AServerFailureShowsItsTextAndCloses) {
  signIn();
  // Only the ticket request is made to fail; the steps before it get the server's usual answers.
  server.setBehaviour(R"({"/rest/rs/support/tickets": {"status": 500}})");
  ModalWatcher watcher;
  CSendReportDialog dialog(nullptr, facade);
  dialog.ui.MessageTextEdit->setPlainText("help");
  sendAndWait(dialog);
  // The dialog closes as accepted even though the server failed, so result() alone does not mean
  // success; ticketCreated tells the two apart.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.ticketCreated);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].kind, "message");
  EXPECT_EQ(watcher.boxes()[0].title, "Bug report");
  EXPECT_EQ(watcher.boxes()[0].text, "Internal server error");
}

TEST_F(SendReportEndToEnd, SendSignsInThroughTheSignalWhenThereIsNoSession) {
  ModalWatcher watcher;
  CSendReportDialog dialog(nullptr, facade);
  EXPECT_FALSE(dialog.IsSignedIn());
  // Connected without a receiver object, the lambda runs inside the emit. The session therefore
  // exists when the signal returns, and the same Send can go on without a second click.
  QObject::connect(&dialog, &CSendReportDialog::SignInSignal, [this] { facade->SignIn("ann", "secret"); });
  dialog.ui.MessageTextEdit->setPlainText("help");
  sendAndWait(dialog);
  EXPECT_TRUE(dialog.IsSignedIn());
  EXPECT_TRUE(dialog.ticketCreated);
  EXPECT_EQ(requestsTo(server, "/rest/rs/support/tickets").size(), 1u);
}

TEST_F(SendReportEndToEnd, APackingFailureShowsABoxAndKeepsTheDialogOpen) {
  signIn();
  // A folder where the archive should go: it cannot be written.
  std::filesystem::create_directories(folders.dataFolder() + "/report.zip/inside");
  ModalWatcher watcher;
  CSendReportDialog dialog(nullptr, facade);
  dialog.ui.MessageTextEdit->setPlainText("help");
  // Opening the dialog has already sent requests; they are dropped so that the empty list below
  // speaks for Send alone.
  server.reset();
  sendAndWait(dialog);
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].title, "Bug report");
  EXPECT_EQ(watcher.boxes()[0].text, "Cannot pack the report files. Please try again.");
  // Packing comes before any request, so a failure there must leave the server untouched.
  EXPECT_TRUE(server.received().empty());
  // The collected report is kept for another try.
  EXPECT_TRUE(std::filesystem::exists(folders.dataFolder() + "/report/sys_info.txt"));
  // The collected files hold system details and logs, so only their owner may read them.
  for (const char* name : {"sys_info.txt", "sys_events.evtx", "CorvaneMounter.log", "DravikUI.log"})
    EXPECT_EQ(fileMode(folders.dataFolder() + "/report/" + name), 0600u) << name;
}

// Random bytes do not deflate, so the archive grows with the attachment byte
// for byte; the attachment is sized until the archive is exactly the limit.
TEST_F(SendReportEndToEnd, AnArchiveOfFiftyMegabytesIsSentAndOneByteMoreIsNot) {
  signIn();
  TempDir dir;
  const std::string attachment = dir.path("big.bin");
  // As long as the limit itself, so that substr() below can supply an attachment of the wanted
  // size: the other entries and the zip's headers always take part of the archive.
  std::string bytes(CSendReportDialog::kMaxArchiveSize, '\0');
  std::mt19937_64 generator(11);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t value = generator();
    // memcpy puts the eight bytes into the string without any demand on alignment.
    std::memcpy(&bytes[i], &value, 8);
  }

  // Stored deflate blocks cost the same few bytes whatever they hold, so the
  // size found for the limit, plus one, is the next try.
  size_t size = bytes.size() - 20000;
  for (int extra : {0, 1}) {
    // Adds nothing on the first pass; on the second, the attachment starts one byte longer than
    // the size that met the limit.
    size += static_cast<size_t>(extra);
    ModalWatcher watcher;
    CSendReportDialog dialog(nullptr, facade);
    dialog.ui.MessageTextEdit->setPlainText("big");
    // The system report's files count towards the archive, so they must be finished before
    // anything is measured.
    dialog.WaitForSystemReport();
    // The files the dialog will pack, in a trial archive of the same names.
    const std::string report = folders.dataFolder() + "/report/";
    std::vector<std::string> files = {report + "sys_info.txt", report + "sys_events.evtx", attachment};
    // The logs are not in the report folder yet, as copy_file would throw if they were. The trial
    // needs them under the same paths because entry names are stored in the archive and add to its
    // size.
    std::filesystem::copy_file("CorvaneMounter.log", report + "CorvaneMounter.log");
    std::filesystem::copy_file("DravikUI.log", report + "DravikUI.log");
    files.push_back(report + "CorvaneMounter.log");
    files.push_back(report + "DravikUI.log");
    const std::string dumps = QCoreApplication::applicationDirPath().toStdString() + "/crashdumps";
    std::error_code ignored;
    // With an error code, a crashdumps folder that does not exist gives an empty loop instead of
    // an exception. Dumps left there would be packed by the dialog, so the trial counts them too.
    for (const auto& entry : std::filesystem::directory_iterator(dumps, ignored)) files.push_back(entry.path());
    int64_t archive = 0;
    // Each round packs, measures and moves the size by the difference. An archive 300 bytes short
    // makes the attachment 300 bytes longer; one 300 bytes over adds a wrapped unsigned value,
    // which comes to taking 300 away.
    for (int round = 0; round < 6; ++round) {
      writeFile(attachment, bytes.substr(0, size));
      ASSERT_TRUE(PackFilesToZip(dir.path("trial.zip"), files, "", true));
      archive = static_cast<int64_t>(std::filesystem::file_size(dir.path("trial.zip")));
      if (archive == CSendReportDialog::kMaxArchiveSize + extra) break;
      size += static_cast<size_t>(CSendReportDialog::kMaxArchiveSize + extra - archive);
    }
    // Six rounds without a match end the test here, since a size that is merely close would not
    // test the limit.
    ASSERT_EQ(archive, CSendReportDialog::kMaxArchiveSize + extra);
    // The trial's copies go again, so that Send finds the report folder as the dialog left it and
    // brings in the logs itself.
    std::filesystem::remove(report + "CorvaneMounter.log");
    std::filesystem::remove(report + "DravikUI.log");
    // Attached only now because the size is measured when a file is attached, and the trial rounds
    // kept rewriting this one.
    ASSERT_TRUE(dialog.AddAttachment(QString::fromStdString(attachment)));

    server.reset();
    sendAndWait(dialog);
    if (extra == 0) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_TRUE(dialog.ticketCreated);
      auto uploads = requestsTo(server, "/rest/rs/storage/support-ticket");
      ASSERT_EQ(uploads.size(), 1u);
      // The upload is exactly as large as the limit, which shows that the limit itself is still
      // allowed.
      EXPECT_EQ(static_cast<int64_t>(zipOfUpload(uploads[0]).size()), CSendReportDialog::kMaxArchiveSize);
    } else {
      EXPECT_NE(dialog.result(), QDialog::Accepted);
      EXPECT_FALSE(dialog.ticketCreated);
      ASSERT_EQ(watcher.boxes().size(), 1u);
      EXPECT_EQ(watcher.boxes()[0].title, "Bug report");
      EXPECT_EQ(watcher.boxes()[0].text,
                "Cannot send feedback as the maximum allowed attachment size (50Mb) has been exceeded.");
      // The size is checked before any request. The archive and the collected files are deleted,
      // unlike after a packing failure, but the message and the attachment stay so that the user
      // can change them and send again.
      EXPECT_TRUE(server.received().empty());
      EXPECT_FALSE(std::filesystem::exists(folders.dataFolder() + "/report.zip"));
      EXPECT_TRUE(std::filesystem::is_empty(folders.dataFolder() + "/report"));
      EXPECT_EQ(dialog.Attachments().size(), 1u);
      EXPECT_EQ(dialog.ui.MessageTextEdit->toPlainText(), "big");
    }
  }
}

// Drives the support dialog that the main window runs modally: types a
// message and presses Send once; with `closeAfterSend`, it then reads what the
// dialog still holds and closes it. A dialog left waiting is closed after a
// minute, so that a broken send fails the test rather than hanging it.
class SendReportDriver {
 public:
  // Must be built before the window opens its dialog: that call blocks in the dialog's own event
  // loop, and the timer is what lets step() run inside it.
  explicit SendReportDriver(bool closeAfterSend) : m_closeAfterSend(closeAfterSend) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { step(); });
    m_timer.start(20);
  }
  bool pressedSend() const { return m_pressedSend; }
  // The message the dialog held when it was closed after its Send.
  const QString& textLeft() const { return m_textLeft; }

 private:
  void step() {
    // While no modal window is open, or a message box is on top, the cast gives null and the tick
    // does nothing.
    auto* dialog = qobject_cast<CSendReportDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (std::chrono::steady_clock::now() - m_start > std::chrono::seconds(60)) {
      dialog->done(QDialog::Rejected);
    } else if (!m_pressedSend) {
      // Set before the click, because Send may run the event loop and let the timer fire again;
      // step() would then press Send a second time.
      m_pressedSend = true;
      dialog->ui.MessageTextEdit->setPlainText("It does not mount.");
      dialog->ui.SendButton->click();
    } else if (m_closeAfterSend && !dialog->IsSending()) {
      // Read before the dialog is closed, as the test cannot reach it once the window's slot has
      // returned.
      m_textLeft = dialog->ui.MessageTextEdit->toPlainText();
      dialog->reject();
    }
  }

  QTimer m_timer;
  // The minute counts from the driver's construction, not from the opening of the dialog.
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  bool m_closeAfterSend;
  bool m_pressedSend = false;
  QString m_textLeft;
};

TEST_F(SendReportEndToEnd, TheMainWindowSignsInAtSendWhenTheServerWasDownAtStartUp) {
  ServiceLayer::SaveAuthBlob(folders.productDataPath(), "ann\nsecret");
  // With the server stopped, the sign-in at start-up fails although the stored login is good. The
  // server is then started again, so the later Send can succeed with the same login.
  server.stop();
  EXPECT_FALSE(ServiceLayer::SignInWithStoredCredentials(*facade));
  ASSERT_EQ(server.start(), "");

  ModalWatcher watcher;
  // No closing is needed here: a Send that succeeds closes the dialog itself.
  SendReportDriver driver(false);
  DravikQtGuiClient window(facade, nullptr);
  // Returns only after the dialog has closed, so the checks below see the final state.
  window.SendReportSlot();
  EXPECT_TRUE(driver.pressedSend());
  EXPECT_TRUE(facade->IsSignedIn());
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].kind, "ticket");
  EXPECT_TRUE(watcher.boxes()[0].text.contains("(Ticket ID - 815)"));
  // One session request: the attempt at start-up never reached the stopped server, and Send signed
  // in once.
  EXPECT_EQ(requestsTo(server, "/rest/rs/customer/session").size(), 1u);
  EXPECT_EQ(requestsTo(server, "/rest/rs/support/tickets").size(), 1u);
}

TEST_F(SendReportEndToEnd, WithoutASessionTheMainWindowsSendSaysWhyAndKeepsTheMessage) {
  // Each case sets what is stored, how the server answers and whether it runs, and names the text
  // that Send must show: nothing stored, a refused login, and a server that cannot be reached.
  struct Case {
    const char* stored;
    const char* behaviour;
    bool serverDown;
    QString shown;
  } cases[] = {
      {"", "{}", false,
       "The report cannot be sent: you are not signed in to a Corvane account, and no stored account login was "
       "found on this computer."},
      {"ann\nwrong", R"({"/rest/rs/customer/session": {"status": 401}})", false,
       "The report cannot be sent: signing in to your Corvane account failed. Authentication failed: your login "
       "details are incorrect. Please try again."},
      {"ann\nsecret", "{}", true,
       "The report cannot be sent: signing in to your Corvane account failed. Problems sending network requests"},
  };
  // One window serves all three cases, so a failure remembered from one case would show up as a
  // wrong text in the next.
  DravikQtGuiClient window(facade, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    ServiceLayer::SaveAuthBlob(folders.productDataPath(), c.stored);
    server.reset();
    server.setBehaviour(c.behaviour);
    if (c.serverDown) server.stop();
    ModalWatcher watcher;
    // A refused Send leaves the dialog open, so the driver has to close it; otherwise the slot
    // would not return until the minute was over.
    SendReportDriver driver(true);
    window.SendReportSlot();
    // Started again straight after the window returns, before an ASSERT below can end the test.
    if (c.serverDown) {
      ASSERT_EQ(server.start(), "");
    }
    EXPECT_FALSE(facade->IsSignedIn());
    ASSERT_EQ(watcher.boxes().size(), 1u);
    EXPECT_EQ(watcher.boxes()[0].title, "Bug report");
    EXPECT_EQ(watcher.boxes()[0].text.toStdString(), c.shown.toStdString());
    EXPECT_EQ(driver.textLeft().toStdString(), "It does not mount.");
    EXPECT_TRUE(requestsTo(server, "/rest/rs/storage/support-ticket").empty());
    EXPECT_TRUE(requestsTo(server, "/rest/rs/support/tickets").empty());
  }
}

TEST_F(SendReportEndToEnd, NamesAndAddressesFromTheServerShowAsTheyAre) {
  signIn();
  // The names hold both tags and a ready-made entity, so escaping that handled only the angle
  // brackets would be noticed.
  server.setBehaviour(R"({"/rest/rs/customer/account": {"body": "{\"email\": \"<i>a</i>@example.org\", )"
                      R"(\"passport\": {\"firstname\": \"<b>x</b>&amp;\", \"lastname\": \"<u>Lee</u>\"}}"}})");
  ModalWatcher watcher;
  CSendReportDialog dialog(nullptr, facade);
  const QString header = shownText(dialog.ui.CustomerInfoLabel->text());
  // The names must come out character for character. Put in unescaped, the tags would vanish and
  // &amp; would show as a single ampersand.
  EXPECT_TRUE(header.contains("<b>x</b>&amp; <u>Lee</u>\n<i>a</i>@example.org")) << header.toStdString();
  dialog.ui.MessageTextEdit->setPlainText("help");
  sendAndWait(dialog);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].kind, "ticket");
  EXPECT_TRUE(shownText(watcher.boxes()[0].text).contains("will contact you soon at <i>a</i>@example.org\n"))
      << shownText(watcher.boxes()[0].text).toStdString();
}

TEST_F(SendReportEndToEnd, TheDialogKeepsWorkingWhileASlowReportIsCollected) {
  signIn();
  // The mutex guards both flags, which the collector and the GUI thread share.
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  bool releasedByTheEventLoop = false;
  // Ends only when the GUI thread's event loop lets it (or after 15 s).
  auto slowCollector = [&](const QString& folder) {
    std::unique_lock lock(mutex);
    // wait_for gives up the mutex while it sleeps, so the timer below can take it. It returns the
    // predicate's value: true when released, false when the 15 seconds ran out.
    releasedByTheEventLoop = wake.wait_for(lock, std::chrono::seconds(15), [&] { return released; });
    writeFile(folder.toStdString() + "slow.txt", "collected late\n");
  };
  ModalWatcher watcher;
  CSendReportDialog dialog(nullptr, facade, slowCollector);
  // The dialog must really be on screen, because isVisible() is checked below for the progress
  // label and for the dialog itself.
  dialog.show();
  dialog.ui.MessageTextEdit->setPlainText("help");
  bool showedWork = false;
  bool stayedOpen = false;
  // Set up before Send and run by the event loop. If Send blocked the GUI thread, this would not
  // fire in time and the collector would run into its 15 seconds.
  QTimer::singleShot(100, [&] {
    // The state is stored in flags and checked after the send; it exists only while the collector
    // is being held.
    showedWork = dialog.IsSending() && !dialog.ui.SendButton->isEnabled() && !dialog.ui.CancelButton->isEnabled() &&
                 dialog.ui.SendProgressLabel->isVisible() && dialog.cursor().shape() == Qt::BusyCursor;
    // Both ways of closing the dialog must be ignored while a report is under way.
    dialog.reject();
    dialog.close();
    stayedOpen = dialog.isVisible() && dialog.IsSending();
    // Taking the mutex keeps the release from falling between the collector's check and its sleep,
    // where the wake-up would be lost.
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  });
  sendAndWait(dialog);
  EXPECT_TRUE(releasedByTheEventLoop);
  EXPECT_TRUE(showedWork);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.ticketCreated);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].kind, "ticket");

  // The account first, then the upload, then the ticket that names it.
  std::vector<std::string> paths;
  // The server was not reset in this test, so the list starts with the session from signIn() and
  // the two requests made when the dialog opened. Send adds the last two.
  for (const ReceivedRequest& request : server.received()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/rest/rs/customer/session", "/rest/rs/customer/account",
                                             "/rest/back-api/support/classifiers/secondary",
                                             "/rest/rs/storage/support-ticket", "/rest/rs/support/tickets"}));
  auto uploads = requestsTo(server, "/rest/rs/storage/support-ticket");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string zip = folders.path("uploaded.zip");
  writeFile(zip, zipOfUpload(uploads[0]));
  // The file is written only after the release, so finding it in the upload shows that packing
  // waited for the collector.
  EXPECT_EQ(entryText(zip, folders.dataFolder().substr(1) + "/report/slow.txt"), "collected late\n");
}

}  // namespace
