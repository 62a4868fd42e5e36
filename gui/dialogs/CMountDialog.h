#pragma once
// Asks for the drive letter (among the letters free right now) and read-only
// or read-write before a mount from the main window. The caller reads the
// combo's text and the read-only button after exec() returned 1.
#include <string>

#include "QBorderlessDialog.h"

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class QHBoxLayout;

class CMountDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  CMountDialog(QWidget* parent, bool readOnly, bool readWriteAllowed, const std::u16string& preferredMountPoint);
  ~CMountDialog() override;

  struct Form {
    QVBoxLayout* MainLayout = nullptr;
    QLabel* label = nullptr;
    QRadioButton* ReadWriteButton = nullptr;
    QRadioButton* ReadOnlyButton = nullptr;
    QLabel* DriveLetterLabel = nullptr;
    QComboBox* DriveLetterBox = nullptr;
    QHBoxLayout* ButtonsLayout = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
  } ui;

 private:
  void buildForm();
};
