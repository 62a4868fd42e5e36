#pragma once
// Asks how the verify tool checks a volume: with automatic repair or read-only,
// and whether clean file systems are checked too. It runs nothing itself.
#include <QStringList>

#include "QBorderlessDialog.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

class CVerifyLaunchDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  explicit CVerifyLaunchDialog(QWidget* parent = nullptr);
  ~CVerifyLaunchDialog() override;

  // "-y" or "-n", then "-f" when forced; the caller appends the device.
  QStringList GetVerifyArguments() const;

  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* InfoIconLabel = nullptr;
  QLabel* InfoTextLabel = nullptr;
  QRadioButton* AutoRepairRButton = nullptr;
  QLabel* AutoRepairInfo = nullptr;
  QRadioButton* ReadOnlyRButton = nullptr;
  QLabel* ReadOnlyInfo = nullptr;
  QCheckBox* ForceCBox = nullptr;
  QLabel* ForceVerifyInfo = nullptr;
  QPushButton* VerifyButton = nullptr;
  QPushButton* cancelButton = nullptr;

 private:
  void buildForm();
};
