#pragma once
// The popup beside the tray icon: the product's title and a close button on a
// caption strip, then a grey header per disk and a row per volume, or a page
// saying why there is nothing to list. It hides when it loses activation; a
// double click on its caption asks for the main window.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <memory>
#include <vector>

#include "DisksControlItemData.h"
#include "QBorderlessDialog.h"

class CAnalyticsSender;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

class CSysTrayWindow : public QBorderlessDialog {
  Q_OBJECT

 public:
  CSysTrayWindow(QWidget* parent, std::shared_ptr<CAnalyticsSender> sender);
  ~CSysTrayWindow() override;

  // A disk's system volumes (Preboot, Recovery, VM, ...) stay folded under a
  // switch until it is clicked.
  void UpdateVolumesList(const std::vector<DisksControlItemData>& rows, bool serviceConnected);
  void ToggleSystemVolumes(const GUID& disk);
  void UpdateHeight();

  // Where the popup's top-left corner goes for a click on a tray icon at
  // `icon`, on a screen whose available area is `available` wide and high
  // (from its top-left corner) and whose full width is `screenWidth`.
  static QPoint PlaceBesideIcon(QSize available, int screenWidth, QRect icon, QSize popup);
  // The tallest the popup grows on a screen `availableHeight` high (-1: no
  // screen) at display scale `f`; past it the list scrolls.
  static int HeightCap(int availableHeight, float f);
  // The rich text of the page shown when there is nothing to list.
  static QString EmptyPageText(bool serviceConnected);

  struct Form {
    QVBoxLayout* MainLayout = nullptr;
    QHBoxLayout* CaptionLayout = nullptr;
    QLabel* Iconlabel = nullptr;
    QLabel* TitleLabel = nullptr;
    QPushButton* CloseButton = nullptr;
    QListWidget* listWidget = nullptr;
  } ui;

 public slots:
  void DoShowMainWindowSlot();
  void accept() override;
  void reject() override;

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void buildForm();

  std::shared_ptr<CAnalyticsSender> m_sender;
  int m_borderWidth = 1;
  std::vector<DisksControlItemData> m_rows;
  bool m_serviceConnected = false;
  std::vector<GUID> m_expandedDisks;
};
