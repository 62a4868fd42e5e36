#pragma once
// One volume's row in the tray popup: state dot, file-system badge, name (with
// its mount point when mounted, and an APFS volume's state icon), sizes with a bar, the last verification, the
// file system, and buttons to mount or unmount and to open the mount point
// (and its snapshots folder, for a volume with snapshots).
// The button sends the request itself, on the GUI thread; the row takes one
// such action in its life and is replaced when the service reports the change.
#include <QString>
#include <QWidget>
#include <functional>

#include "DisksControlItemData.h"

class CSizeBarViewWidget;
class QHBoxLayout;
class QLabel;
class QPushButton;

class CVolumeItemTrayWidget : public QWidget {
  Q_OBJECT

 public:
  CVolumeItemTrayWidget(QWidget* parent, const DisksControlItemData& row);
  ~CVolumeItemTrayWidget() override;

  // The verification line for a stored "LastCheck" value, `dotWidth` pixels wide.
  static QString VerifiedText(const QString& lastCheck, int dotWidth);

  struct Form {
    QHBoxLayout* MainLayout = nullptr;
    QLabel* StateLabel = nullptr;
    QWidget* FSIconWidget = nullptr;
    QLabel* FSIconBackground = nullptr;
    QLabel* FSIcon = nullptr;
    QLabel* VolumeLabel = nullptr;
    QLabel* ApfsStateLabel = nullptr;  // an APFS volume's state icon, the reason as its tooltip
    QLabel* SizeUsedLabel = nullptr;
    QLabel* SizeTotalLabel = nullptr;
    QLabel* SizeFreeLabel = nullptr;
    QPushButton* MountButton = nullptr;
    QWidget* SizeWidget = nullptr;
    QHBoxLayout* SizeBarLayout = nullptr;
    QLabel* VerifiedLabel = nullptr;
    QLabel* FSTypeLabel = nullptr;
    QLabel* SnapshotsLabel = nullptr;  // "Browse snapshots…" for a volume with snapshots
    QPushButton* OpenButton = nullptr;
  } ui;
  CSizeBarViewWidget* SizeBar() const { return m_sizeBar; }
  bool IsBusy() const { return m_busy; }
  // The state dot's picture.
  const QString& StatePixmapName() const { return m_statePixmap; }
  // Opens the mount point's folder; DesktopOpen unless a test puts its own.
  std::function<bool(const QString& target)> openWithDesktop;
  // Mounts a locked APFS volume; UnlockAndMount unless a test puts its own.
  std::function<int64_t(QWidget* parent, const DisksControlItemData& volume)> unlockVolume;

 public slots:
  void DoMountOperation();
  void DoOpenInExplorer();
  void DoBrowseSnapshots();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildForm();

  bool m_busy = false;
  DisksControlItemData m_row;
  CSizeBarViewWidget* m_sizeBar = nullptr;
  QString m_statePixmap;
  QString m_nameText;  // the name line in full, before any ellipsis
};
