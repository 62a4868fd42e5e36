// The main window's pieces without a service: the size bar, the details
// pane's state line, drive letters as folders, the settings, about and
// restart-service dialogs against a temporary registry, and the pictures and
// colours they are drawn with.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QListWidget>
#include <QRegularExpression>
#include <QTextStream>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "widgets/CSizeViewWidget.h"
#include "widgets/CVolumeItemWidget.h"
#include "DravikQtGuiClient.h"
#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "common/Configuration.h"
#include "common/Registry.h"
#include "dialogs/CAboutDialog.h"
#include "dialogs/CRestartServiceDialog.h"
#include "dialogs/CSettingsDialog.h"
#include "report/CSendReportDialog.h"
#include "platform/DriveLetters.h"
#include "platform/TaskScheduler.h"
#include "common/tests/ServiceHarness.h"

namespace {

using service_test::ServiceRoot;

// Free is worked out from the other two: 10.00 - 2.50 gives 7.50. UsedWidth scales the used share
// to the width it is given, so 2.5 of 10 in a 400 pixel bar is 100.
TEST(SizeView, CaptionsAndBar) {
  CSizeViewWidget bar;
  EXPECT_EQ(bar.TotalCaption(), "N/A GB Total");
  bar.SetSizes(10.0f, 2.5f);
  EXPECT_EQ(bar.TotalCaption(), "10.00 GB Total");
  EXPECT_EQ(bar.UsedCaption(), "2.50 GB Used");
  EXPECT_EQ(bar.FreeCaption(), "7.50 GB Free");
  EXPECT_EQ(bar.UsedWidth(400), 100);

  // Free depends on used, so both captions fall back to N/A while the known total stays.
  bar.SetSizes(4.0f, -1.0f);  // use unknown: counted as nothing used
  EXPECT_EQ(bar.TotalCaption(), "4.00 GB Total");
  EXPECT_EQ(bar.UsedCaption(), "N/A GB Used");
  EXPECT_EQ(bar.FreeCaption(), "N/A GB Free");
  EXPECT_EQ(bar.UsedWidth(400), 0);

  // The used share is used divided by total, so a total of 0 needs its own answer.
  bar.SetSizes(0.0f, 0.0f);
  EXPECT_EQ(bar.UsedWidth(400), 0) << "a total of 0 draws no used part";

  // Used above total (free above size in the record) never leaves the
  // previous volume's sizes on screen.
  bar.SetSizes(10.0f, 2.5f);
  // The valid pair set just before makes leftovers visible: if 3 used of 1 were simply ignored,
  // the captions would still read 10.00, 2.50 and 7.50.
  bar.SetSizes(1.0f, 3.0f);
  EXPECT_EQ(bar.TotalCaption(), "N/A GB Total");
  EXPECT_EQ(bar.UsedCaption(), "N/A GB Used");
  EXPECT_EQ(bar.FreeCaption(), "N/A GB Free");
  EXPECT_EQ(bar.UsedWidth(400), 0);
}

// LastCheckState splits one stored string into a dot and a text. Empty and "NA" both mean never
// checked, a "fail" prefix is cut off and turns the rest into the date of a failed check, and a
// bare date is a passed one.
TEST(MainWindowText, LastCheckStatesAndMountFolders) {
  struct Case {
    const char* stored;
    const char* dot;
    const char* text;
  } cases[] = {
      {"", "gray", "N/A"},
      {"NA", "gray", "N/A"},
      {"fail2026-12-01 10:00", "red", "Corrupted (last verified 2026-12-01 10:00)"},
      {"2026-12-01 10:00", "green", "Clean (last verified 2026-12-01 10:00)"},
  };
  for (const Case& c : cases) {
    auto [dot, text] = LastCheckState(QString::fromLatin1(c.stored));
    EXPECT_TRUE(dot.contains(QString::fromLatin1(c.dot))) << c.stored;
    EXPECT_EQ(text, QString::fromLatin1(c.text)) << c.stored;
  }
  // One letter with a colon, in either case and with or without the backslash, becomes that
  // drive's folder. Anything else comes back unchanged, so "FF:\" with its two letters is not
  // taken for a drive.
  QString f = QString::fromStdString(platform::driveLetterDirectory(u'F'));
  EXPECT_EQ(MountPointPath("F:\\"), f);
  EXPECT_EQ(MountPointPath("f:"), f);
  EXPECT_EQ(MountPointPath("/srv/apfs"), "/srv/apfs");
  EXPECT_EQ(MountPointPath("FF:\\"), "FF:\\");
}

// Each test runs with the temporary root as its working directory. TearDown goes back to the old
// directory before the fixture's members, root among them, are destroyed.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
  }
  void TearDown() override { std::filesystem::current_path(m_cwd); }

  // Writes the two values straight to the registry instead of through SetSettings, so a test can
  // start from a period that the dialog itself does not offer.
  static void storePeriod(const std::u16string& period, bool autoUpdate) {
    std::u16string key = productSubkey(kServiceSubkey);
    regCreateKey(platform::HKEY_LOCAL_MACHINE, key);
    ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, key, u"CheckUpdatePeriod", period), 0u);
    ASSERT_EQ(regWriteDword(platform::HKEY_LOCAL_MACHINE, key, u"AutoUpdate", autoUpdate ? 1 : 0), 0u);
  }
  // Reads the settings afresh on every call, so a check sees what was really saved and not what a
  // dialog still holds.
  static ProgramSettings stored() {
    ProgramSettings s;
    ServiceLayer::GetSettings(s, true);
    return s;
  }

  ServiceRoot root;
  std::filesystem::path m_cwd;
};

