// The tray popup, its volume rows and the mount dialog, offscreen: what a row
// shows for each kind of volume, the popup's pages, items and height, where it
// is placed beside the icon, and the letters the mount dialog offers.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <fstream>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "dialogs/CMountDialog.h"
#include "platform/DriveLetters.h"
#include "platform/tests/TempRoot.h"
#include "widgets/CSizeBarViewWidget.h"
#include "widgets/CSysTrayWindow.h"
#include "widgets/CVolumeItemTrayWidget.h"

namespace {

DisksControlItemData volumeRow(const char16_t* name, bool mounted, uint32_t fsCode = GUI_FS_APFS) {
  DisksControlItemData row;
  row.diskNumber = 0;
  row.volumeNumber = 1;
  row.name = name;
  row.fsName = u"apfs";
  row.fsCode = fsCode;
  row.isMounted = mounted;
  row.mountPoint = mounted ? u"E:\\" : u"";
  row.sizeMiB = 2048;
  row.freeMiB = 1024;
  return row;
}

DisksControlItemData diskRow(const char16_t* name) {
  DisksControlItemData row;
  row.isDisk = true;
  row.diskNumber = 0;
  row.name = name;
  return row;
}

class TrayWidgets : public ::testing::Test {
 protected:
  TempRoot root;  // an empty registry: no "LastCheck", no settings
};

TEST_F(TrayWidgets, VolumeRowShowsStateBadgeNameAndSizes) {
  struct Case {
    const char* what;
    uint32_t fsCode;
    bool mounted, hasFlags, writable;
    const char* dot;
    bool badge;
    QString name;
  };
  const Case cases[] = {
      {"mounted HFS+, supported", GUI_FS_HFS, true, false, true, "green", true, "Data (E:\\)"},
      {"unmounted HFS+", GUI_FS_HFS, false, false, true, "gray", true, "Data"},
      {"mounted, feature bit 0 set", GUI_FS_EXT4, true, true, false, "orange", true, "Data (E:\\)"},
      {"unmounted, unsupported features", GUI_FS_EXT4, false, true, true, "red", true, "Data"},
      {"unmounted APFS", GUI_FS_APFS, false, true, false, "gray", false, "Data"},
      {"unknown file system", GUI_FS_UNKNOWN, true, false, true, "green", false, "Data (E:\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisksControlItemData row = volumeRow(u"Data", c.mounted, c.fsCode);
    row.hasStateBits = c.hasFlags;
    row.isWritableFs = c.writable;
    CVolumeItemTrayWidget widget(nullptr, row);
    EXPECT_EQ(widget.StatePixmapName(), QString(":/Resources/ico_dot_%1@3x.png").arg(c.dot));
    EXPECT_EQ(!widget.ui.FSIcon->isHidden(), c.badge);
    EXPECT_EQ(widget.ui.VolumeLabel->text(), c.name);
    EXPECT_EQ(widget.ui.OpenButton->isEnabled(), c.mounted);
    EXPECT_EQ(widget.ui.FSTypeLabel->text(), "File system: apfs");
    EXPECT_EQ(widget.ui.SizeTotalLabel->text(), "2.00 GB Total");
    EXPECT_EQ(widget.ui.SizeFreeLabel->text(), "1.00 GB Free");
    EXPECT_EQ(widget.ui.SizeUsedLabel->text(), "1.00 GB Used");
  }
  DisksControlItemData small = volumeRow(u"Small", false);
  small.sizeMiB = 1000;
  small.freeMiB = 0;
  CVolumeItemTrayWidget widget(nullptr, small);
  EXPECT_EQ(widget.ui.SizeTotalLabel->text(), "0.98 GB Total");
}

TEST_F(TrayWidgets, SizeBarAndVerificationLine) {
  EXPECT_EQ(CSizeBarViewWidget::UsedWidth(2.0f, 1.0f, 300), 150);
  EXPECT_EQ(CSizeBarViewWidget::UsedWidth(0.0f, 0.0f, 300), 0);  // no size: all free colour
  EXPECT_EQ(CSizeBarViewWidget::UsedWidth(3.0f, 1.0f, 100), 33);

  struct Case {
    QString stored, dot, word;
  };
  const Case cases[] = {{"", "gray", "> N/A</font>"},
                        {"NA", "gray", "> N/A</font>"},
                        {"fail 2024-01-01", "red", "> Corrupted</font>"},
                        {"Fail", "green", ">Clean</font>"},
                        {"2024-01-01 10:00", "green", ">Clean</font>"}};
  for (const Case& c : cases) {
    QString text = CVolumeItemTrayWidget::VerifiedText(c.stored, 7);
    EXPECT_TRUE(text.startsWith("Verified: <img src=\":/Resources/ico_dot_" + c.dot + "@3x.png\" width=\"7\">"))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(c.word)) << text.toStdString();
  }

  // The row reads the stored value of its own volume.
  DisksControlItemData row = volumeRow(u"Data", true);
  ASSERT_TRUE(ServiceLayer::SetVolumeValue(row, u"LastCheck", u"fail 2024"));
  CVolumeItemTrayWidget widget(nullptr, row);
  EXPECT_TRUE(widget.ui.VerifiedLabel->text().contains("Corrupted"));
}

TEST_F(TrayWidgets, PopupListsHeadersAndRowsOrSaysWhyNot) {
  CSysTrayWindow popup(nullptr, nullptr);
  const float f = GetDpiScale();

  popup.UpdateVolumesList({}, true);
  ASSERT_EQ(popup.ui.listWidget->count(), 1);
  auto* page = qobject_cast<QLabel*>(popup.ui.listWidget->itemWidget(popup.ui.listWidget->item(0)));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->text().contains(":(") && page->text().contains("Unfortunately,"));
  EXPECT_TRUE(page->text().endsWith("no supported volumes have been found...</font>"));
  popup.UpdateVolumesList({}, false);
  page = qobject_cast<QLabel*>(popup.ui.listWidget->itemWidget(popup.ui.listWidget->item(0)));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->text().endsWith("The Corvane Mounter service is not running...</font><br/><br/>"));

  popup.UpdateVolumesList({diskRow(u"disk0"), volumeRow(u"One", true), volumeRow(u"Two", false)}, true);
  QListWidget* list = popup.ui.listWidget;
  ASSERT_EQ(list->count(), 3);
  auto* header = qobject_cast<QLabel*>(list->itemWidget(list->item(0)));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), "disk0");
  EXPECT_EQ(list->item(0)->sizeHint().height(), static_cast<int>(20 * f));
  auto* first = qobject_cast<CVolumeItemTrayWidget*>(list->itemWidget(list->item(1)));
  auto* second = qobject_cast<CVolumeItemTrayWidget*>(list->itemWidget(list->item(2)));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ui.VolumeLabel->text(), "One (E:\\)");
  EXPECT_EQ(second->ui.VolumeLabel->text(), "Two");
  EXPECT_EQ(list->item(1)->sizeHint(), first->minimumSize());

  // Many volumes: the popup stops at half the screen (at 96 dpi) and the list scrolls.
  std::vector<DisksControlItemData> many{diskRow(u"disk0")};
  for (int i = 0; i < 40; ++i) many.push_back(volumeRow(u"v", false));
  popup.UpdateVolumesList(many, true);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(popup.height(), CSysTrayWindow::HeightCap(screen->availableGeometry().height(), f));
  EXPECT_EQ(popup.minimumHeight(), popup.maximumHeight());
}

