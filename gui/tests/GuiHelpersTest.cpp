// DPI scaling (truncation, 16777215 = no limit), the outside tools by
// file-system code, the data folder and the small file and icon helpers.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <cstdlib>
#include <fstream>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "platform/DriveLetters.h"
#include "platform/tests/TempRoot.h"

namespace {

// The scale is dpi / 96 with a floor of 1: 120 / 96 = 1.25 and 144 / 96 = 1.5, while 72 / 96 =
// 0.75 is raised to 1, so a low-density display never shrinks the GUI.
TEST(DpiScale, IsLogicalDpiOver96AndNeverBelowOne) {
  const std::pair<int, float> cases[] = {{72, 1.0f}, {96, 1.0f}, {120, 1.25f}, {144, 1.5f}, {192, 2.0f}};
  for (auto [dpi, scale] : cases) EXPECT_FLOAT_EQ(DpiScaleFor(dpi), scale) << dpi;
  // The process runs with QT_FONT_DPI pinned (96, or 144 in the second run).
  const char* pinned = std::getenv("QT_FONT_DPI");
  // Fatal, because the next line hands the pointer to atoi(), which must not get null.
  // QtTestEnvironment sets the variable to 96 when the caller has not.
  ASSERT_NE(pinned, nullptr);
  EXPECT_FLOAT_EQ(GetDpiScale(), DpiScaleFor(std::atoi(pinned)));
}

TEST(DpiScale, WidgetSizesScaleByTruncation) {
  struct Case {
    const char* what;
    int minW, maxW, minH, maxH;
    float f;
    int wantMinW, wantMaxW, wantMinH, wantMaxH;
  };
  // Qt's default maximum size. It has to pass through unscaled: 1.5 times it is beyond the largest
  // size Qt accepts for a widget.
  const int kMax = 16777215;
  const Case cases[] = {
      {"fixed width 200 at 120 dpi", 200, 200, 0, kMax, 1.25f, 250, 250, 0, kMax},
      {"fixed both at 144 dpi", 101, 101, 33, 33, 1.5f, 151, 151, 49, 49},
      {"limits grow, truncated", 33, 301, 0, 101, 1.5f, 49, 451, 0, 151},
      {"no limit stays no limit, zero stays zero", 0, kMax, 0, kMax, 1.5f, 0, kMax, 0, kMax},
      {"factor one changes nothing", 120, 300, 32, kMax, 1.0f, 120, 300, 32, kMax},
  };
  for (const Case& c : cases) {
    // A new widget for each case, since scaling works on the limits already set and would
    // otherwise compound from case to case.
    QWidget w;
    w.setMinimumSize(c.minW, c.minH);
    w.setMaximumSize(c.maxW, c.maxH);
    ScaleWidgetSize(&w, c.f);
    EXPECT_EQ(w.minimumWidth(), c.wantMinW) << c.what;
    EXPECT_EQ(w.maximumWidth(), c.wantMaxW) << c.what;
    EXPECT_EQ(w.minimumHeight(), c.wantMinH) << c.what;
    EXPECT_EQ(w.maximumHeight(), c.wantMaxH) << c.what;
  }
}

TEST(DpiScale, LayoutMarginsAndSpacingScaleByTruncation) {
  // The bottom margin shows the truncation: 25 * 1.5 = 37.5 gives 37 and 25 * 1.25 = 31.25 gives
  // 31. The other margins scale to whole numbers.
  for (auto [f, want] : {std::pair{1.5f, QMargins(36, 30, 36, 37)}, std::pair{1.25f, QMargins(30, 25, 30, 31)}}) {
    QHBoxLayout layout;
    layout.setContentsMargins(24, 20, 24, 25);
    layout.setSpacing(7);
    ScaleLayout(&layout, f);
    EXPECT_EQ(layout.contentsMargins(), want) << f;
    // The spacing truncates as well: 7 * 1.5 = 10.5 gives 10, and 7 * 1.25 = 8.75 gives 8, not 9.
    EXPECT_EQ(layout.spacing(), static_cast<int>(7 * f)) << f;
  }
}

// Indicators drawn from pictures grow with the display like everything else.
TEST(DpiScale, PictureIndicatorsGrowWithTheDisplay) {
  // The style sheet below names its pictures by resource path, so the resources have to be there
  // first.
  EnsureGuiResources();
  QCheckBox box(QStringLiteral("On"));
  box.setStyleSheet(MakeIndicatorStyleSheet("QCheckBox", 44, 20, ":/Resources/ico_toggleswitch_off@3x.png",
                                            ":/Resources/ico_toggleswitch_on@3x.png", true, true));
  // The box is never shown, so it is polished by hand; that applies the style sheet before the
  // style is asked for the indicator's rectangle.
  box.ensurePolished();
  QStyleOptionButton option;
  option.initFrom(&box);
  QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  const float f = GetDpiScale();
  // 44 x 20 in the run at 96 dpi, 66 x 30 in the run at 144.
  EXPECT_EQ(indicator.size(), QSize(static_cast<int>(44 * f), static_cast<int>(20 * f)));
}

TEST(GuiHelpers, OutsideToolsByFileSystemCode) {
  struct Case {
    unsigned code;
    const char *format, *verify, *argument;
  };
  // These are the GUI's own codes, the ones the list parser puts in fsCode: 5 and 6 are ext3 and
  // ext4, 7 is APFS, which has no outside tool. A code without a tool, known or not, gives three
  // empty strings, so callers can test for emptiness.
  const Case cases[] = {
      {0, "", "", ""},
      {1, "./utils/volforge", "./utils/volprobe", "-fs:hfs"},
      {2, "", "", ""},
      {3, "", "", ""},
      {4, "./utils/extforge", "./utils/extprobe", "-fs:ext"},
      {5, "./utils/extforge", "./utils/extprobe", "-fs:ext"},
      {6, "./utils/extforge", "./utils/extprobe", "-fs:ext"},
      {7, "", "", ""},
      {99, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFormatToolPath(c.code), QString(c.format)) << c.code;
    EXPECT_EQ(GetVerifyToolPath(c.code), QString(c.verify)) << c.code;
    EXPECT_EQ(GetFsToolArgument(c.code), QString(c.argument)) << c.code;
  }
  EXPECT_TRUE(GetFormatFileSystems().isEmpty());
  // The first argument decides in all four checks: 0 is a success with either second argument,
  // while 1 and -1 are failures.
  EXPECT_TRUE(IsToolRunSuccessful(0, 1));
  EXPECT_TRUE(IsToolRunSuccessful(0, 2));
  EXPECT_FALSE(IsToolRunSuccessful(1, 1));
  EXPECT_FALSE(IsToolRunSuccessful(-1, 2));
}

// The GUI runs as its user: its data (stored credentials, their key, the
// report) is in the user's own data folder, never in root's state, whatever
// PROGRAMDATA or TESSORY_ROOT say.
TEST(GuiHelpers, ProductDataFolderIsTheUsersOwn) {
  TempRoot root;
  // The table below keeps pointers into `data`, so these strings must outlive it.
  const std::string home = root.path() + "/home", data = root.path() + "/data";
  struct Case {
    const char* xdg;  // XDG_DATA_HOME, null: unset
    std::string expected;
  } cases[] = {
      {data.c_str(), data + "/tessory"},
      {nullptr, home + "/.local/share/tessory"},
      {"relative/data", home + "/.local/share/tessory"},  // not an absolute path: ignored
  };
  const char* oldHome = std::getenv("HOME");
  // Copied, because the setenv() that follows may invalidate the pointer getenv() returned.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PROGRAMDATA", (root.path() + "/programdata").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "unset");
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    // This call also creates the folder that stat() looks at next. The last two cases expect the
    // same folder, so the third finds it already there and must still accept it.
    EXPECT_EQ(GetProductDataFolder(), c.expected + "/APFS");
    struct stat info {};
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0) << "made when missing";
    // The mask takes in the setuid, setgid and sticky bits, so the mode has to be exactly 0700:
    // nobody but the user may enter.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  // Checked after the loop, so it covers all three cases: neither place may have been created by
  // any of them.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/programdata"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/lib/tessory"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("PROGRAMDATA");
  // An unset HOME is unset again rather than left empty, as the two mean different things to later
  // tests in this process.
  oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

// The service's answers that the GUI tells the user in words.
TEST(GuiHelpers, ServiceStatusTexts) {
  // A status without words of its own, such as 7, gives an empty text just as success (0) does, so
  // an empty text alone does not mean success.
  struct Case {
    uint32_t status;
    const char* text;
  } cases[] = {
      {0, ""},
      {7, ""},
      {21, "Could not unmount volume: device is busy."},
      {24, "The volume's file system features are not supported."},
      {25, "Not authorised"},
      {26, "Not authorised: the authorisation service (polkit) cannot be reached, so nothing was changed."},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceStatusText(c.status), c.text) << c.status;
}

TEST(GuiHelpers, MountPointFolderForLettersAndFolders) {
  TempRoot root;  // $DRIVES inside it
  const QString e = QString::fromStdString(platform::driveLetterDirectory(u'E'));
  // Without this check an empty folder would make the first two cases expect "", the answer for an
  // invalid mount point.
  ASSERT_FALSE(e.isEmpty());
  // A single letter and a colon, in either case, map to the letter's folder; backslashes turn into
  // slashes and a trailing one is dropped. An absolute path comes back unchanged. Relative paths,
  // two letters or a digit before the colon give an empty string.
  const std::pair<const char*, QString> cases[] = {
      {"E:\\", e},
      {"e:", e},
      {"E:\\Volumes\\Data\\", e + "/Volumes/Data"},
      {"/srv/apfs data", "/srv/apfs data"},
      {"/", "/"},
      {"", ""},
      {"srv/apfs", ""},
      {"EF:\\", ""},
      {"1:\\", ""},
  };
  for (const auto& [mountPoint, folder] : cases) EXPECT_EQ(MountPointFolder(mountPoint), folder) << mountPoint;
}

TEST(GuiHelpers, FileExistsAndDisabledIconAlpha) {
  char tmpl[] = "/tmp/tessgui-file-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(FileExists(QString::fromLocal8Bit(tmpl)));
  ::unlink(tmpl);
  EXPECT_FALSE(FileExists(QString::fromLocal8Bit(tmpl)));

  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(10, 20, 30, 255));
  image.setPixel(1, 0, qRgba(10, 20, 30, 101));
  QIcon icon = MakeIconWithDisabledState(QPixmap::fromImage(image));
  // Asked for at the picture's own size, so that no scaling blends the two pixels' alpha values.
  QImage normal = icon.pixmap(QSize(2, 1), QIcon::Normal).toImage().convertToFormat(QImage::Format_ARGB32);
  QImage disabled = icon.pixmap(QSize(2, 1), QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(normal.pixel(0, 0)), 255);
  // Disabling halves the alpha and truncates: 255 / 2 gives 127, and 101 / 2 gives 50 below. Each
  // pixel is halved from its own alpha, not set to one fixed value.
  EXPECT_EQ(qAlpha(disabled.pixel(0, 0)), 127);
  EXPECT_EQ(qAlpha(disabled.pixel(1, 0)), 50);
}

}  // namespace
