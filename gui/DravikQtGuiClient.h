#pragma once
// The main window as far as the tray needs it: it owns the tray icon, the
// popup and the background pipe tasks, requests the volume list when the
// service reports a change (at most once per 500 ms tick), mounts and unmounts
// a row, and shows itself on request. The full window with its own volume
// list, details pane and menus is built on this class.
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "DisksControlItemData.h"

class CAnalyticsSender;
class CPipeTasks;
class CSysTrayWindow;
namespace backoffice {
class BackOfficeManager;
}

class DravikQtGuiClient : public QWidget {
  Q_OBJECT

 public:
  DravikQtGuiClient(std::shared_ptr<backoffice::BackOfficeManager> manager,
                    std::shared_ptr<CAnalyticsSender> sender);
  ~DravikQtGuiClient() override;

  // The custom events 1001, 1002 and 1005.
  void CustomEvent(int type);

  CSysTrayWindow* TrayWindow() const { return m_trayWindow; }
  QSystemTrayIcon* TrayIcon() const { return m_trayIcon; }
  CPipeTasks* Tasks() const { return m_tasks; }
  const std::vector<DisksControlItemData>& Rows() const { return m_rows; }
  bool IsServiceConnected() const { return m_serviceConnected; }
  // Shows the popup beside a tray icon at `iconGeometry` (screen coordinates).
  void ShowTrayWindow(const QRect& iconGeometry);

 public slots:
  void DoChekVolumesUpdateSlot();
  // Unmounts a mounted row, or asks for the letter and mounts it.
  void DoMountOperation(const DisksControlItemData& row);
  void TrayActivatedSlot(QSystemTrayIcon::ActivationReason reason);

 private:
  void UpdateVolumesListInternal(const std::vector<DisksControlItemData>& rows, bool serviceConnected);
  void MountOperationCompleteSlot(unsigned status);
  void ShowMainWindow();

  std::shared_ptr<backoffice::BackOfficeManager> m_manager;
  std::shared_ptr<CAnalyticsSender> m_sender;
  CPipeTasks* m_tasks = nullptr;
  CSysTrayWindow* m_trayWindow = nullptr;
  QSystemTrayIcon* m_trayIcon = nullptr;
  QTimer m_refreshTimer;
  bool m_devicesChanged = false;
  bool m_serviceConnected = false;
  std::vector<DisksControlItemData> m_rows;
};
