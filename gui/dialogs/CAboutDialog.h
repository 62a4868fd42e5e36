#pragma once
// The about box: a caption, one rich-text label the caller fills, and Close.
#include "QBorderlessDialog.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

class CAboutDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  explicit CAboutDialog(QWidget* parent = nullptr);
  ~CAboutDialog() override;

  void SetCaption(const QString& caption);
  // Sets the text and fixes the dialog to its size hint at this moment.
  void SetText(const QString& text);

  // The text the main window shows: logo, product name and installed version.
  static QString MakeAboutText(const QString& productName, const QString& version, float scale);

  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* CaptionLabel = nullptr;
  QLabel* TextLabel = nullptr;
  QPushButton* closeButton = nullptr;
};