// Run again at 144 dpi: the rows grow by half, and the popup with them.
TEST(DpiScale, TrayPopupGrowsWithItsRows) {
  TempRoot root;
  const float f = GetDpiScale();
  struct Cap {
    int available;
    float f;
    int cap;
  } caps[] = {{800, 1.0f, 400}, {800, 1.5f, 600}, {800, 2.5f, 800}, {-1, 1.0f, 800}, {-1, 1.5f, 1200}};
  for (const Cap& c : caps) EXPECT_EQ(CSysTrayWindow::HeightCap(c.available, c.f), c.cap) << c.available << " " << c.f;

  // A disk and two volumes fit whole on the offscreen screen (600 high) at 96
  // and at 144 dpi: no scrolling, nothing hidden.
  CSysTrayWindow popup(nullptr, nullptr);
  popup.UpdateVolumesList({diskRow(u"disk0"), volumeRow(u"One", true), volumeRow(u"Two", false)}, true);
  popup.show();
  ASSERT_TRUE(processEventsUntil([&] { return popup.isVisible(); }));
  QListWidget* list = popup.ui.listWidget;
  int rows = 0;
  for (int i = 0; i < list->count(); ++i) rows += list->item(i)->sizeHint().height();
  EXPECT_GE(list->viewport()->height(), rows);
  // The list lays its items out later, from the event loop.
  EXPECT_TRUE(processEventsUntil([&] { return list->verticalScrollBar()->maximum() == 0; }))
      << "the list scrolls: " << list->viewport()->height() << " pixels for " << rows;
  // Were there more, the scroll bar would be as wide as the rest has grown.
  QScrollBar plain;
  EXPECT_EQ(list->verticalScrollBar()->sizeHint().width(), ScaledSize(plain.sizeHint().width(), f));
}

