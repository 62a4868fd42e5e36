#pragma once
// Small functions the whole GUI shares: the product's fixed names and places,
// the message box, DPI scaling, palettes, a file test and the outside disk
// tools by the GUI's file-system code.
#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "DpiScaling.h"
#include "forms/FormPalette.h"

class QBoxLayout;
class QLayout;
class QWidget;

// The built-in pictures (":/Resources/..."); they live in a static library,
// so every widget that shows one calls this first. Cheap after the first call.
void EnsureGuiResources();

std::string GetProductDisplayName();
std::u16string GetProductRegistryKey();
std::u16string GetUpdaterTaskName();
QString GetServiceName();
QString GetServiceLogFileName();
std::string GetAccountPortalUrl();
// The product data path: "APFS" in the user's own data folder (made 0700
// when missing), beside the report folder and the stored credentials
// ("PATH:auth"). Empty when the user has no home.
std::string GetProductDataFolder();
// File systems a new volume can be formatted with: none in this product.
QStringList GetNewVolumeFileSystems();
QStringList GetFormatFileSystems();

QColor AccentColor();
QPalette MakeAccentPalette();
QPalette MakeCyanButtonPalette();
QPalette MakeGreenButtonPalette();
QPalette MakeDarkBluePalette();
QPalette MakeBluePalette();

// By GuiFsCode: 1 HFS, 4/5/6 ext2/3/4; empty for every other code.
QString GetFormatToolPath(unsigned fsCode);
QString GetVerifyToolPath(unsigned fsCode);
QString GetFsToolArgument(unsigned fsCode);

// What the user is told of a service status: the busy volume, unsupported
// features, the refusals of polkit (25 "Not authorised", 26 polkit could
// not be asked), an APFS volume refused alone (27-31) and the answers to an
// unlock (35-39); empty for the others, which the GUI does not put in words.
QString ServiceStatusText(uint32_t status);

// The shared message box with OK only; 1 when accepted, 0 otherwise. An empty
// title shows the application's display name.
int ShowMessageBox(QWidget* parent, const QString& title, const QString& text);

// Opens a folder or file with the desktop's handler (xdg-open, as the invoking
// user) through `open`. When that fails the user is told and the GUI log says
// why: otherwise the click would seem to do nothing.
bool OpenWithDesktop(QWidget* parent, const QString& target, const std::function<bool(const QString&)>& open);
bool DesktopOpen(const QString& target);  // platform::openWithDesktop
// The folder the file manager opens for a volume's mount point: $DRIVES/X for
// a drive letter ("E:" or "E:\"), below it for "E:\a\b", an absolute
// folder path as it is; empty for anything else (none, a relative path).
QString MountPointFolder(const QString& mountPoint);
// A mounted volume's snapshots folder: "/.snapshots" joined to its mount
// point's folder. Empty when the mount point is not a plain absolute path
// (a "." or ".." step, a control character): the file manager is then not
// sent somewhere the service's record did not name.
QString SnapshotsFolder(const QString& mountPoint);
// Opens SnapshotsFolder(mountPoint) through `open` as OpenWithDesktop does;
// a mount point that gives none is told to the user.
bool OpenSnapshotsFolder(QWidget* parent, const QString& mountPoint, const std::function<bool(const QString&)>& open);


QIcon MakeIconWithDisabledState(const QPixmap& pixmap);
// A style sheet that draws the indicator of `kind` ("QCheckBox",
// "QRadioButton") from two built-in pictures, the same for its plain, hover
// and pressed looks; `indeterminate` also gives hover and pressed of that
// state the checked picture, `spacing` puts 4 pixels before the caption.
// Sizes are given at 96 dpi and scaled by GetDpiScale.
QString MakeIndicatorStyleSheet(const char* kind, int width, int height, const char* unchecked, const char* checked,
                                bool indeterminate, bool spacing);
// True when the file opens for reading, or fails only for lack of rights.
bool FileExists(const QString& path);
// 1 format, 2 verify: both succeed exactly on exit code 0.
bool IsToolRunSuccessful(int exitCode, int toolKind);
