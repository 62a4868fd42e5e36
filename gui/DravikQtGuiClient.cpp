#include "DravikQtGuiClient.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "CAnalyticsSender.h"
#include "CPipeTasks.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "dialogs/CMountDialog.h"
#include "dialogs/CSysTrayWindow.h"

namespace {

// The product's logo, or a plain accent square while no picture is built in:
// a tray icon without a picture is never shown.
QIcon trayIconPicture() {
  QIcon icon(QStringLiteral(":/Resources/logo_Dravik.png"));
  if (!icon.availableSizes().isEmpty()) return icon;
  QPixmap square(32, 32);
  square.fill(AccentColor());
  QPainter painter(&square);
  painter.setPen(QPen(Qt::white, 3));
  painter.drawRect(7, 7, 17, 17);
  return QIcon(square);
}

}  // namespace

DravikQtGuiClient::DravikQtGuiClient(std::shared_ptr<backoffice::BackOfficeManager> manager,
                                     std::shared_ptr<CAnalyticsSender> sender)
    : m_manager(std::move(manager)), m_sender(std::move(sender)) {
  EnsureGuiResources();
  setObjectName(QStringLiteral("DravikQtGuiClient"));
  setWindowTitle(QString::fromStdString(GetProductDisplayName()));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromStdString(GetProductDisplayName()), this));
  resize(640, 420);

  m_tasks = new CPipeTasks(m_sender, this);
  connect(m_tasks, &CPipeTasks::ListFinishedSignal, this, &DravikQtGuiClient::UpdateVolumesListInternal);
  connect(m_tasks, &CPipeTasks::MountFinishedSignal, this, &DravikQtGuiClient::MountOperationCompleteSlot);

  m_trayWindow = new CSysTrayWindow(this, m_sender);
  m_trayWindow->UpdateVolumesList({}, false);

  m_trayIcon = new QSystemTrayIcon(trayIconPicture(), this);
  m_trayIcon->setToolTip(QString::fromStdString(GetProductDisplayName()));
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &DravikQtGuiClient::TrayActivatedSlot);
  // Without a tray the icon waits: Qt shows it when one appears.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) LogPrintf("no system tray yet; the icon appears with one");
  m_trayIcon->show();

  connect(&m_refreshTimer, &QTimer::timeout, this, &DravikQtGuiClient::DoChekVolumesUpdateSlot);
  m_refreshTimer.start(500);
}

DravikQtGuiClient::~DravikQtGuiClient() {
  m_refreshTimer.stop();
  // Before the popup and the rows go: waits for a running task, drops the rest.
  delete m_tasks;
  m_tasks = nullptr;
}

void DravikQtGuiClient::CustomEvent(int type) {
  switch (type) {
    case kEventDevicesChanged:
      m_devicesChanged = true;
      break;
    case kEventServiceStopping:
      m_rows.clear();
      m_serviceConnected = false;
      m_trayWindow->UpdateVolumesList(m_rows, false);
      break;
    case kEventShowMainWindow:
      ShowMainWindow();
      break;
    default:
      break;
  }
}

void DravikQtGuiClient::ShowMainWindow() {
  m_trayWindow->hide();
  showNormal();
  raise();
  activateWindow();
  LogPrintf("main window shown on request");
}

void DravikQtGuiClient::DoChekVolumesUpdateSlot() {
  if (!m_devicesChanged || !m_tasks || m_tasks->IsRunning()) return;
  m_devicesChanged = false;
  m_tasks->StartList();
}

void DravikQtGuiClient::UpdateVolumesListInternal(const std::vector<DisksControlItemData>& rows,
                                                  bool serviceConnected) {
  m_rows = rows;
  m_serviceConnected = serviceConnected;
  m_trayWindow->UpdateVolumesList(m_rows, m_serviceConnected);
}

void DravikQtGuiClient::DoMountOperation(const DisksControlItemData& row) {
  if (!m_tasks || m_tasks->IsRunning() || row.isDisk) return;
  if (row.isMounted) {
    m_trayWindow->setEnabled(false);
    m_tasks->StartUnmount(row);
    return;
  }
  const bool readOnly = row.isReadOnly || ServiceLayer::GetVolumeValue(row, u"Read Only") == u"1";
  CMountDialog dialog(window(), readOnly, row.isWritableFs, row.mountPoint);
  if (dialog.exec() != 1) return;
  m_trayWindow->setEnabled(false);
  m_tasks->StartMount(row, dialog.ui.DriveLetterBox->currentText().toStdU16String(),
                      dialog.ui.ReadOnlyButton->isChecked());
}

void DravikQtGuiClient::MountOperationCompleteSlot(unsigned) { m_trayWindow->setEnabled(true); }

void DravikQtGuiClient::ShowTrayWindow(const QRect& iconGeometry) {
  hide();
  m_trayWindow->show();
  m_trayWindow->activateWindow();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  m_trayWindow->move(CSysTrayWindow::PlaceBesideIcon(screen->availableSize(), screen->size().width(), iconGeometry,
                                                     m_trayWindow->size()));
}

void DravikQtGuiClient::TrayActivatedSlot(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    ShowTrayWindow(m_trayIcon->geometry());
  } else if (reason == QSystemTrayIcon::DoubleClick) {
    ShowMainWindow();
  }
}
