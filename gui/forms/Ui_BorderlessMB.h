#pragma once
// The message box's form: title, word-wrapped text and two flat buttons at the
// right, OK last. Also the layout of other message-style boxes.
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QWidget;

class Ui_BorderlessMB {
 public:
  QWidget* verticalLayoutWidget = nullptr;
  QVBoxLayout* MainLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* TextLabel = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QSpacerItem* horizontalSpacer = nullptr;
  QPushButton* cancelButton = nullptr;
  QPushButton* okButton = nullptr;

  void setupUi(QWidget* BorderlessMB);
  void retranslateUi(QWidget* BorderlessMB);
};
