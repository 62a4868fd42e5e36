/*
 * Turns codes, paths and pictures into what the GUI shows or opens. Opening snapshots is a chain:
 * MountPointFolder makes a folder path of the mount point, SnapshotsFolder checks and joins it,
 * and OpenSnapshotsFolder hands the result to OpenWithDesktop. A failure at either end is logged
 * and then shown through ShowMessageBox. The opener comes in as a function, so these helpers
 * decide what to open but not how. The tool path and argument functions share one set of
 * file-system codes and must be changed together.
 */
#include "GuiHelpers.h"

#include "DpiScaling.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopWidget>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>
#include <cerrno>
#include <cstdio>

#include "ServiceLayer.h"
#include "common/Configuration.h"
#include "common/MounterError.h"
#include "dialogs/CMessageDialog.h"
#include "platform/DesktopOpen.h"
#include "platform/DriveLetters.h"
#include "platform/Paths.h"
#include "platform/User.h"

namespace {

// QPalette::All sets the active, inactive and disabled groups alike, so the colours do not change
// when the window loses focus. Roles that are not listed keep the default palette's colours.
QPalette paletteWith(std::initializer_list<std::pair<QPalette::ColorRole, QColor>> roles) {
  QPalette palette;
  for (const auto& [role, color] : roles) palette.setColor(QPalette::All, role, color);
  return palette;
}

}  // namespace

std::string GetProductDisplayName() { return "Tessory by Corvane Software (Preview)"; }
std::u16string GetProductRegistryKey() { return std::u16string(kProductKey); }
std::u16string GetUpdaterTaskName() { return std::u16string(kUpdaterTaskName); }
QString GetServiceName() { return QStringLiteral("CorvaneAPFSMounter"); }
QString GetServiceLogFileName() { return QStringLiteral("CorvaneMounter.log"); }
std::string GetAccountPortalUrl() { return "https://account.corvane.example"; }

std::string GetProductDataFolder() {
  // The user's own: the GUI runs as the user, and nothing of the user's is
  // kept in root's state any more.
  const std::string own = platform::ownDataFolder();
  // Without this test a user with no home would get "/APFS", a folder in the file system's root.
  if (own.empty()) return {};
  platform::makeDirectories(own, 0700);
  return own + "/APFS";
}

// The switch holds the texts worded for the GUI; the two ranges after it fall back on the shared
// texts. A status outside both gives an empty string, which callers must be ready for.
QString ServiceStatusText(uint32_t status) {
  switch (status) {
    case MOUNTER_VOLUME_BUSY: return QObject::tr("Could not unmount volume: device is busy.");
    case MOUNTER_UNSUPPORTED_FEATURES: return QObject::tr("The volume's file system features are not supported.");
    case MOUNTER_NOT_AUTHORISED: return QObject::tr("Not authorised");
    case MOUNTER_AUTHORITY_UNREACHABLE:
      return QObject::tr("Not authorised: the authorisation service (polkit) cannot be reached, so nothing was changed.");
    default: break;
  }
  // One APFS volume refused alone, and the answers to unlocking one: the
  // shared texts, so that no status the service sends reads as unknown.
  const bool apfsVolume = status >= MOUNTER_VOLUME_VANISHED && status <= MOUNTER_VOLUME_SYSTEM_ROLE;
  // Both ranges include their ends and rely on the constants staying contiguous. With the header's
  // numbers, 29 lies in the first range and 35 in the second, so each gets its shared text with a
  // full stop added; if there is no shared text, the result is empty.
  const bool unlocking = status >= MOUNTER_WRONG_PASSWORD && status <= MOUNTER_NOT_ENCRYPTED;
  if (apfsVolume || unlocking)
    if (const char* text = mounterErrorText(status)) return QObject::tr(text) + QLatin1Char('.');
  return {};
}

QStringList GetNewVolumeFileSystems() { return {}; }
QStringList GetFormatFileSystems() { return {}; }

