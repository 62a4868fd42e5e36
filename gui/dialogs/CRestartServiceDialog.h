#pragma once
// Restarts the mount service with the service-control tool: "stop", then
// "start" whatever the stop gave, showing the tool's output on demand and the
// outcome. `restarted` is true only when "start" ended normally with code 0.
#include "QBorderlessDialog.h"

class QHBoxLayout;
class QLabel;
class QProcess;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

class CRestartServiceDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  // The restart begins at once; the caller then runs exec().
  explicit CRestartServiceDialog(QWidget* parent = nullptr, const QString& netProgram = DefaultNetProgram());
  ~CRestartServiceDialog() override;

  // tessory-net beside the program when it is there, else by the search path.
  static QString DefaultNetProgram();

  bool restarted = false;

 public slots:
  void OnDetailsSlot(const QString& link);
  void OnReadyToReadSlot();
  void OnFinishedSlot(int exitCode, int exitStatus);

 public:
  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* InfoIconLabel = nullptr;
  QLabel* InfoTextLabel = nullptr;
  QLabel* DetailsLabel = nullptr;
  QTextBrowser* TextBrowser = nullptr;
  QPushButton* CloseButton = nullptr;

 private:
  void RunNetCommand();
  void setDetailsCaption(const QString& caption);
  void trimLeadingDots();

  QString m_netProgram;
  QProcess* m_process = nullptr;
  bool m_startPhase = false;
  QSize m_baseSize;
};
