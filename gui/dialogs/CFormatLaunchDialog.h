#pragma once
// The first step of a format: confirms the volume (a preset device, or a
// picker of the partitions the service does not list), the target file system
// and the label, and builds the format tool's arguments from them.
#include <QStringList>
#include <vector>

#include "DisksControlItemData.h"
#include "QBorderlessDialog.h"

class CVolumeLabelValidator;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class CFormatLaunchDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  // An empty preset offers the picker, filled from the service's list and the
  // local scan; otherwise the preset is the device and the picker is hidden.
  CFormatLaunchDialog(QWidget* parent, const QString& preset);
  ~CFormatLaunchDialog() override;

  // The format tool's arguments, device last.
  QStringList GetFormatArguments() const;
  // The chosen candidate (a default row when none) with the target's code.
  DisksControlItemData GetSelectedVolume() const;
  const std::vector<DisksControlItemData>& Candidates() const { return m_candidates; }

 public slots:
  // The disks changed while the dialog is open: formatting is refused.
  void OnDevicesUpdatedSlot();
  void OnNewVolumeActivatedSlot(int index);

 public:
  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* OptionsLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* InfoIconLabel = nullptr;
  QLabel* InfoTextLabel1 = nullptr;
  QLabel* InfoTextLabel2 = nullptr;
  QLabel* SelectVolumeLabel = nullptr;
  QComboBox* VolumesBox = nullptr;
  QLabel* FilesystemLabel = nullptr;
  QComboBox* FileSystemComboBox = nullptr;
  QLabel* VolumeLabel = nullptr;
  QLineEdit* VolumeLabelEdit = nullptr;
  QPushButton* FormatButton = nullptr;
  QPushButton* cancelButton = nullptr;

 private:
  void buildForm();
  void fillPicker();

  QString m_preset;
  std::vector<DisksControlItemData> m_candidates;
  CVolumeLabelValidator* m_validator = nullptr;
};