QColor AccentColor() { return QColor(53, 138, 202); }
// Window and Base get the same colour, so text areas blend into the background around them.
QPalette MakeAccentPalette() { return paletteWith({{QPalette::Window, AccentColor()}, {QPalette::Base, AccentColor()}}); }
QPalette MakeCyanButtonPalette() {
  return paletteWith({{QPalette::Button, QColor(73, 255, 254)}, {QPalette::ButtonText, Qt::black}});
}
QPalette MakeGreenButtonPalette() {
  return paletteWith({{QPalette::Button, QColor(0, 211, 138)}, {QPalette::ButtonText, Qt::black}});
}
QPalette MakeDarkBluePalette() {
  QColor blue(21, 66, 109);
  return paletteWith({{QPalette::Window, blue}, {QPalette::Base, blue}, {QPalette::Text, Qt::white}});
}
QPalette MakeBluePalette() {
  QColor blue(27, 84, 137);
  return paletteWith({{QPalette::Window, blue}, {QPalette::Base, blue}, {QPalette::Text, QColor(161, 168, 176)}});
}

// The path is relative, so it depends on the process's current directory. Code 5 (ext3) gives
// extforge, while 2 and 3 fall between the ranges and give an empty string.
QString GetFormatToolPath(unsigned fsCode) {
  if (fsCode == 1) return QStringLiteral("./utils/volforge");
  if (fsCode >= 4 && fsCode <= 6) return QStringLiteral("./utils/extforge");
  return {};
}

QString GetVerifyToolPath(unsigned fsCode) {
  if (fsCode == 1) return QStringLiteral("./utils/volprobe");
  if (fsCode >= 4 && fsCode <= 6) return QStringLiteral("./utils/extprobe");
  return {};
}

QString GetFsToolArgument(unsigned fsCode) {
  if (fsCode == 1) return QStringLiteral("-fs:hfs");
  if (fsCode >= 4 && fsCode <= 6) return QStringLiteral("-fs:ext");
  return {};
}

int ShowMessageBox(QWidget* parent, const QString& title, const QString& text) {
  CMessageDialog dialog(parent);
  dialog.SetTitle(title.isEmpty() ? QGuiApplication::applicationDisplayName() : title);
  dialog.SetText(text);
  dialog.ui.cancelButton->hide();
  return dialog.exec();
}

bool DesktopOpen(const QString& target) { return platform::openWithDesktop(target.toStdString()); }

bool OpenWithDesktop(QWidget* parent, const QString& target, const std::function<bool(const QString&)>& open) {
  if (open(target)) return true;
  // Logged before the box opens, since ShowMessageBox does not return until the user closes it.
  LogPrintf("Cannot open \"%s\" with xdg-open\n", target.toUtf8().constData());
  ShowMessageBox(parent, QString(),
                 QCoreApplication::translate("GuiHelpers", "Cannot open \"%1\": the desktop's opener (xdg-open from "
                                                           "xdg-utils) is missing or could not be started.")
                     .arg(target));
  return false;
}

QString MountPointFolder(const QString& mountPoint) {
  // Group 1 is the letter and group 2 what follows the backslash. "E:" and "E:\" both match with
  // nothing in group 2; "E:a" does not match and, having no leading slash, ends as an empty
  // string.
  static const QRegularExpression letter(QStringLiteral("^([A-Za-z]):(?:\\\\(.*))?$"));
  const QRegularExpressionMatch m = letter.match(mountPoint);
  if (!m.hasMatch()) return mountPoint.startsWith(u'/') ? mountPoint : QString();
  QString folder = QString::fromStdString(platform::driveLetterDirectory(m.captured(1).at(0).unicode()));
  // For "E:\a\b\" the rest goes from "a\b\" to "a/b/" and then "a/b", which is added to the
  // letter's folder. For "E:\" it is empty and the folder is returned alone, without a trailing
  // slash.
  QString rest = m.captured(2);
  rest.replace(u'\\', u'/');
  while (rest.endsWith(u'/')) rest.chop(1);
  return rest.isEmpty() ? folder : folder + u'/' + rest;
}

