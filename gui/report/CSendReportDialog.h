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

  // Writes the system report into the folder it is given; runs on a pool
  // thread while the dialog is open.
  using Collector = std::function<void(const QString& folder)>;

  // `collector` empty: CollectSystemReport.
  CSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade,
                    Collector collector = {});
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
  // A send runs from Send until its outcome is shown: the system report is
  // awaited, the archive packed and the ticket created on a pool thread, so
  // the dialog keeps painting; it cannot be closed meanwhile. The facade is
  // the send's alone until then.
  bool IsSending() const { return m_sending; }
  // For the receiver of SignInSignal: why no session could be opened, shown to
  // the user when the send stops for want of one.
  void SetSignInProblem(const QString& why) { m_signInProblem = why; }
  // The sign-in step of the main window: the stored credentials, read again,
  // signed in with. Empty when a session exists afterwards, else why not.
  static QString SignInWithStoredCredentials(backoffice::BackOfficeManager& facade);

  Ui_SendReportDialog ui;
  bool ticketCreated = false;

 signals:
  void SignInSignal();

 public slots:
  void OnSendReportSlot();
  void reject() override;
  void OnAttachFileSlot();
  void OnDetouchFileSlot(QWidget* w, QString filePath);
  void OnTextChangedSlot();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What the pool thread's part of a send ended with.
  struct SendOutcome {
    enum class Step { PackFailed, TooLarge, TicketAnswered } step = Step::PackFailed;
    int32_t result = 0;
    int32_t ticketId = 0;
  };
  struct SendJob;
  static SendOutcome RunSend(const SendJob& job);

  void FillCategories();
  void UpdateAccountHeader();
  void AdjustHeight(int rowHeight);
  static void EmptyReportFolder(const QString& folder);
  QString NoSessionText() const;
  void SetSending(bool sending);
  void OnSendFinished();

  std::shared_ptr<backoffice::BackOfficeManager> m_facade;
  std::map<QString, int64_t> m_attachments;
  QString m_secondLine;
  bool m_signedIn = false;
  int32_t m_accountResult = 0;
  QString m_signInProblem;
  bool m_sending = false;
  QString m_reportFolder;
  QString m_archive;
  QFutureWatcher<void> m_collector;
  QFutureWatcher<SendOutcome> m_send;
};

// Registers the report's images (":/Resources/...") once; the dialogs call it.
void InitReportResources();

// The main window's support action and "support" link: runs the dialog
// modally with the shared facade and answers whether a ticket was created.
// `signIn`, when given, answers the dialog's SignInSignal (directly, before
// the emit returns) with why no session could be opened, or empty.
bool OpenSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade,
                          std::function<QString()> signIn = {});
