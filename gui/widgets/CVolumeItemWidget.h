#pragma once
// One volume row of the main window's list: state dot, volume image, name
// (with the mount point when mounted), size, an APFS volume's role and the
// icon of its state, a badge for read-only or unmountable volumes, and a
// mount/unmount button. Keeps its own copy of the
// record, so a later mount request uses the state the row showed.
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include "DisksControlItemData.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QResizeEvent;

class CVolumeItemWidget : public QWidget {
  Q_OBJECT

 public:
  CVolumeItemWidget(QWidget* parent, const DisksControlItemData& record);

  void UpdateTexts();
  const DisksControlItemData& Record() const { return m_record; }
  // The image of the state dot UpdateTexts chose.
  QString StateImage() const { return m_stateImage; }
  void SetSelectedLook(bool selected);

 signals:
  void MountSignal(DisksControlItemData volumeData);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 public slots:
  void DoMountOperation();

 public:
  QHBoxLayout* MainLayout = nullptr;
  QLabel* StateLabel = nullptr;
  QLabel* DiskLabel = nullptr;
  QLabel* VolumeLabel = nullptr;
  QLabel* SizeLabel = nullptr;
  QLabel* FSUnsupportedLabel = nullptr;
  QLabel* RoleLabel = nullptr;        // an APFS volume's role
  QLabel* ApfsStateLabel = nullptr;   // its state's icon, the reason as its tooltip
  QPushButton* MountButton = nullptr;

 private:
  QPixmap m_defaultImage;
  QPixmap m_selectedImage;
  QIcon m_mountDark, m_mountLight, m_unmountDark, m_unmountLight;
  DisksControlItemData m_record;
  QString m_stateImage;
  QString m_nameText;  // the name line in full, before any ellipsis
};

Q_DECLARE_METATYPE(DisksControlItemData)
