/*
 * Runs a disk tool on a volume and shows its progress, output and outcome in a dialog. What
 * differs from one operation to another, such as texts, icons, log lines and the tool's path,
 * comes from the ToolResultsKind description. The constructor builds the form, connects the
 * process signals and calls Start; output then arrives in OnReadyToReadSlot, and OnFinishedSlot
 * judges the result. Cancel is visible while the tool runs, and Done replaces it once the run has
 * ended or failed to start. IsSuccessful and IsStartFailed record the outcome.
 */
#include "dialogs/CToolResultsDialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "forms/DialogForm.h"
#include "forms/DiskToolForm.h"
#include "process/CDiskToolProcess.h"

namespace {
const QString kErrorIcon = QStringLiteral(":/Resources/ico_operation_error@3x.png");
}

CToolResultsDialog::CToolResultsDialog(const ToolResultsKind& kind, QWidget* parent, const QStringList& arguments,
                                       const QString& volumeName, const QString& volumePath, unsigned fsCode)
    : QBorderlessDialog(parent), m_kind(kind), m_volumePath(volumePath), m_fsCode(fsCode) {
  EnsureDiskToolResources();
  // Sets the widget pointers that the loop below scales; the layout it builds is attached to the
  // form only after scaling.
  buildForm();
  m_scale = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(InfoIconLabel), static_cast<QWidget*>(TextBrowser),
                     static_cast<QWidget*>(DoneButton), static_cast<QWidget*>(CancelButton)})
    ScaleWidgetSize(w, m_scale);
  ScaleLayout(ButtonsLayout, m_scale);
  ScaleLayout(MainLayout, m_scale);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  // The translated title carries %1 for the volume name. It replaces the form's own title, which
  // buildForm() put there.
  TitleLabel->setText(text(m_kind.title).arg(volumeName));
  InfoTextLabel->setText(text(m_kind.running));
  DetailsLabel->setTextFormat(Qt::RichText);
  DetailsLabel->setOpenExternalLinks(false);
  setDetailsCaption(text("Show details"));

  // This line serves only the pane and the log. Start() asks for the tool path again and passes
  // the arguments separately, so changing the text here does not change what is run.
  QString tool = m_kind.toolPath(m_fsCode);
  QString commandLine = ToolCommandLine(tool, arguments);
  TextBrowser->append(commandLine);
  TextBrowser->append(QStringLiteral("\n"));

  TextBrowser->hide();
  DoneButton->hide();
  CancelButton->show();
  resize(sizeHint());

  // Created before the connections, which need its QProcess. Start() follows them, so that the
  // output and the end of a quick run are not missed.
  m_tool = new CDiskToolProcess(this, m_volumePath);
  setPalette(MakeAccentPalette());

  connect(DoneButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &CToolResultsDialog::OnCancelSlot);
  connect(DetailsLabel, &QLabel::linkActivated, this, &CToolResultsDialog::OnDetailsSlot);
  connect(m_tool->Process(), &QProcess::readyReadStandardOutput, this, &CToolResultsDialog::OnReadyToReadSlot);
  connect(m_tool->Process(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
          &CToolResultsDialog::OnFinishedSlot);

  // startLog is itself the format string, so it must contain exactly one %s, which takes the
  // command line as UTF-8.
  LogPrintf(m_kind.startLog, commandLine.toUtf8().constData());
  Start(arguments);
}

CToolResultsDialog::~CToolResultsDialog() {
  // The run ends with the dialog: a tool still running is killed, the volume
  // put back offline and the device let go, all by the run's own destructor.
  delete m_tool;
  m_tool = nullptr;
}

// Looks a text up in the context named by the kind. buildForm() uses formName as the context
// instead, so a string moved from one to the other needs its translation under the new context.
QString CToolResultsDialog::text(const char* source) const {
  return QCoreApplication::translate(m_kind.context, source);
}

void CToolResultsDialog::buildForm() {
  QWidget* form = m_contentWidget;
  SetUpForm(form, m_kind.formName, QSize(560, 460));
  form->setMinimumWidth(560);
  MainLayout = MakeMainLayout();
  TitleLabel = MakeFormLabel(form, "TitleLabel", QCoreApplication::translate(m_kind.formName, m_kind.formTitle), 14,
                             true);
  MainLayout->addWidget(TitleLabel);
  auto* info = new QHBoxLayout();
  info->setObjectName(QStringLiteral("InfoLayout"));
  InfoIconLabel = MakeFormLabel(form, "InfoIconLabel", QString(), 0);
  InfoIconLabel->setFixedSize(56, 48);
  SetStatusPicture(InfoIconLabel, QString::fromLatin1(m_kind.warningIcon));
  InfoTextLabel = MakeFormLabel(form, "InfoTextLabel", QString(), 0, true);
  info->addWidget(InfoIconLabel);
  info->addWidget(InfoTextLabel, 1);
  MainLayout->addLayout(info);
  DetailsLabel = MakeFormLabel(form, "DetailsLabel", QString(), 0);
  DetailsLabel->setContextMenuPolicy(Qt::NoContextMenu);
  MainLayout->addWidget(DetailsLabel);
  TextBrowser = new QTextBrowser(form);
  TextBrowser->setObjectName(QStringLiteral("TextBrowser"));
  TextBrowser->setReadOnly(true);
  TextBrowser->setOpenLinks(false);
  TextBrowser->setMinimumSize(512, 256);
  TextBrowser->setFont(FontOfSize(TextBrowser, 9));
  MainLayout->addWidget(TextBrowser, 1);
  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  // The expanding spacer takes up the free width and keeps the buttons at the right edge.
  ButtonsLayout->addItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  CancelButton = MakeGreyButton(form, "CancelButton", QCoreApplication::translate(m_kind.formName, "Cancel"),
                                QSize(120, 32));
  DoneButton = MakeMainButton(form, "DoneButton", QCoreApplication::translate(m_kind.formName, "Done"),
                              QSize(120, 32));
  ButtonsLayout->addWidget(CancelButton);
  ButtonsLayout->addWidget(DoneButton);
  MainLayout->addLayout(ButtonsLayout);
}

