/*
 * Takes a support message from the form to a created ticket. The constructor fills the form
 * through the facade and starts the system report collector on a pool thread. Send makes sure an
 * account is known, copies what it needs into a SendJob and runs RunSend on a pool thread, which
 * waits for the collector, packs the archive and creates the ticket. A future watcher brings the
 * outcome back to OnSendFinished on the GUI thread. While m_sending is set the dialog refuses to
 * close or to send again, since the job is using the report folder, the archive and the facade.
 */
#include "report/CSendReportDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "backoffice/src/BackOfficeManager.h"
#include "report/CAttachedFileWidget.h"
#include "report/CSuccessTicketCreationMB.h"
#include "report/GetBackOfficeErrorMessage.h"
#include "report/PackFilesToZip.h"

namespace {


// The file's size by seeking to its end; -1 when it cannot be opened.
int64_t measuredSize(const QString& path) {
  std::FILE* file = std::fopen(path.toUtf8().constData(), "rb");
  if (!file) return -1;
  int64_t size = -1;
  // A failed seek leaves the size at -1, so AddAttachment refuses the file just as it refuses one
  // that cannot be opened.
  if (::fseeko(file, 0, SEEK_END) == 0) size = ::ftello(file);
  std::fclose(file);
  return size;
}

void appendEntries(const QString& folder, const QString& prefix, std::vector<std::string>& files) {
  // Lists the top level only, with hidden entries included; a subfolder is added as a single
  // entry. A folder that does not exist gives an empty list, so a missing crash dump folder adds
  // nothing and is no error.
  const QStringList names =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  // The prefix is joined to the name as it is, so it has to end in '/'.
  for (const QString& name : names) files.push_back((prefix + name).toStdString());
}

}  // namespace

// Everything the pool thread needs, copied on the GUI thread: the job must
// outlive a dialog that is torn down under it (the application quitting).
struct CSendReportDialog::SendJob {
  // Sharing ownership keeps the facade alive until the job ends, even if the dialog and its caller
  // are gone.
  std::shared_ptr<backoffice::BackOfficeManager> facade;
  QFuture<void> collector;
  QString reportFolder;
  QString archive;
  std::vector<std::string> attachments;
  std::string subject;
  std::string text;
  int32_t categoryId = 0;
  std::string build;
};

CSendReportDialog::CSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade,
                                     Collector collector)
    : QBorderlessDialog(parent), m_facade(std::move(facade)) {
  // Has to run before UpdateAccountHeader, whose HTML names an image under ":/Resources".
  InitReportResources();
  ui.setupUi(m_contentWidget);

  const float f = GetDpiScale();
  ScaleWidgetSize(m_contentWidget, f);
  ScaleWidgetSize(ui.SendButton, f);
  ScaleWidgetSize(ui.CancelButton, f);
  ScaleLayout(ui.ButtonsLayout, f);
  ScaleLayout(ui.MainLayout, f);
  m_contentWidget->setLayout(ui.MainLayout);
  ui.verticalLayoutWidget->hide();
  ui.AttachedItemsAreaContents->setLayout(ui.AttachedItemsLayout);
  ui.layoutWidget->hide();
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  m_resizeBorderWidth = 0;
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  UpdateAccountHeader();
  FillCategories();

  ui.SystemReportCB->hide();
  ui.SysReportInfoLabel->hide();
  ui.SendProgressLabel->hide();
  // Fixed only after the three widgets above are hidden, because a layout leaves hidden widgets
  // out of its size hint.
  setFixedSize(sizeHint());
  setPalette(MakeAccentPalette());
  // The message starts empty; OnTextChangedSlot enables the button once there is text.
  ui.SendButton->setEnabled(false);

  connect(ui.MessageTextEdit, &QPlainTextEdit::textChanged, this, &CSendReportDialog::OnTextChangedSlot);
  connect(ui.AttachFileButton, &QPushButton::clicked, this, &CSendReportDialog::OnAttachFileSlot);
  connect(ui.SendButton, &QPushButton::clicked, this, &CSendReportDialog::OnSendReportSlot);
  connect(ui.CancelButton, &QPushButton::clicked, this, &CSendReportDialog::reject);
  connect(&m_send, &QFutureWatcherBase::finished, this, &CSendReportDialog::OnSendFinished);

  const QString dataFolder = GetDataFolder();
  m_reportFolder = dataFolder + "/report/";
  m_archive = dataFolder + "/report.zip";
  // Must come before the collector starts, or it would delete files the collector has just
  // written.
  EmptyReportFolder(m_reportFolder);
  if (!collector) collector = [](const QString& folder) { CollectSystemReport(folder); };
  const QString folder = m_reportFolder;
  // The lambda holds copies of the collector and the folder and no pointer to the dialog, so it
  // may go on running after the dialog is destroyed.
  m_collector.setFuture(QtConcurrent::run([collector, folder] { collector(folder); }));

  // With nothing attached yet, this shrinks the attachment area to its one-pixel minimum.
  AdjustHeight(0);
}

