// The main window's disk-tool actions: format, verify and metadata dump of the
// chosen volume, and what the window records after them.
#include <QCoreApplication>
#include <QDateTime>

#include "CAnalyticsSender.h"
#include "DravikQtGuiClient.h"
#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "dialogs/CFormatLaunchDialog.h"
#include "dialogs/CFormatResultsDialog.h"
#include "dialogs/CMetasnapDialog.h"
#include "dialogs/CVerifyLaunchDialog.h"
#include "dialogs/CVerifyResultsDialog.h"
#include "platform/User.h"
#include "rules/DiskToolRules.h"

namespace {
QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }
// Passed to LogError together with __LINE__, so a log entry points back to the statement that
// wrote it.
const char* const kToolsSource = __FILE__;
}  // namespace

// Returns true when the tool must not run, after the user has been told why, so callers just
// return. LVM is tested first: a mounted LVM volume gets the LVM message instead of being asked to
// unmount for a tool that would be refused anyway.
bool DravikQtGuiClient::refuseDiskTool(const DisksControlItemData& row) {
  if (row.isLvm) {
    ShowMessageBox(this, QString(), tr("This operation does not support LVM volumes."));
    return true;
  }
  if (row.isMounted) {
    ShowMessageBox(this, QString(), tr("You have to unmount volume first."));
    return true;
  }
  return false;
}

// LastCheckValue folds both flags and the current local time into one text, which is stored under
// the volume's "LastCheck" name.
void DravikQtGuiClient::recordLastCheck(const DisksControlItemData& row, bool startFailed, bool successful) {
  QString value = LastCheckValue(startFailed, successful, QDateTime::currentDateTime());
  ServiceLayer::SetVolumeValue(row, u"LastCheck", value.toStdU16String());
}

void DravikQtGuiClient::FormatNewVolumeSlot() {
  CFormatLaunchDialog launch(this, QString());
  // exec() runs its own event loop, so device updates keep arriving while the dialog is open; the
  // connection lets it follow them.
  connect(this, &DravikQtGuiClient::OnDevicesUpdatedSignal, &launch, &CFormatLaunchDialog::OnDevicesUpdatedSlot);
  if (launch.exec() == 0) return;
  QStringList args = launch.GetFormatArguments();
  DisksControlItemData v = launch.GetSelectedVolume();
  CFormatResultsDialog results(this, args, qs(v.name), VolumeDevicePath(v.diskNumber, v.volumeNumber), v.fsCode);
  if (results.exec() == 0) return;
  // Set before the success test below, so these fields name this volume after a failed format too.
  m_keyDiskGuid = v.diskGuid;
  m_keyVolumeNumber = v.volumeNumber;
  m_takeKeyFromCurrentRow = false;
  // Also done for a failed run, which may have changed the volume before it stopped.
  ServiceLayer::RefreshDisk(v.diskGuid, v.diskNumber, v.volumeNumber);
  if (m_sender) m_sender->SendFormatFSCalled(results.IsSuccessful, true);
  if (!results.IsSuccessful) return;
  // Reached only on success, hence the fixed flags.
  recordLastCheck(v, false, true);
  ProgramSettings settings;
  ServiceLayer::GetSettings(settings, true);
  if (settings.Automount) ServiceLayer::MountVolume(v, u"", false);
}

void DravikQtGuiClient::FormatVolumeSlot() {
  CVolumeItemWidget* item = GetSelectedItemWidget();
  // Nothing selected, or a whole disk's row: there is no volume to work on.
  if (!item || item->Record().isDisk) return;
  // A copy: the list may be rebuilt while the dialogs are open.
  DisksControlItemData r = item->Record();
  if (refuseDiskTool(r)) return;
  CFormatLaunchDialog launch(this, qs(r.deviceName));
  connect(this, &DravikQtGuiClient::OnDevicesUpdatedSignal, &launch, &CFormatLaunchDialog::OnDevicesUpdatedSlot);
  if (launch.exec() == 0) return;
  QStringList args = launch.GetFormatArguments();
  // r.fsCode was read before the format, so the code chosen in the launch dialog is passed on
  // instead.
  unsigned target = launch.GetSelectedVolume().fsCode;
  CFormatResultsDialog results(this, args, qs(r.name), VolumeDevicePath(r.diskNumber, r.volumeNumber), target);
  if (results.exec() == 0) return;
  // Comes before the success test, unlike in FormatNewVolumeSlot, so a failed run or one that
  // never started is recorded as well.
  recordLastCheck(r, results.IsStartFailed, results.IsSuccessful);
  ServiceLayer::RefreshDisk(r.diskGuid, r.diskNumber, r.volumeNumber);
  if (m_sender) m_sender->SendFormatFSCalled(results.IsSuccessful, false);
  if (!results.IsSuccessful) return;
  ProgramSettings settings;
  ServiceLayer::GetSettings(settings, true);
  // r is the copy taken before the format, so the mount point is the one the row held then.
  if (settings.Automount) ServiceLayer::MountVolume(r, r.mountPoint, false);
}

void DravikQtGuiClient::VerifyVolumeSlot() {
  CVolumeItemWidget* item = GetSelectedItemWidget();
  if (!item || item->Record().isDisk) return;
  DisksControlItemData r = item->Record();
  if (refuseDiskTool(r)) return;
  CVerifyLaunchDialog launch(this);
  if (launch.exec() == 0) return;
  QStringList args = launch.GetVerifyArguments();
  // The device name must be added here because the launch dialog is not given the row; it goes
  // after the options.
  args << qs(r.deviceName);
  CVerifyResultsDialog results(this, args, qs(r.name), VolumeDevicePath(r.diskNumber, r.volumeNumber), r.fsCode);
  if (results.exec() == 0) return;
  recordLastCheck(r, results.IsStartFailed, results.IsSuccessful);
  markDevicesChanged();
  if (m_sender) m_sender->SendCheckFSCalled(results.IsSuccessful);
}

void DravikQtGuiClient::MakeMetasnapSlot() {
  // Dumps go to the user's own folder, never beside the program.
  const QString folder = QString::fromStdString(platform::invokingUserFolder("Tessory"));
  // An empty name means the folder could not be had, so the slot stops before the dialog opens.
  if (folder.isEmpty()) {
    LogError(-1, "Cannot make the dump folder Tessory in the user's home", kToolsSource, __LINE__);
    ShowMessageBox(this, tr("Metadata dump"), tr("Cannot make the folder \"Tessory\" for the dump in your home folder."));
    return;
  }
  CMetasnapDialog dialog(this, folder);
  dialog.exec();
  if (m_sender) m_sender->SendMetasnapCalled(dialog.IsSuccessful);
}