TEST_F(DialogsTest, SettingsShowTheStoredPeriodAndSaveWhatIsChosen) {
  // Nothing stored and no task: an extra item with the empty period; saving
  // it registers no task even with the check box on.
  {
    // The three fixed periods take indexes 0 to 2, so the extra item is the fourth, at index 3.
    // Each dialog lives in its own block, and the next one is built from what the last one saved.
    CSettingsDialog dialog;
    ASSERT_EQ(dialog.CheckPeriodComboBox->count(), 4);
    EXPECT_EQ(dialog.CheckPeriodComboBox->currentIndex(), 3);
    EXPECT_EQ(dialog.CheckPeriodComboBox->currentText(), "Current customer updates interval");
    EXPECT_TRUE(dialog.CheckPeriodComboBox->currentData().toString().isEmpty());
    dialog.UpdateAutoCheckBox->setChecked(true);
    // click() runs the button's handler before it returns, so the result can be read without
    // exec() or an event loop.
    dialog.okButton->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  EXPECT_TRUE(stored().AutoUpdate);
  EXPECT_TRUE(stored().CheckUpdatePeriod.empty());
  EXPECT_FALSE(std::filesystem::exists(platform::TaskScheduler::TimerUnitPath(
      ServiceLayer::UpdaterTaskUnitName(GetUpdaterTaskName()))));

  // A period none of the three keeps its own item and is saved unchanged;
  // choosing "Every week" saves "P7D".
  storePeriod(u"P14D", false);
  {
    CSettingsDialog dialog;
    ASSERT_EQ(dialog.CheckPeriodComboBox->count(), 4);
    EXPECT_EQ(dialog.CheckPeriodComboBox->currentData().toString(), "P14D");
    dialog.okButton->click();
  }
  EXPECT_EQ(stored().CheckUpdatePeriod, u"P14D");
  {
    CSettingsDialog dialog;
    // Index 1 is "Every week". Saving it replaces P14D, so the next dialog is back to three items.
    dialog.CheckPeriodComboBox->setCurrentIndex(1);
    dialog.okButton->click();
  }
  EXPECT_EQ(stored().CheckUpdatePeriod, u"P7D");
  {
    CSettingsDialog dialog;
    EXPECT_EQ(dialog.CheckPeriodComboBox->count(), 3) << "a period of the list needs no extra item";
    EXPECT_EQ(dialog.CheckPeriodComboBox->currentText(), "Every week");
  }
}

TEST_F(DialogsTest, SettingsTogglesReadOnlyAndCancel) {
  // ReadOnly is stored as false on purpose: Cancel must leave it false, and a later OK must turn
  // it into true.
  ProgramSettings initial;
  initial.Automount = true;
  initial.ReadOnly = false;
  initial.Logging = false;
  initial.CollectAnonymStatistics = false;
  initial.CheckUpdatePeriod = u"PT24H";
  ServiceLayer::SetSettings(initial);

  CSettingsDialog dialog;
  EXPECT_EQ(dialog.MountAutoCheckBox->text(), "On") << "a stored 1 shows On";
  EXPECT_EQ(dialog.ShareCheckBox->text(), "Off");
  EXPECT_EQ(dialog.LogCheckBox->text(), "Off");
  dialog.LogCheckBox->setChecked(true);
  EXPECT_EQ(dialog.LogCheckBox->text(), "On");
  // The read/write button stays disabled and read-only is checked although the stored value says
  // otherwise.
  EXPECT_FALSE(dialog.RWRadioButton->isEnabled());
  EXPECT_TRUE(dialog.RORadioButton->isChecked()) << "read/write can never be chosen";
  EXPECT_TRUE(dialog.CheckNowButton->isHidden());

  // With this box and the logging box both changed, Cancel has something to discard. The
  // comparison below covers the whole settings record.
  dialog.ShareCheckBox->setChecked(true);
  dialog.cancelButton->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(stored(), initial) << "Cancel stores nothing";

  // Nothing is touched in this second dialog, so whatever differs from the initial settings after
  // OK comes from saving itself. Only ReadOnly is expected to change.
  CSettingsDialog again;
  again.okButton->click();
  ProgramSettings saved = stored();
  EXPECT_TRUE(saved.ReadOnly) << "saving always stores read-only";
  EXPECT_TRUE(saved.Automount);
  EXPECT_FALSE(saved.Logging);
}

// The details pane shows every value it names: an unknown one as a dash.
TEST_F(DialogsTest, DetailsShowAnUnknownValueAsADash) {
  // The disk is row 0, which makes known row 1 and unknown row 2 in the cases below. unknown
  // leaves its file system and partition scheme unset.
  DisksControlItemData disk;
  disk.isDisk = true;
  DisksControlItemData known, unknown;
  known.volumeNumber = 1;
  known.fsName = u"apfs";
  known.partitionScheme = u"GPT";
  unknown.volumeNumber = 2;
  unknown.volumeGuid.Data1 = 2;
  DravikQtGuiClient window(nullptr, nullptr);
  // Following the real disks is stopped before the records are handed in, so the list holds just
  // these three.
  window.StopFollowingDisks();
  window.UpdateVolumesListInternal({disk, known, unknown}, true);
  // Picks a value out of the pane's rich text: the label's cell, an empty spacer cell, then the
  // value's cell. Without a match captured(1) is empty, which differs from "-", so a missing line
  // fails too. The label goes into the pattern unescaped and must hold no special characters.
  auto shown = [&](const char* label) {
    QRegularExpression value(QStringLiteral(">%1</font></td><td></td><td><font[^>]*>([^<]*)</font>").arg(label));
    return value.match(window.VolumeInfoLabel->text()).captured(1);
  };
  struct Case {
    int row;
    const char *fileSystem, *style;
  } cases[] = {{1, "apfs", "GPT"}, {2, "-", "-"}};
  for (const Case& c : cases) {
    // Selecting the item refills the pane. The row is asserted first, so that the texts below are
    // known to belong to this case.
    window.disksListWidget->item(c.row)->setSelected(true);
    ASSERT_EQ(window.SelectedRow(), c.row);
    EXPECT_EQ(shown("File system"), c.fileSystem) << window.VolumeInfoLabel->text().toStdString();
    EXPECT_EQ(shown("Partition style"), c.style) << window.VolumeInfoLabel->text().toStdString();
  }
}

TEST_F(DialogsTest, AboutShowsTheInstalledVersion) {
  // A lambda, so that the version is looked up again on each call: the first finds none stored and
  // gets 1.0.0, the second finds the 2.3.4 written in between.
  auto aboutText = [] {
    return CAboutDialog::MakeAboutText(QString::fromStdString(GetProductDisplayName()),
                                       QString::fromStdU16String(ServiceLayer::GetProductVersion()), 1.0f);
  };
  EXPECT_TRUE(aboutText().contains("Version 1.0.0"));
  std::u16string key = productSubkey(kUpdateSubkey);
  regCreateKey(platform::HKEY_LOCAL_MACHINE, key);
  ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, key, kValueVersion, u"2.3.4"), 0u);
  EXPECT_TRUE(aboutText().contains("Version 2.3.4"));

  CAboutDialog dialog;
  dialog.SetCaption("About");
  dialog.SetText(aboutText());
  // Taken after the first caption and the text are set, since those are what the box is sized for.
  QSize fixed = dialog.size();
  dialog.SetCaption("A much longer caption than the one the box was sized for");
  EXPECT_EQ(dialog.size(), fixed) << "a later caption does not resize the box";
  dialog.show();
  dialog.closeButton->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// A stand-in for the service tool: prints, then exits with the code the verb