CSendReportDialog::~CSendReportDialog() = default;

QString CSendReportDialog::GetDataFolder() {
  const QString path = QString::fromUtf8(GetProductDataFolder().c_str());
  int cut = path.lastIndexOf('/');
  // "/srv/product/data" gives "/srv/product"; a path without a slash is returned whole.
  return cut < 0 ? path : path.left(cut);
}

void CSendReportDialog::SortCategories(std::vector<backoffice::SecondaryClassifier>& list) {
  // std::string compares its chars as unsigned bytes.
  std::stable_sort(list.begin(), list.end(),
                   [](const backoffice::SecondaryClassifier& a, const backoffice::SecondaryClassifier& b) {
                     return a.name < b.name;
                   });
}

QString CSendReportDialog::ComposeTicketText(const QString& message) {
  return message + "\nOS: " + QSysInfo::prettyProductName() + "\nkernel: " + QSysInfo::kernelType() +
         " ver: " + QSysInfo::kernelVersion() + "\nCPU: " + QSysInfo::currentCpuArchitecture();
}

int CSendReportDialog::AttachmentAreaHeight(int count, int rowHeight, int verticalMargins, int spacing) {
  if (count <= 0) return 1;
  // Three rows of 22 with margins of 18 and spacing of 6 give 18 + 66 + 12 + 1 = 97. Twelve such
  // rows would need 349 and are held at 320; the scroll area shows the rest.
  return std::min(verticalMargins + count * rowHeight + (count - 1) * spacing + 1, 320);
}

void CSendReportDialog::FillCategories() {
  std::vector<backoffice::SecondaryClassifier> list;
  int32_t result = m_facade->GetSecondaryClassifierList(kCategoryFamily, list);
  SortCategories(list);
  ui.CategoryBox->clear();
  if (result >= 0) {
    for (const auto& category : list)
      ui.CategoryBox->addItem(QIcon(), QString::fromUtf8(category.name.c_str()), category.id);
  }
  // Covers both a failed query and an empty list, so the box has at least one entry and
  // OnSendReportSlot can read a category id from its item data.
  if (ui.CategoryBox->count() == 0) ui.CategoryBox->addItem(QIcon(), tr("Other"), kOtherCategoryId);
}

void CSendReportDialog::UpdateAccountHeader() {
  QString nameLine = QString::fromStdU16String(ServiceLayer::GetUserName());
  m_secondLine = tr("not signed in");
  backoffice::CustomerInfo info;
  // The result is kept because NoSessionText explains it to the user when a session exists but the
  // account cannot be read.
  m_accountResult = m_facade->GetCustomerInfo(info);
  if (m_accountResult >= 0) {
    // This line is used again after a successful send, when OnSendFinished passes it to the
    // success box.
    m_secondLine = QString::fromUtf8(info.email.c_str());
    nameLine = QString::fromUtf8(info.firstName.c_str());
    if (!info.lastName.empty()) nameLine += " " + QString::fromUtf8(info.lastName.c_str());
    m_signedIn = true;
  }
  // The names and the address come from the server: markup in them is text.
  QString html = QStringLiteral(
                     "<table style=\"width:100%\"><tr><td width=\"64\"><img "
                     "src=\":/Resources/ico_account_menu_account-info@3x.png\" width=\"56\"></td><td><font color = "
                     "'#000000' size='5' style = \"font-weight: normal\">") +
                 nameLine.toHtmlEscaped() + "</font>";
  if (!m_secondLine.isEmpty())
    html += "<font color = '#cacaca' size='5' style = \"font-weight: normal\"><br>" + m_secondLine.toHtmlEscaped() +
            "</font>";
  html += "</td></tr></table>";
  ui.CustomerInfoLabel->setText(html);
  repaint();
}

