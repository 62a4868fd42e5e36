#pragma once
// The program settings: mount automatically, the read-only mode (shown, never
// changeable), the automatic update check and its period, usage statistics and
// logging. "Save settings" stores them through the service layer, which also
// registers or removes the updater task and switches logging.
#include "QBorderlessDialog.h"
#include "ServiceLayer.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class QHBoxLayout;

class CSettingsDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  explicit CSettingsDialog(QWidget* parent = nullptr);
  ~CSettingsDialog() override;

  // The record as loaded, or as saved once "Save settings" was pressed.
  const ProgramSettings& Settings() const { return m_settings; }

 public slots:
  void OnAcceptSlot();
  // The manual update check: the updater beside the program, detached, "-ckup".
  void OnCheckForUpdatesSlot();
  void AutoMountChangedSlot(int state);
  void ShareMountChangedSlot(int state);
  void LogUpdateChangedSlot(int state);

 public:
  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* BottomButtonsLayout = nullptr;
  QLabel* WindowTitle = nullptr;
  QCheckBox* MountAutoCheckBox = nullptr;
  QRadioButton* RWRadioButton = nullptr;
  QRadioButton* RORadioButton = nullptr;
  QCheckBox* UpdateAutoCheckBox = nullptr;
  QComboBox* CheckPeriodComboBox = nullptr;
  QPushButton* CheckNowButton = nullptr;
  QLabel* LastCheckLabel = nullptr;
  QCheckBox* ShareCheckBox = nullptr;
  QLabel* ShareTextLabel = nullptr;
  QCheckBox* LogCheckBox = nullptr;
  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;

 private:
  void buildForm();

  ProgramSettings m_settings;
};