// is given in the script's folder.
std::string writeTool(const std::string& dir, int stopCode, int startCode) {
  // The path is the same on every call, so each case's script overwrites the one before.
  std::string path = dir + "/net-tool";
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "echo \"...$1 $2.\"\n"
      << "[ \"$1\" = stop ] && exit " << stopCode << "\n"
      << "exit " << startCode << "\n";
  // Closed before use: this writes out the buffer, and Linux refuses to run a file that is still
  // open for writing.
  out.close();
  // A file made by ofstream is not executable until it is given that permission.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(DialogsTest, RestartRunsStopThenStartAndReportsTheStart) {
  // The start's code alone decides the outcome: a stop that ends with 2 still counts as a restart
  // when the start returns 0.
  struct Case {
    int stopCode, startCode;
    bool restarted;
    const char* text;
  } cases[] = {
      {0, 0, true, "Restart of the service is completed. Operation is successful."},
      {2, 0, true, "Restart of the service is completed. Operation is successful."},  // was not running
      {0, 2, false, "Restart of the service completed with errors."},
  };
  for (const Case& c : cases) {
    // The constructor already launches the tool. Close stays disabled until both runs have ended,
    // which the dialog learns only while events are processed.
    CRestartServiceDialog dialog(nullptr, QString::fromStdString(writeTool(root.path(), c.stopCode, c.startCode)));
    EXPECT_FALSE(dialog.CloseButton->isEnabled());
    ASSERT_TRUE(processEventsUntil([&] { return dialog.CloseButton->isEnabled(); }));
    EXPECT_EQ(dialog.restarted, c.restarted);
    EXPECT_EQ(dialog.InfoTextLabel->text(), c.text);
    QString output = dialog.TextBrowser->toPlainText();
    EXPECT_TRUE(output.startsWith("stop CorvaneAPFSMounter.")) << "leading dots go: " << output.toStdString();
    EXPECT_TRUE(output.contains("...start CorvaneAPFSMounter.")) << "dots elsewhere stay";
  }

  // No events are processed here: the failed launch has to be reported by the time the constructor
  // returns.
  CRestartServiceDialog missing(nullptr, QString::fromStdString(root.path() + "/no-such-tool"));
  EXPECT_TRUE(missing.CloseButton->isEnabled()) << "a launch failure ends at once";
  EXPECT_EQ(missing.InfoTextLabel->text(), "Could not start external process.");
  EXPECT_TRUE(missing.TextBrowser->toPlainText().contains("Could not start external process."));
  EXPECT_FALSE(missing.restarted);

  // Details toggle the pane and come back to the first height.
  int height = missing.height();
  // The same call opens and closes the pane, which is hidden at first.
  missing.OnDetailsSlot("details");
  EXPECT_FALSE(missing.TextBrowser->isHidden());
  EXPECT_TRUE(missing.DetailsLabel->text().contains("Hide details"));
  EXPECT_GT(missing.height(), height);
  missing.OnDetailsSlot("details");
  EXPECT_TRUE(missing.TextBrowser->isHidden());
  EXPECT_TRUE(missing.DetailsLabel->text().contains("Show details"));
  EXPECT_EQ(missing.height(), height);
}