QString SnapshotsFolder(const QString& mountPoint) {
  const QString folder = MountPointFolder(mountPoint);
  if (folder.isEmpty()) return {};
  QString joined;
  // Skipping empty parts removes doubled and trailing slashes: "/mnt//vol/" becomes
  // "/mnt/vol/.snapshots". One bad step rejects the whole path, since dropping just that step
  // would name a different folder.
  for (const QString& step : folder.split(u'/', Qt::SkipEmptyParts)) {
    if (step == QLatin1String(".") || step == QLatin1String("..")) return {};
    for (QChar c : step)
      if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
    joined += u'/' + step;
  }
  return joined + QStringLiteral("/.snapshots");
}

bool OpenSnapshotsFolder(QWidget* parent, const QString& mountPoint, const std::function<bool(const QString&)>& open) {
  const QString folder = SnapshotsFolder(mountPoint);
  if (!folder.isEmpty()) return OpenWithDesktop(parent, folder, open);
  LogPrintf("No snapshots folder for the mount point \"%s\"\n", mountPoint.toUtf8().constData());
  ShowMessageBox(parent, QString(),
                 QCoreApplication::translate("GuiHelpers", "The snapshots cannot be opened: the volume's mount point "
                                                           "\"%1\" is not a folder path.")
                     .arg(mountPoint));
  return false;
}

QIcon MakeIconWithDisabledState(const QPixmap& pixmap) {
  QIcon icon(pixmap);
  // ARGB32 gives one QRgb per pixel, which the cast of scanLine needs. Its colours are not
  // premultiplied, so alpha can be halved alone: 255 becomes 127 and the colour stays.
  QImage faded = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < faded.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(faded.scanLine(y));
    for (int x = 0; x < faded.width(); ++x)
      row[x] = qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), static_cast<int>(qAlpha(row[x]) * 0.5));
  }
  // With a picture of its own for the disabled state, the icon no longer gets the greyed one Qt
  // would generate.
  icon.addPixmap(QPixmap::fromImage(faded), QIcon::Disabled, QIcon::Off);
  return icon;
}

bool FileExists(const QString& path) {
  QByteArray name = path.toLocal8Bit();
  FILE* file = std::fopen(name.constData(), "rb");
  if (file) {
    std::fclose(file);
    return true;
  }
  // errno still belongs to fopen, as no other call comes between; keep it that way. A missing file
  // sets ENOENT and gives false.
  return errno == EACCES || errno == EPERM;
}

bool IsToolRunSuccessful(int exitCode, int) { return exitCode == 0; }

QString MakeIndicatorStyleSheet(const char* kind, int width, int height, const char* unchecked, const char* checked,
                                bool indeterminate, bool spacing) {
  // The names hold '@', which ends an unquoted url(): quoted, or the whole
  // rule is dropped and the style's own indicator is drawn.
  // Qt's own scaling is off: the pixel sizes grow with the display as the
  // rest of the GUI does.
  const float f = GetDpiScale();
  QString sheet;
  if (spacing) sheet += QStringLiteral("%1 { spacing: %2px; }\n").arg(kind).arg(ScaledSize(4, f));
  sheet += QStringLiteral("%1::indicator { width: %2px; height: %3px; }\n")
               .arg(kind)
               .arg(ScaledSize(width, f))
               .arg(ScaledSize(height, f));
  // The empty entry makes the plain rule, so this loop writes six rules: three states for each of
  // two pictures.
  for (const char* state : {"", ":hover", ":pressed"}) {
    // The arg() with several strings fills all places in one pass, so a '%' in a picture's name is
    // not taken for a place marker.
    sheet += QStringLiteral("%1::indicator:unchecked%2 { image: url(\"%3\"); }\n").arg(kind, state, unchecked);
    sheet += QStringLiteral("%1::indicator:checked%2 { image: url(\"%3\"); }\n").arg(kind, state, checked);
  }
  if (indeterminate)
    for (const char* state : {":hover", ":pressed"})
      sheet += QStringLiteral("%1::indicator:indeterminate%2 { image: url(\"%3\"); }\n").arg(kind, state, checked);
  return sheet;
}

// Q_INIT_RESOURCE declares an outside function, so it must be used outside any namespace; inside
// one, the name would not link.
static void initGuiResources() { Q_INIT_RESOURCE(resources); }

void EnsureGuiResources() {
  // A local static is initialised once, even if two threads arrive together, so later calls cost
  // only a check.
  static const bool done = (initGuiResources(), true);
  (void)done;
}
