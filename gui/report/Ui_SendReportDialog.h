#pragma once
// The send-report dialog's form: caption, account header, category, message,
// the attachment area, the attach button, the (hidden) system-report choice
// and, beside the Send and Cancel buttons, the line that says a send is under
// way.
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

class Ui_SendReportDialog {
 public:
  QWidget* verticalLayoutWidget = nullptr;
  QVBoxLayout* MainLayout = nullptr;
  QLabel* CaptionLabel = nullptr;
  QLabel* CustomerInfoLabel = nullptr;
  QLabel* SelectCategoryLabel = nullptr;
  QComboBox* CategoryBox = nullptr;
  QLabel* WriteMessageLabel = nullptr;
  QPlainTextEdit* MessageTextEdit = nullptr;
  QScrollArea* AttachedItemsArea = nullptr;
  QWidget* AttachedItemsAreaContents = nullptr;
  QWidget* layoutWidget = nullptr;
  QVBoxLayout* AttachedItemsLayout = nullptr;
  QHBoxLayout* AttachFileLayout = nullptr;
  QPushButton* AttachFileButton = nullptr;
  QCheckBox* SystemReportCB = nullptr;
  QHBoxLayout* SysReportInfoLayout = nullptr;
  QLabel* SysReportInfoLabel = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* SendProgressLabel = nullptr;
  QPushButton* SendButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void setupUi(QWidget* SendReportDialog);
  void retranslateUi(QWidget* SendReportDialog);
};
