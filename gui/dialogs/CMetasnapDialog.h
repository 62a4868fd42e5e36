#pragma once
// Writes a dump of a volume's file-system metadata into a file of the target
// folder with the outside dump tool, shows the tool's output and, after a
// success, shows the new file in the file manager. Several dumps may be made
// in one session; the pane keeps the output of all of them.
#include <QProcess>
#include <QString>
#include <functional>

#include "QBorderlessDialog.h"

class CDiskToolProcess;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

class CMetasnapDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  CMetasnapDialog(QWidget* parent, const QString& folder);
  ~CMetasnapDialog() override;

  // The last finished run ended with exit code 0.
  bool IsSuccessful = false;
  // The file name of the current or last dump ("Disk1Volume2_0.dmp").
  QString DumpFileName() const { return m_dumpFileName; }
  CDiskToolProcess* Tool() const { return m_tool; }
  // Opens a folder in the desktop's file manager, detached and as the
  // invoking user (replaceable for a check).
  std::function<bool(const QString& folder)> openFolder;

 public slots:
  void OnStartDumpSlot();
  void OnOpenInExplorer();
  void OnDetailsSlot(const QString& link);
  void OnReadyToReadSlot();
  void OnFinishedSlot(int exitCode, QProcess::ExitStatus exitStatus);

 public:
  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* InfoIconLabel = nullptr;
  QLabel* InfoTextLabel = nullptr;
  QLabel* SelectVolumeLabel = nullptr;
  QComboBox* VolumesBox = nullptr;
  QCheckBox* ForceDumpBox = nullptr;
  QLabel* DetailsLabel = nullptr;
  QTextBrowser* TextBrowser = nullptr;
  QPushButton* DumpButton = nullptr;
  QPushButton* OpenInExplorerButton = nullptr;
  QPushButton* CloseButton = nullptr;

 private:
  void buildForm();
  void FillVolumeList();
  bool Start(const QStringList& arguments, int dumpFile);
  void setControlsEnabled(bool enabled);
  void setDetailsCaption(const QString& caption);

  QString m_folder;
  QString m_dumpFileName;
  QString m_volumePath;
  CDiskToolProcess* m_tool = nullptr;
  int m_collapsedHeight = 160;
  float m_scale = 1.0f;
};