TEST_F(TrayWidgets, PopupHidesInsteadOfClosing) {
  CSysTrayWindow popup(nullptr, nullptr);
  popup.UpdateVolumesList({}, false);
  popup.show();
  ASSERT_TRUE(processEventsUntil([&] { return popup.isVisible(); }));
  EXPECT_FALSE(popup.close()) << "the close event is ignored";
  EXPECT_FALSE(popup.isVisible());

  popup.show();
  ASSERT_TRUE(processEventsUntil([&] { return popup.isVisible(); }));
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&popup, &escape);
  EXPECT_FALSE(popup.isVisible());

  popup.show();
  ASSERT_TRUE(processEventsUntil([&] { return popup.isVisible(); }));
  popup.ui.CloseButton->click();
  EXPECT_FALSE(popup.isVisible());
}

// Counts the events of one type that reach the application object.
class AppEventCounter : public QObject {
 public:
  explicit AppEventCounter(int type) : m_type(type) { qApp->installEventFilter(this); }
  ~AppEventCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == qApp && static_cast<int>(e->type()) == m_type) {
      ++count;
      return true;
    }
    return false;
  }
  int count = 0;

 private:
  int m_type;
};

TEST_F(TrayWidgets, CaptionDoubleClickAsksForTheMainWindow) {
  AppEventCounter shows(1005);
  CSysTrayWindow popup(nullptr, nullptr);
  emit popup.NCLButtonDoubleClick();
  EXPECT_TRUE(processEventsUntil([&] { return shows.count == 1; }));
}

TEST_F(TrayWidgets, ARowTakesOneActionInItsLife) {
  // No service runs: the request fails at once, and the row stays busy until
  // the next rebuild replaces it.
  CVolumeItemTrayWidget widget(nullptr, volumeRow(u"Data", true));
  EXPECT_FALSE(widget.IsBusy());
  widget.ui.MountButton->click();
  EXPECT_FALSE(widget.IsBusy()) << "the request runs after the click was handled";
  EXPECT_TRUE(processEventsUntil([&] { return widget.IsBusy(); }));
  EXPECT_EQ(widget.ui.VolumeLabel->text(), "Data (E:\\)");
}

