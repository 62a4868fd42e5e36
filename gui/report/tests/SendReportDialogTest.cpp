// The send-report dialog without a back office: the fallbacks it shows, the
// Send button, attaching and detaching.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <filesystem>

#include "GuiTestSupport.h"
#include "ReportTestSupport.h"
#include "backoffice/src/BackOfficeManager.h"
#include "report/CAttachedFileWidget.h"
#include "report/CSendReportDialog.h"

namespace {

using namespace report::test;

// Each test gets fresh product folders and its own facade, so a report folder left by one test
// cannot help the next.
class SendReportDialogOffline : public ::testing::Test {
 protected:
  ProductFolders folders;
  // Never initialised: every call answers 0xb0000002 and sends nothing.
  std::shared_ptr<backoffice::BackOfficeManager> facade = std::make_shared<backoffice::BackOfficeManager>();
};

TEST_F(SendReportDialogOffline, WithoutTheBackOfficeOnlyOtherAndNotSignedIn) {
  CSendReportDialog dialog(nullptr, facade);
  // An ASSERT, because the lines below read item 0.
  ASSERT_EQ(dialog.ui.CategoryBox->count(), 1);
  EXPECT_EQ(dialog.ui.CategoryBox->itemText(0), "Other");
  // The text is what the user sees; the id travels as the item's data.
  EXPECT_EQ(dialog.ui.CategoryBox->itemData(0).toInt(), 27);
  EXPECT_TRUE(dialog.ui.CustomerInfoLabel->text().contains("<br>not signed in</font>"));
  EXPECT_FALSE(dialog.IsSignedIn());
  // isHidden() tells that a widget was hidden on purpose. The dialog is never shown here, so
  // isVisible() would be false for its other widgets too and prove nothing.
  EXPECT_TRUE(dialog.ui.SystemReportCB->isHidden());
  EXPECT_TRUE(dialog.ui.SysReportInfoLabel->isHidden());
  // The report folder is made fresh, private, below the data folder.
  EXPECT_EQ(CSendReportDialog::GetDataFolder().toStdString(), folders.dataFolder());
  EXPECT_EQ(fileMode(folders.dataFolder() + "/report"), 0700u);

  // Send without a session asks for a sign-in; when none comes it says so
  // and stops, keeping the message.
  int asked = 0;
  // The slot counts the request and does not sign in, so Send still finds no session after the
  // signal.
  QObject::connect(&dialog, &CSendReportDialog::SignInSignal, [&] { ++asked; });
  dialog.ui.MessageTextEdit->setPlainText("text");
  ModalWatcher watcher;
  // No events are processed after this call, so the refusal, its box included, must be complete
  // when it returns.
  dialog.OnSendReportSlot();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(dialog.IsSending());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(watcher.boxes().size(), 1u);
  EXPECT_EQ(watcher.boxes()[0].title, "Bug report");
  EXPECT_EQ(watcher.boxes()[0].text, "The report cannot be sent: you are not signed in to a Corvane account.");
  EXPECT_EQ(dialog.ui.MessageTextEdit->toPlainText(), "text");
  EXPECT_TRUE(dialog.ui.SendButton->isEnabled());
  // The refusal comes before packing, so no archive may appear.
  EXPECT_FALSE(std::filesystem::exists(folders.dataFolder() + "/report.zip"));
  // Waits for the system report to be collected before the dialog and the fixture's folders go
  // away.
  dialog.WaitForSystemReport();
}

TEST_F(SendReportDialogOffline, SendIsEnabledExactlyWhileThereIsAMessage) {
  CSendReportDialog dialog(nullptr, facade);
  EXPECT_FALSE(dialog.ui.SendButton->isEnabled());
  dialog.ui.MessageTextEdit->setPlainText("x");
  EXPECT_TRUE(dialog.ui.SendButton->isEnabled());
  dialog.ui.MessageTextEdit->selectAll();
  // textCursor() returns a copy, but the copy carries the selection and edits the same document,
  // so the text really goes and the button must follow.
  dialog.ui.MessageTextEdit->textCursor().removeSelectedText();
  EXPECT_FALSE(dialog.ui.SendButton->isEnabled());
  dialog.WaitForSystemReport();
}

TEST_F(SendReportDialogOffline, AttachingAndDetaching) {
  TempDir dir;
  // One byte less than a megabyte: 1048575 / 1024 is 1023.999, which two decimals round to 1024.00
  // while the unit is still kb.
  const std::string file = dir.write("trace.log", std::string(1048575, 'x'));
  CSendReportDialog dialog(nullptr, facade);
  const QString path = QString::fromStdString(file);
  EXPECT_EQ(dialog.ui.AttachedItemsArea->maximumHeight(), 1);

  EXPECT_TRUE(dialog.AddAttachment(path));
  // A path already attached, a missing file and an empty path are refused in turn; the single row
  // found below shows that none of them left a trace.
  EXPECT_FALSE(dialog.AddAttachment(path));
  EXPECT_FALSE(dialog.AddAttachment(QString::fromStdString(dir.path("missing.log"))));
  EXPECT_FALSE(dialog.AddAttachment(QString()));
  auto rows = dialog.findChildren<CAttachedFileWidget*>();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->FileName->text(), "trace.log");
  EXPECT_EQ(rows[0]->FileSize->text(), "(1024.00 kb)");
  const QMargins m = dialog.ui.AttachedItemsLayout->contentsMargins();
  // The area is as high as its layout's margins and its row, plus the one pixel it keeps when
  // empty.
  EXPECT_EQ(dialog.ui.AttachedItemsArea->maximumHeight(), m.top() + m.bottom() + rows[0]->height() + 1);

  // The detach goes through two queued hops; the row disappears afterwards.
  rows[0]->DetachFileButton->click();
  // click() returns before the row is gone, so the event loop has to run until findChildren no
  // longer finds it.
  ASSERT_TRUE(processEventsUntil([&] { return dialog.findChildren<CAttachedFileWidget*>().isEmpty(); }));
  EXPECT_TRUE(dialog.Attachments().empty());
  EXPECT_EQ(dialog.ui.AttachedItemsArea->maximumHeight(), 1);

  // Attached again, the size is measured again.
  writeFile(file, std::string(1048576, 'y'));
  // Accepted only because detaching also took the path out of the attachments; otherwise it would
  // be refused as a duplicate. At 1048576 bytes, one more than before, the unit changes to Mb.
  EXPECT_TRUE(dialog.AddAttachment(path));
  rows = dialog.findChildren<CAttachedFileWidget*>();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->FileSize->text(), "(1.00 Mb)");
  // The attachments map a path to its size in bytes; at() throws if the path is not there.
  EXPECT_EQ(dialog.Attachments().at(path), 1048576);
  dialog.WaitForSystemReport();
}

}  // namespace