// Every built-in picture the GUI's code names is there: a missing one shows
// nothing at all, and a style sheet naming one draws the style's own shape.
TEST(GuiPictures, EveryNamedPictureIsBuiltIn) {
  // Both sets of resources have to be registered before QPixmap can find anything in them.
  EnsureGuiResources();
  InitReportResources();
  QRegularExpression named(QStringLiteral(":/Resources/([A-Za-z0-9_@.-]+\\.png)"));
  QStringList names;
  QDirIterator files(QStringLiteral(TESSORY_SOURCE_DIR "/gui"), {"*.cpp", "*.h"}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QString path = files.next();
    if (path.contains("/tests/")) continue;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    for (auto it = named.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();) {
      QString name = it.next().captured(1);
      if (!names.contains(name)) names << name;
    }
  }
  // Without this, a wrong source folder would leave the list empty and the loop below would pass
  // without checking anything.
  EXPECT_GT(names.size(), 30) << "the scan found the pictures";
  for (const QString& name : names)
    EXPECT_FALSE(QPixmap(":/Resources/" + name).isNull()) << name.toStdString();
}

// Pixels of `widget` close to `colour`.
int pixelsOf(QWidget* widget, QColor colour) {
  // grab() renders the widget with its style sheet applied, so the count reflects what is really
  // painted.
  QImage image = widget->grab().toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      // The differences of the three channels are added up, which lets slightly blended pixels
      // count. Against (0, 133, 115), the colour (5, 140, 120) is 17 away and counts, while (10,
      // 140, 125) is 27 away and does not.
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) < 24)
        ++count;
    }
  return count;
}