// The open button opens the folder the volume is mounted on, on a drive
// letter or on a folder path; a row with no mount point opens nothing.
TEST_F(TrayWidgets, OpenButtonOpensTheMountPointsFolder) {
  const struct {
    const char16_t* mountPoint;
    QStringList opened;
  } cases[] = {
      {u"E:\\", {QString::fromStdString(platform::driveLetterDirectory(u'E'))}},
      {u"/srv/apfs", {"/srv/apfs"}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    DisksControlItemData row = volumeRow(u"Data", true);
    row.mountPoint = c.mountPoint;
    CVolumeItemTrayWidget widget(nullptr, row);
    QStringList opened;
    widget.openWithDesktop = [&](const QString& target) {
      opened << target;
      return true;
    };
    widget.ui.OpenButton->click();
    EXPECT_EQ(opened, c.opened) << QString::fromStdU16String(c.mountPoint).toStdString();
  }
}

TEST(TrayPlacement, PopupGoesBesideTheIcon) {
  const QSize popup(382, 300);
  struct Case {
    const char* what;
    QSize available;
    int screenWidth;
    QRect icon;
    QPoint expected;
  };
  const Case cases[] = {
      // Taskbar at the bottom, icon at the right: 12 px from the right edge,
      // bottom 12 px above the icon top.
      {"bottom right", {1280, 760}, 1280, {1200, 770, 24, 24}, {1280 - 382 - 12, 760 - 12 - 300}},
      // The icon lower than the available area: its bottom wins.
      {"icon top above area bottom", {1280, 760}, 1280, {1200, 700, 24, 24}, {886, 700 - 12 - 300}},
      // Taskbar at the top: 12 px below the icon's last row.
      {"top right", {1280, 760}, 1280, {1200, 8, 24, 24}, {886, 31 + 12}},
      // Taskbar at the left, 40 px wide: 12 px right of it.
      {"left", {1240, 800}, 1280, {8, 700, 24, 24}, {40 + 12, 688 - 300}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CSysTrayWindow::PlaceBesideIcon(c.available, c.screenWidth, c.icon, popup), c.expected) << c.what;
}

class MountDialogTest : public ::testing::Test {
 protected:
  // A letter is taken when its directory is something else than a directory.
  void take(char letter) {
    std::string dir = platform::driveLetterDirectory(static_cast<char16_t>(letter));
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    std::ofstream(dir) << "taken";
  }
  QStringList offered(const CMountDialog& dialog) {
    QStringList items;
    for (int i = 0; i < dialog.ui.DriveLetterBox->count(); ++i) items << dialog.ui.DriveLetterBox->itemText(i);
    return items;
  }
  TempRoot root;
};

TEST_F(MountDialogTest, OffersTheFreeLettersAndPreselectsThePreferredOne) {
  take('D');
  take('G');
  QStringList expected;
  for (char c = 'E'; c <= 'Z'; ++c)
    if (c != 'G') expected << QString("%1:\\").arg(c);
  struct Case {
    std::u16string preferred;
    QString selected;
  };
  const Case cases[] = {{u"F:\\", "F:\\"}, {u"", "E:\\"},   {u"G:\\", "E:\\"},
                        {u"F:", "E:\\"},   {u"f:\\", "E:\\"}, {u"D:\\", "E:\\"}};
  for (const Case& c : cases) {
    CMountDialog dialog(nullptr, false, true, c.preferred);
    EXPECT_EQ(offered(dialog), expected);
    EXPECT_EQ(dialog.ui.DriveLetterBox->currentText(), c.selected);
    EXPECT_TRUE(dialog.ui.okButton->isEnabled());
  }

  for (char c = 'E'; c <= 'Z'; ++c) take(c);
  CMountDialog none(nullptr, false, true, u"F:\\");
  EXPECT_EQ(offered(none), QStringList{"No free drive letters"});
  EXPECT_FALSE(none.ui.okButton->isEnabled());
}

TEST_F(MountDialogTest, ReadOnlyChoice) {
  struct Case {
    const char* what;
    bool readOnly, readWriteAllowed, globalReadOnly;
    bool checkedReadOnly, readWriteEnabled;
  };
  const Case cases[] = {
      {"read-write offered", false, true, false, false, true},
      {"volume asks read-only", true, true, false, true, true},
      {"file system cannot be written", false, false, false, true, false},
      {"global read-only", false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramSettings settings;
    settings.ReadOnly = c.globalReadOnly;
    EXPECT_FALSE(ServiceLayer::SetSettings(settings));
    CMountDialog dialog(nullptr, c.readOnly, c.readWriteAllowed, u"");
    EXPECT_EQ(dialog.ui.ReadOnlyButton->isChecked(), c.checkedReadOnly);
    EXPECT_EQ(dialog.ui.ReadWriteButton->isChecked(), !c.checkedReadOnly);
    EXPECT_EQ(dialog.ui.ReadWriteButton->isEnabled(), c.readWriteEnabled);
    EXPECT_EQ(dialog.ui.ReadWriteButton->isCheckable(), c.readWriteEnabled);
    EXPECT_EQ(dialog.ui.ReadWriteButton->toolTip(), "Accessible only if global read / write is enabled");
  }
}

}  // namespace