void CToolResultsDialog::setDetailsCaption(const QString& caption) { DetailsLabel->setText(DetailsLinkText(caption)); }

// When the launch succeeds this returns at once with Cancel still shown, and the signals take
// over. When it fails, the buttons are swapped and the error is reported here, so the user can
// close the dialog with Done.
void CToolResultsDialog::Start(const QStringList& arguments) {
  IsStartFailed = false;
  auto how = m_kind.nativeLine ? CDiskToolProcess::Arguments::NativeLine : CDiskToolProcess::Arguments::List;
  // A format changes the partition; a verify's repair is the checker's own
  // choice, which its wrapper refuses on a partition in use.
  const auto access = m_kind.toolKind == 1 ? platform::ToolAccess::ReadWrite : platform::ToolAccess::ReadOnly;
  if (m_tool->Start(m_kind.toolPath(m_fsCode), arguments, -1, how, CDiskToolProcess::Channels::OutputOnly, access))
    return;
  DoneButton->show();
  CancelButton->hide();
  SetStatusPicture(InfoIconLabel, kErrorIcon);
  QString failed = text("Could not start external process.");
  InfoTextLabel->setText(failed);
  TextBrowser->append(failed);
  // A tool that ran and then failed leaves this false, so the two cases can be told apart.
  IsStartFailed = true;
  LogError(-2, m_kind.startFailureLog, m_kind.source, __LINE__);
}

void CToolResultsDialog::OnReadyToReadSlot() {
  // The pane's whole text and the new output are combined as paneEdit asks, and the result
  // replaces the pane. The command line placed there by the constructor therefore passes through
  // this step each time.
  SetPaneText(TextBrowser, AppendToolOutput(TextBrowser->toPlainText(), m_tool->ReadOutput(), m_kind.paneEdit));
}

void CToolResultsDialog::OnFinishedSlot(int exitCode, QProcess::ExitStatus exitStatus) {
  // Output still buffered when the tool ended belongs in the pane too.
  if (m_tool->Process()->bytesAvailable() > 0) OnReadyToReadSlot();
  DoneButton->show();
  CancelButton->hide();
  // The order of the tests matters. After a crash the exit code means nothing, so that case goes
  // first; a refused authorisation comes next, because its code would otherwise be rated as the
  // tool's own result.
  if (exitStatus == QProcess::CrashExit) {
    if (m_kind.crashIconAsText) {
      // The picture is given as rich text in this case, so the pixmap is cleared first. The width
      // of 56 equals the icon label's unscaled width.
      InfoIconLabel->setPixmap(QPixmap());
      InfoIconLabel->setText(QStringLiteral("<img src=\"%1\" width=\"56\">").arg(kErrorIcon));
    } else {
      SetStatusPicture(InfoIconLabel, kErrorIcon);
    }
    InfoTextLabel->setText(text(m_kind.crashText));
    LogError(-2, m_kind.crashLog, m_kind.source, __LINE__);
  } else if (m_tool->NotAuthorised(exitCode)) {
    // Nothing ran: the administrator's password was not given, or polkit refused.
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    InfoTextLabel->setText(text("Not authorised"));
    TextBrowser->append(text("Not authorised"));
    LogError(-1, "the disk tool was not authorised", m_kind.source, __LINE__);
  } else if (IsToolRunSuccessful(exitCode, m_kind.toolKind)) {
    SetStatusPicture(InfoIconLabel, QString::fromLatin1(m_kind.successIcon));
    InfoTextLabel->setText(text(m_kind.successText));
    // Set on this branch alone; a crash, a refused authorisation or a failing exit code does not
    // touch it.
    IsSuccessful = true;
  } else {
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    InfoTextLabel->setText(text(m_kind.errorText));
    // An exit code of 3, for example, adds the line "exit_code = 3" below the tool's output.
    TextBrowser->append(QStringLiteral("\nexit_code = %1").arg(exitCode));
    LogError(-1, m_kind.errorLog, m_kind.source, __LINE__);
  }
  // Comes last, because the steps above still ask m_tool for the output and for NotAuthorised().
  m_tool->EndRun();
}

// Neither closes the dialog nor swaps the buttons; for a tool that was started, the change to Done
// is made in OnFinishedSlot.
void CToolResultsDialog::OnCancelSlot() {
  m_tool->Kill();
  m_tool->EndRun();
}

void CToolResultsDialog::OnDetailsSlot(const QString&) {
  // Both figures grow with the DPI scale: at 1.5 they become 720 and 300, and the cast drops any
  // fraction. The result tells whether the pane is now shown, and the caption then offers the
  // opposite action.
  bool shown = ToggleOutputPane(this, TextBrowser, static_cast<int>(480 * m_scale), static_cast<int>(200 * m_scale));
  setDetailsCaption(text(shown ? "Hide details" : "Show details"));
}