// The settings' switches and check boxes and the main window's check box are
// drawn from their pictures: the teal of "on" appears only when checked.
TEST_F(DialogsTest, IndicatorsAreDrawnFromTheirPictures) {
  const QColor teal(0, 133, 115);
  CSettingsDialog dialog;
  dialog.show();
  for (QCheckBox* box : {dialog.MountAutoCheckBox, dialog.UpdateAutoCheckBox}) {
    box->setChecked(false);
    EXPECT_EQ(pixelsOf(box, teal), 0) << box->objectName().toStdString();
    box->setChecked(true);
    EXPECT_GT(pixelsOf(box, teal), 20) << box->objectName().toStdString();
  }
  EXPECT_GT(pixelsOf(dialog.RORadioButton, teal), 10) << "the chosen mode";
  EXPECT_EQ(pixelsOf(dialog.RWRadioButton, teal), 0);

  DravikQtGuiClient window(nullptr, nullptr);

  window.StopFollowingDisks();
  window.show();
  QCheckBox* box = window.VolumeAutoMountCheckBox;
  // Shown explicitly, so the result does not depend on whether the window shows this box while no
  // volume is chosen.
  box->show();
  box->setChecked(false);
  EXPECT_EQ(pixelsOf(box, teal), 0);
  box->setChecked(true);
  EXPECT_GT(pixelsOf(box, teal), 10);
}

// Relative luminance and contrast ratio as accessibility guidelines define them.
double luminance(QColor c) {
  // Turns an sRGB channel into linear light: a straight line near black, a power curve above it.
  // The weights below add up to 1, so black gives 0 and white gives 1.
  auto channel = [](int v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
// The order of the colours does not matter. The result runs from 1 for equal colours to 1.05 /
// 0.05 = 21 for black on white.
double contrast(QColor a, QColor b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A volume's name is readable on its row, chosen or not.
TEST_F(DialogsTest, RowNamesStandOutFromTheirRows) {
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk0";
  DisksControlItemData volume;
  volume.diskNumber = 0;
  volume.volumeNumber = 1;
  volume.name = u"Data";
  volume.fsCode = GUI_FS_APFS;
  volume.sizeMiB = 1024;
  DisksControlItemData other = volume;
  other.volumeNumber = 2;
  other.name = u"Backup";
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  window.UpdateVolumesListInternal({disk, volume, other}, true);
  // The first volume is chosen without any click, so row 1 tests the chosen look and row 2 the
  // plain one.
  ASSERT_EQ(window.SelectedRow(), 1);
  for (int i : {1, 2}) {
    QListWidgetItem* item = window.disksListWidget->item(i);
    auto* row = qobject_cast<CVolumeItemWidget*>(window.disksListWidget->itemWidget(item));
    ASSERT_NE(row, nullptr);
    // The two colours come from different places: the text from the label inside the row's widget,
    // the background from the list item under it.
    QColor text = row->VolumeLabel->palette().color(row->VolumeLabel->foregroundRole());
    QColor back = item->background().color();
    // 4.5 is the lowest contrast that the WCAG AA level accepts for text of normal size.
    EXPECT_GE(contrast(text, back), 4.5) << "row " << i << ": " << text.name().toStdString() << " on "
                                         << back.name().toStdString();
  }
}

}  // namespace
