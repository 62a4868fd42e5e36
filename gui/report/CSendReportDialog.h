#pragma once
// The support dialog: the user picks a category, writes a message and may
// attach files; Send packs the logs, the system report (collected in the
// background while the dialog is open), the program's crash dumps and the
// attachments into one zip of at most 50 MB and files it as a support ticket
// through the back-office facade. The main window opens it modally from its
// support action and its "support" link (OpenSendReportDialog).
#include <QFutureWatcher>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "QBorderlessDialog.h"
#include "backoffice/src/SecondaryClassifier.h"
#include "report/Ui_SendReportDialog.h"

namespace backoffice {
class BackOfficeManager;
}

class CSendReportDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  static constexpr int64_t kMaxArchiveSize = 52428800;
  static constexpr int kCategoryFamily = 24;
  static constexpr int kOtherCategoryId = 27;

  CSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade);
  ~CSendReportDialog() override;

  // Writes "sys_info.txt" and "sys_events.evtx" into `folder` (ending in '/').
  // The journal export is killed after `exportTimeoutMs`.
  static void CollectSystemReport(const QString& folder, int exportTimeoutMs = 30000);
  // The queries of the system report, in the order of its blocks.
  static QStringList SystemReportQueries();
  // The folder that holds the product data path: R is "<it>/report/" and the
  // archive "<it>/report.zip".
  static QString GetDataFolder();
  // By name as unsigned bytes, a prefix first; equal names keep their order.
  static void SortCategories(std::vector<backoffice::SecondaryClassifier>& list);
  // The message and three lines: OS, kernel with its version, CPU.
  static QString ComposeTicketText(const QString& message);
  // Maximum height of the attachment area for `count` rows of `rowHeight`.
  static int AttachmentAreaHeight(int count, int rowHeight, int verticalMargins, int spacing);

  // The attach step after the file choice: false when the file cannot be
  // opened or is attached already.
  bool AddAttachment(const QString& path);
  const std::map<QString, int64_t>& Attachments() const { return m_attachments; }
  bool IsSignedIn() const { return m_signedIn; }
  // Waits for the background collector (it ends within its export time-out).
  void WaitForSystemReport();

  Ui_SendReportDialog ui;
  bool ticketCreated = false;

 signals:
  void SignInSignal();

 public slots:
  void OnSendReportSlot();
  void OnAttachFileSlot();
  void OnDetouchFileSlot(QWidget* w, QString filePath);
  void OnTextChangedSlot();

 private:
  void FillCategories();
  void UpdateAccountHeader();
  void AdjustHeight(int rowHeight);
  void EmptyReportFolder();

  std::shared_ptr<backoffice::BackOfficeManager> m_facade;
  std::map<QString, int64_t> m_attachments;
  QString m_secondLine;
  bool m_signedIn = false;
  QString m_reportFolder;
  QString m_archive;
  QFutureWatcher<void> m_collector;
};

// The main window's support action and "support" link: runs the dialog
// modally with the shared facade (its SignInSignal connected to `signIn`, when
// given, directly) and answers whether a ticket was created.
// Registers the report's images (":/Resources/...") once; the dialogs call it.
void InitReportResources();

bool OpenSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade,
                          std::function<void()> signIn = {});