void CSendReportDialog::OnAttachFileSlot() {
  const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QString(), nullptr,
                                                    QFileDialog::DontUseNativeDialog);
  // A cancelled file choice gives an empty path, which AddAttachment turns down.
  AddAttachment(path);
}

bool CSendReportDialog::AddAttachment(const QString& path) {
  if (path.isEmpty()) return false;
  int64_t size = measuredSize(path);
  if (size < 0 || m_attachments.count(path)) return false;
  // The entry goes in before AdjustHeight is called, since the area's height is computed from the
  // number of entries in the map.
  m_attachments.emplace(path, size);
  auto* row = new CAttachedFileWidget(ui.AttachedItemsAreaContents, path, size);
  ui.AttachedItemsLayout->addWidget(row);
  AdjustHeight(row->height());
  connect(row, &CAttachedFileWidget::OnDetouchFileSignal, this, &CSendReportDialog::OnDetouchFileSlot,
          Qt::QueuedConnection);
  return true;
}

void CSendReportDialog::OnDetouchFileSlot(QWidget* w, QString filePath) {
  if (!w) return;
  const int height = w->height();
  // Erased before AdjustHeight for the same reason: the removed row must no longer be counted.
  m_attachments.erase(filePath);
  // deleteLater destroys the row only once control is back in the event loop; hiding it takes it
  // out of the layout now.
  w->hide();
  w->deleteLater();
  AdjustHeight(height);
}

// Every row is taken to be as high as the one just added or removed, which holds because each row
// fixes its height at 22.
void CSendReportDialog::AdjustHeight(int rowHeight) {
  QMargins margins = ui.AttachedItemsLayout->contentsMargins();
  ui.AttachedItemsArea->setMaximumHeight(AttachmentAreaHeight(static_cast<int>(m_attachments.size()), rowHeight,
                                                              margins.top() + margins.bottom(),
                                                              ui.AttachedItemsLayout->spacing()));
  // A fixed-size dialog lays itself out again only when its size changes.
  setFixedWidth(width() + 1);
  setFixedWidth(width() - 1);
  // Read after the area's new maximum is set, so the dialog grows and shrinks with the rows until
  // the area reaches its cap.
  setFixedHeight(sizeHint().height());
  ui.AttachedItemsAreaContents->update();
  ui.AttachedItemsAreaContents->repaint();
}

void CSendReportDialog::OnTextChangedSlot() {
  // SetSending also calls this after a send, to bring the button back only if there is text.
  ui.SendButton->setEnabled(!ui.MessageTextEdit->toPlainText().isEmpty());
}

// Blocks the calling thread until the collector returns.
void CSendReportDialog::WaitForSystemReport() { m_collector.waitForFinished(); }

