#pragma once
// The updater window's form: a shadow margin around a one-pixel green border,
// a title, a message, the progress page, the release-notes page and a row of
// buttons. Sizes are those at 96 dpi; the window scales them.
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QWidget;

class Ui_UpdaterQt {
 public:
  QWidget* centralWidget = nullptr;
  QHBoxLayout* ShadowLayout = nullptr;
  QWidget* BordersWidget = nullptr;
  QHBoxLayout* BordersLayout = nullptr;
  QWidget* ClientArea = nullptr;
  QVBoxLayout* MainLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* MessageLabel = nullptr;
  QWidget* Tab1 = nullptr;
  QVBoxLayout* Tab1Layout = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QLabel* ProgressLabel = nullptr;
  QWidget* Tab2 = nullptr;
  QVBoxLayout* Tab2Layout = nullptr;
  QLabel* ReleaseNotesLabel = nullptr;
  QWidget* ReleaseNotesPanel = nullptr;
  QHBoxLayout* ReleaseNotesLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QPushButton* SkipVersionButton = nullptr;
  QSpacerItem* ButtonsSpacer = nullptr;
  QPushButton* RemindLaterButton = nullptr;
  QPushButton* InstallButton = nullptr;
  QPushButton* CloseButton = nullptr;
  QPushButton* RunInstallerButton = nullptr;

  // Builds the widgets and their layouts, unattached: the window scales the
  // layouts before it sets them on their widgets.
  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};
