#pragma once
// The main window: caption band, toolbar with the main menu, the volume list
// with one header per disk and one row per volume, the details pane of the
// chosen volume, the tray icon, and every dialog the GUI opens from here.
// List, mount and unmount requests run on Qt's pool, one at a time; the
// results come back on the GUI thread through two watchers.
#include <QIcon>
#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DisksControlItemData.h"
#include "GuiHelpers.h"
#include "common/Guid.h"
#include "widgets/CVolumeItemWidget.h"

class CAnalyticsSender;
class CPipeTasks;
class CSizeViewWidget;
class CSysTrayWindow;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
namespace backoffice {
class BackOfficeManager;
}
namespace platform {
class DiskEventMonitor;
}

// MountPointFolder, or the mount point unchanged when that has none.
QString MountPointPath(const QString& mountPoint);
// The details pane's "State" line for a stored "LastCheck" value: the dot
// image and the text.
std::pair<QString, QString> LastCheckState(const QString& lastCheck);

class DravikQtGuiClient : public QMainWindow {
  Q_OBJECT

 public:
  DravikQtGuiClient(std::shared_ptr<backoffice::BackOfficeManager> backOffice,
                    std::shared_ptr<CAnalyticsSender> sender, QWidget* parent = nullptr);
  ~DravikQtGuiClient() override;

  // The custom events 1001, 1002 and 1005 (the application object's name for it).
  void OnCustomEvent(int type);
  void CustomEvent(int type) { OnCustomEvent(type); }
  void ShowVolumeDetails(CVolumeItemWidget* row);
  CVolumeItemWidget* GetSelectedItemWidget() const;
  CSysTrayWindow* TrayWindow() const { return m_trayWindow; }
  QSystemTrayIcon* TrayIcon() const { return m_trayIcon; }
  CPipeTasks* Tasks() const { return m_tasks; }
  const std::vector<DisksControlItemData>& Rows() const { return m_rows; }
  // Shows the popup beside a tray icon at `iconGeometry` (screen coordinates).
  void ShowTrayWindow(const QRect& iconGeometry);

  // Asks for the mount options of an unmounted volume: false when cancelled.
  // The mount dialog unless replaced.
  using MountOptionsChooser =
      std::function<bool(QWidget* parent, const DisksControlItemData& volume, bool readOnlyPreset, bool& readOnly,
                         std::u16string& mountPoint)>;
  void SetMountOptionsChooser(MountOptionsChooser chooser) { m_chooseMountOptions = std::move(chooser); }
  // Mounting a locked APFS volume: asks for its secret and has the service
  // unlock and mount it (UnlockAndMount unless replaced); the service's last
  // status, or -1 when the user cancelled.
  using VolumeUnlocker = std::function<int64_t(QWidget* parent, const DisksControlItemData& volume)>;
  void SetVolumeUnlocker(VolumeUnlocker unlocker) { m_unlockVolume = std::move(unlocker); }
  // Shows or folds the system volumes (Preboot, Recovery, VM, ...) under a disk.
  void ToggleSystemVolumes(const GUID& disk);

  bool IsServiceConnected() const { return m_serviceConnected; }
  bool IsBusy() const;
  bool DevicesChanged() const { return m_devicesChanged; }
  // Stops following the kernel's disk events, so that rows filled by hand stay
  // as they are while other programs add and remove loop devices.
  void StopFollowingDisks();
  int SelectedRow() const { return m_selectedRow; }
  // How many list tasks have been started (for a person reading a log, and tests).
  int ListRequests() const { return m_listRequests; }
  uint32_t LastMountStatus() const { return m_lastMountStatus; }
  // The detached programs the window starts, replaceable for a check.
  std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
  // The program the restart dialog stops and starts the service with; empty
  // for the dialog's own choice.
  QString restartProgram;
  // Opens a folder or the log with the desktop's handler (tests swap it).
  std::function<bool(const QString& target)> openWithDesktop = &DesktopOpen;

 signals:
  void OnDevicesUpdatedSignal();

