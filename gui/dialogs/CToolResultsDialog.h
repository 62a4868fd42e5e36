#pragma once
// What the format and verify results dialogs share: the form (title, status
// line with its icon, the output pane behind "Show details", Cancel / Done),
// the tool's run from construction to its end, and the two result flags the
// main window reads after Done. The two dialogs differ only in the texts,
// pictures and rules of their ToolResultsKind.
#include <QProcess>
#include <QStringList>

#include "QBorderlessDialog.h"
#include "rules/DiskToolRules.h"

class CDiskToolProcess;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

struct ToolResultsKind {
  const char* formName;
  const char* context;       // translation context of the texts set by code
  const char* formTitle;
  const char* title;         // %1 = the volume's name
  const char* running;
  const char* startLog;
  const char* startFailureLog;
  int toolKind;              // for IsToolRunSuccessful: 1 format, 2 verify
  const char* warningIcon;
  const char* successIcon;
  const char* successText;
  const char* errorText;
  const char* errorLog;
  const char* crashText;
  const char* crashLog;
  bool crashIconAsText;      // the crash picture as an <img> text, not a pixmap
  bool nativeLine;           // arguments reach the tool as one native command line
  PaneEdit paneEdit;
  const char* source;        // source named in the log lines
  QString (*toolPath)(unsigned fsCode);
};

class CToolResultsDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  ~CToolResultsDialog() override;

  bool IsSuccessful = false;
  bool IsStartFailed = false;

 public slots:
  void OnDetailsSlot(const QString& link);
  void OnReadyToReadSlot();
  void OnFinishedSlot(int exitCode, QProcess::ExitStatus exitStatus);
  void OnCancelSlot();

 public:
  QVBoxLayout* MainLayout = nullptr;
  QHBoxLayout* ButtonsLayout = nullptr;
  QLabel* TitleLabel = nullptr;
  QLabel* InfoIconLabel = nullptr;
  QLabel* InfoTextLabel = nullptr;
  QLabel* DetailsLabel = nullptr;
  QTextBrowser* TextBrowser = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* DoneButton = nullptr;

  // The tool's run (its process, what it was started with).
  CDiskToolProcess* Tool() const { return m_tool; }

 protected:
  // Starts the tool before it returns.
  CToolResultsDialog(const ToolResultsKind& kind, QWidget* parent, const QStringList& arguments,
                     const QString& volumeName, const QString& volumePath, unsigned fsCode);

 private:
  void buildForm();
  void Start(const QStringList& arguments);
  QString text(const char* source) const;
  void setDetailsCaption(const QString& caption);

  const ToolResultsKind& m_kind;
  QString m_volumePath;
  unsigned m_fsCode = 0;
  CDiskToolProcess* m_tool = nullptr;
  float m_scale = 1.0f;
};