void CSendReportDialog::EmptyReportFolder(const QString& folderPath) {
  QDir folder(folderPath);
  if (folder.exists()) folder.removeRecursively();
  // One level only: the data folder itself belongs to the installation. The
  // report holds logs and system facts, so only its owner may enter it.
  QDir().mkdir(folderPath);
  // On a folder the execute right is what allows entering it; with read and write alone the owner
  // could not open the files inside.
  QFile::setPermissions(folderPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString CSendReportDialog::SignInWithStoredCredentials(backoffice::BackOfficeManager& facade) {
  // No value means there were no stored credentials to try; a value is the result of the sign-in
  // itself, negative when it failed.
  std::optional<int32_t> result = ServiceLayer::SignInWithStoredCredentialsResult(facade);
  if (!result)
    return tr("The report cannot be sent: you are not signed in to a Corvane account, and no stored account "
              "login was found on this computer.");
  if (*result < 0)
    return tr("The report cannot be sent: signing in to your Corvane account failed. %1")
        .arg(GetBackOfficeErrorMessage(*result));
  return QString();
}

QString CSendReportDialog::NoSessionText() const {
  // The most specific reason wins: first what the sign-in step reported, then a session whose
  // account data cannot be read, and last no session at all.
  if (!m_signInProblem.isEmpty()) return m_signInProblem;
  if (m_facade->IsSignedIn())
    return tr("The report cannot be sent: your Corvane account information cannot be read. %1")
        .arg(GetBackOfficeErrorMessage(m_accountResult));
  return tr("The report cannot be sent: you are not signed in to a Corvane account.");
}

void CSendReportDialog::OnSendReportSlot() {
  // The slot is public, so a call can arrive even while the button is disabled.
  if (m_sending) return;
  if (!m_signedIn) {
    // Cleared first, so that a reason left from an earlier try is not shown for this one.
    m_signInProblem.clear();
    // The receiver has to finish signing in before the emit returns, because the account is
    // queried again on the next line. A queued receiver would come too late.
    emit SignInSignal();
    UpdateAccountHeader();
    if (!m_signedIn) {
      // The dialog stays as it is, with the user's text, for another try.
      ShowMessageBox(this, tr("Bug report"), NoSessionText());
      return;
    }
  }

  SendJob job;
  job.facade = m_facade;
  job.collector = m_collector.future();
  job.reportFolder = m_reportFolder;
  job.archive = m_archive;
  for (const auto& [path, size] : m_attachments) job.attachments.push_back(path.toStdString());
  job.subject = ui.CategoryBox->currentText().toStdString();
  job.text = ComposeTicketText(ui.MessageTextEdit->toPlainText()).toStdString();
  job.categoryId = ui.CategoryBox->currentData().toInt();
  for (char16_t c : ServiceLayer::GetProductVersion()) job.build.push_back(static_cast<char>(c));

  // Set before the job starts, so the form is already locked while the job works.
  SetSending(true);
  // The job is copied into the lambda and RunSend is static, so the pool thread touches no member
  // of the dialog.
  m_send.setFuture(QtConcurrent::run([job] { return RunSend(job); }));
}

CSendReportDialog::SendOutcome CSendReportDialog::RunSend(const SendJob& job) {
  // The collector writes into R: packing it half-written would send a cut
  // report, and emptying R under it would lose files it still creates.
  QFuture<void> collector = job.collector;
  // The job is const and waitForFinished is not, hence the local copy; it refers to the same run
  // of the collector.
  collector.waitForFinished();

  for (const QString& log : {GetServiceLogFileName(), QStringLiteral("DravikUI.log")}) {
    // A log that cannot be copied is left out and does not stop the send. The copying comes before
    // the folder is listed, so that the logs are among the packed files.
    if (QFile::copy(QString::fromStdString(ServiceLayer::LogFolder()) + "/" + log, job.reportFolder + log))
      QFile::setPermissions(job.reportFolder + log, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }

  std::vector<std::string> files;
  appendEntries(job.reportFolder, job.reportFolder, files);
  const QString dumps = QCoreApplication::applicationDirPath() + "/crashdumps";
  appendEntries(dumps, QDir(dumps).absolutePath() + "/", files);
  files.insert(files.end(), job.attachments.begin(), job.attachments.end());

  SendOutcome outcome;
  if (!PackFilesToZip(job.archive.toStdString(), files, std::string(), true)) {
    // The report stays as it is for another try; only the broken archive goes.
    QFile::remove(job.archive);
    outcome.step = SendOutcome::Step::PackFailed;
    return outcome;
  }
  // The limit applies to the packed archive, not to the sum of the files: 52428800 bytes is 50 *
  // 1024 * 1024, and an archive of exactly that size still passes.
  if (QFileInfo(job.archive).size() > kMaxArchiveSize) {
    QFile::remove(job.archive);
    // The folder is created anew after being emptied, so a later try can copy the logs into it
    // again.
    EmptyReportFolder(job.reportFolder);
    outcome.step = SendOutcome::Step::TooLarge;
    return outcome;
  }
  // The archive holds its own copy by now, so the files are no longer needed for the ticket.
  EmptyReportFolder(job.reportFolder);

  outcome.step = SendOutcome::Step::TicketAnswered;
  outcome.result = job.facade->CreateBugReport(job.subject, job.text, job.categoryId, 4, 2565, job.build,
                                               job.archive.toStdString(), outcome.ticketId);
  return outcome;
}

void CSendReportDialog::SetSending(bool sending) {
  m_sending = sending;
  for (QWidget* input : std::initializer_list<QWidget*>{ui.CategoryBox, ui.MessageTextEdit, ui.AttachedItemsArea,
                                                         ui.AttachFileButton, ui.CancelButton})
    input->setEnabled(!sending);
  ui.SendProgressLabel->setVisible(sending);
  if (sending) {
    ui.SendButton->setEnabled(false);
    setCursor(Qt::BusyCursor);
  } else {
    // Goes through the text check instead of enabling the button outright, so the rule about an
    // empty message still holds.
    OnTextChangedSlot();
    unsetCursor();
  }
}

void CSendReportDialog::OnSendFinished() {
  const SendOutcome outcome = m_send.result();
  // m_sending has to be cleared before the early returns below, or reject and closeEvent would
  // keep the dialog open for good.
  SetSending(false);
  switch (outcome.step) {
    case SendOutcome::Step::PackFailed:
      ShowMessageBox(this, tr("Bug report"), tr("Cannot pack the report files. Please try again."));
      // Returning without accept keeps the dialog open with the message and the attachments, so
      // the user can change something and send again.
      return;
    case SendOutcome::Step::TooLarge:
      ShowMessageBox(this, tr("Bug report"),
                     tr("Cannot send feedback as the maximum allowed attachment size (50Mb) has been exceeded."));
      return;
    case SendOutcome::Step::TicketAnswered:
      break;
  }
  if (outcome.result < 0) {
    ShowMessageBox(this, tr("Bug report"), GetBackOfficeErrorMessage(outcome.result));
  } else {
    CSuccessTicketCreationMB box(this, m_secondLine, outcome.ticketId);
    box.exec();
    ticketCreated = true;
  }
  // Reached for a refused ticket as well as a created one; ticketCreated is what tells them apart.
  accept();
}

void CSendReportDialog::reject() {
  // Closing under a running send would leave its outcome with no one to show it.
  if (m_sending) return;
  // Cancel and the Escape key both arrive here, so the check above covers the two of them.
  QBorderlessDialog::reject();
}

void CSendReportDialog::closeEvent(QCloseEvent* event) {
  if (m_sending) {
    // An ignored close event leaves the window open.
    event->ignore();
    return;
  }
  QBorderlessDialog::closeEvent(event);
}

void InitReportResources() {
  // The resources live in a static library: nothing would pull them in.
  static bool registered = false;
  // The flag has no lock, so this function belongs on the GUI thread, where the dialogs call it.
  if (registered) return;
  // The macro has to be used outside any namespace, which is why this is a global function.
  Q_INIT_RESOURCE(report);
  registered = true;
}

bool OpenSendReportDialog(QWidget* parent, std::shared_ptr<backoffice::BackOfficeManager> facade,
                          std::function<QString()> signIn) {
  CSendReportDialog dialog(parent, std::move(facade));
  // Without a callback the signal has no receiver here, and the send merely queries the account
  // once more. The lambda may hold the dialog by reference because the connection ends with the
  // dialog.
  if (signIn)
    QObject::connect(
        &dialog, &CSendReportDialog::SignInSignal, &dialog, [&dialog, signIn] { dialog.SetSignInProblem(signIn()); },
        Qt::DirectConnection);
  dialog.exec();
  // The result of exec would not do as the answer, since the dialog is also accepted after the
  // ticket was refused.
  return dialog.ticketCreated;
}