 public slots:
  void UpdateVolumesListInternal(const std::vector<DisksControlItemData>& list, bool serviceConnected);
  void DoMountOperation(DisksControlItemData volume);
  void MountOperationCompleteSlot(unsigned status);
  void VolumeSelectionChangedSlot();
  void AutoMountChangedSlot(int state);
  void ReadOnlyMountChangedSlot(int state);
  void ShowProgramSettingsSlot();
  void RestartServiceSlot();
  void ShowProgramLogSlot();
  void ShowProgramUpdateSlot();
  void ShowAboutSlot();
  void MountVolumeSlot();
  void ShowVolumeInExplorerSlot();
  // Opens the chosen volume's snapshots folder, when it is mounted and has snapshots.
  void BrowseSnapshotsSlot();
  void UpdateVolumesListSlot();
  void FormatNewVolumeSlot();
  void FormatVolumeSlot();
  void VerifyVolumeSlot();
  void MakeMetasnapSlot();
  void SendReportSlot();
  void DoExitSlot();
  void TrayIconActivatedSlot(QSystemTrayIcon::ActivationReason reason);
  void TrayActivatedSlot(QSystemTrayIcon::ActivationReason reason) { TrayIconActivatedSlot(reason); }
  void OnVolumeLinkActivatedSlot(const QString& link);
  void DoChekVolumesUpdateSlot();

 public:
  QWidget* ClientArea = nullptr;
  QWidget* WindowTitleWidget = nullptr;
  QLabel* WindowTitle = nullptr;
  QPushButton* WindowMinimizeButton = nullptr;
  QPushButton* WindowCloseButton = nullptr;
  QWidget* UpperWidget = nullptr;
  QPushButton* SendReportButton = nullptr;
  QPushButton* MainOptions = nullptr;
  QPushButton* MountButton = nullptr;
  QPushButton* VerifyButton = nullptr;
  QPushButton* FormatButton = nullptr;
  QPushButton* VolumeSetupButton = nullptr;
  QListWidget* disksListWidget = nullptr;
  QWidget* VolumeInfoWidget = nullptr;
  QWidget* FSIconWidget = nullptr;
  QLabel* FSIcon = nullptr;
  QLabel* VolumeInfoLabel = nullptr;
  QWidget* FreeSpaceWidget = nullptr;
  QCheckBox* VolumeROCheckBox = nullptr;
  QCheckBox* VolumeAutoMountCheckBox = nullptr;
  QWidget* VolumeStatusWidget = nullptr;
  QLabel* VolumeStatusLabel = nullptr;
  QPushButton* ShareButton = nullptr;
  CSizeViewWidget* SizeView = nullptr;
  QMenu* MainMenu = nullptr;
  QMenu* TrayMenu = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildForm();
  void markDevicesChanged();
  // The disk tools' refusals (LVM, mounted) with their message; true when refused.
  bool refuseDiskTool(const DisksControlItemData& row);
  void recordLastCheck(const DisksControlItemData& row, bool startFailed, bool successful);
  // False (and the user told why) when the value was not stored.
  bool writeSelectedValue(const char16_t* name, int state);
  void showEmptyPage();
  void setTrayPopupEnabled(bool enabled);
  void EnsureMinimumSize();
  // Keeps every line of the details pane in view (see the definition).
  void fitDetailsHeight();
  void UpdateWelcomeHeader();

  QHBoxLayout* m_shadowLayout = nullptr;
  QVBoxLayout* m_mainLayout = nullptr;
  QSpacerItem* m_detailsSpacer = nullptr;
  QVBoxLayout* m_volumeInfoLayout = nullptr;
  CSysTrayWindow* m_trayWindow = nullptr;
  QSystemTrayIcon* m_trayIcon = nullptr;
  CPipeTasks* m_tasks = nullptr;
  QTimer* m_timer = nullptr;
  std::vector<DisksControlItemData> m_rows;
  int m_selectedRow = -1;
  GUID m_keyDiskGuid{};
  int32_t m_keyVolumeNumber = -1;
  GUID m_keyVolumeGuid{};
  bool m_takeKeyFromCurrentRow = true;
  bool m_serviceConnected = false;
  bool m_devicesChanged = false;
  bool m_followDisks = true;
  int m_listRequests = 0;
  uint32_t m_lastMountStatus = 0;
  std::shared_ptr<backoffice::BackOfficeManager> m_backOffice;
  std::shared_ptr<CAnalyticsSender> m_sender;
  QIcon m_mountIcon;
  QIcon m_unmountIcon;
  QString m_menuStyle;
  MountOptionsChooser m_chooseMountOptions;
  VolumeUnlocker m_unlockVolume;
  std::vector<GUID> m_expandedDisks;  // disks whose system volumes are shown
  std::unique_ptr<platform::DiskEventMonitor> m_diskEvents;
};
