/*
 * Stops and then starts a system service by running an external command-line tool twice through
 * one QProcess, while a dialog shows the progress. The constructor builds the form, connects the
 * signals and launches the first run; after that the event loop drives the work. Output goes to a
 * text pane that stays hidden until the user asks for it, and the end of the stop run launches the
 * start run. m_startPhase records which run is current. Close stays disabled until the start run
 * ends or a launch fails.
 */
#include "dialogs/CRestartServiceDialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCodec>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "forms/DialogForm.h"

namespace {

constexpr char kRestartSource[] = "src\\mounter\\CRestartServiceDialog";


void setIcon(QLabel* label, const char* image) {
  label->setPixmap(QPixmap(QString::fromLatin1(image)));
  label->setScaledContents(true);
}

}  // namespace

QString CRestartServiceDialog::DefaultNetProgram() {
  QString beside = QString::fromStdU16String(ServiceLayer::ProgramFolder()) + QStringLiteral("/tessory-net");
  // isExecutable() is false for a file that does not exist as well as for one without execute
  // permission, so both cases fall back to the bare name, which QProcess looks up in PATH.
  return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("tessory-net");
}

CRestartServiceDialog::CRestartServiceDialog(QWidget* parent, const QString& netProgram)
    : QBorderlessDialog(parent), m_netProgram(netProgram) {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "RestartServiceDialog", QSize(562, 393));
  MainLayout = MakeMainLayout();
  TitleLabel = new QLabel(QStringLiteral("Corvane Mounter service"), form);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  TitleLabel->setFont(FontOfSize(TitleLabel, 11));
  MainLayout->addWidget(TitleLabel);
  auto* info = new QHBoxLayout();
  info->setObjectName(QStringLiteral("InfoLayout"));
  InfoIconLabel = new QLabel(form);
  InfoIconLabel->setObjectName(QStringLiteral("InfoIconLabel"));
  InfoIconLabel->setFixedSize(56, 48);
  setIcon(InfoIconLabel, ":/Resources/ico_operation_format_warning@3x.png");
  InfoTextLabel = new QLabel(QStringLiteral("TextLabel"), form);
  InfoTextLabel->setObjectName(QStringLiteral("InfoTextLabel"));
  InfoTextLabel->setWordWrap(true);
  info->addWidget(InfoIconLabel);
  info->addWidget(InfoTextLabel, 1);
  MainLayout->addLayout(info);
  DetailsLabel = new QLabel(QStringLiteral("details"), form);
  DetailsLabel->setObjectName(QStringLiteral("DetailsLabel"));
  DetailsLabel->setContextMenuPolicy(Qt::NoContextMenu);
  DetailsLabel->setWordWrap(true);
  MainLayout->addWidget(DetailsLabel);
  TextBrowser = new QTextBrowser(form);
  TextBrowser->setObjectName(QStringLiteral("TextBrowser"));
  TextBrowser->setMinimumSize(512, 200);
  TextBrowser->setFont(FontOfSize(TextBrowser, 9));
  TextBrowser->setOpenLinks(false);
  MainLayout->addWidget(TextBrowser);
  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(6);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  ButtonsLayout->addStretch();
  CloseButton = MakeFlatButton(form, "CloseButton", QStringLiteral("Close"), QSize(153, 32), QColor(202, 202, 202));
  ButtonsLayout->addWidget(CloseButton);
  MainLayout->addLayout(ButtonsLayout);

  float f = GetDpiScale();
  ScaleWidgetSize(InfoIconLabel, f);
  ScaleWidgetSize(TextBrowser, f);
  ScaleWidgetSize(CloseButton, f);
  ScaleLayout(ButtonsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  InfoTextLabel->setText(tr("Corvane Mounter service is now restarting..."));
  // The caption is a link handled by this dialog. With external opening on, QLabel would hand the
  // click to the desktop instead of emitting linkActivated, and OnDetailsSlot would not run.
  DetailsLabel->setOpenExternalLinks(false);
  DetailsLabel->setTextFormat(Qt::RichText);
  setDetailsCaption(tr("Show details"));

  // Hidden before sizeHint() is read, since layouts leave out hidden widgets. m_baseSize is
  // therefore the collapsed size, whose height OnDetailsSlot restores when the pane is folded
  // away.
  TextBrowser->hide();
  CloseButton->setEnabled(false);
  m_baseSize = sizeHint();
  resize(m_baseSize);

  m_process = new QProcess(this);
  setPalette(MakeAccentPalette());

  connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(DetailsLabel, &QLabel::linkActivated, this, &CRestartServiceDialog::OnDetailsSlot);
  connect(m_process, &QProcess::readyReadStandardOutput, this, &CRestartServiceDialog::OnReadyToReadSlot);
  // The lambda turns the status enum into the int that OnFinishedSlot takes.
  connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
          [this](int code, QProcess::ExitStatus status) { OnFinishedSlot(code, status); });

  // Launched last, once the signals are connected and the widgets it changes on failure exist.
  RunNetCommand();
}

CRestartServiceDialog::~CRestartServiceDialog() {
  // A tool still running is ended rather than left behind.
  if (m_process && m_process->state() != QProcess::NotRunning) {
    // Disconnected before the kill, because waitForFinished() can emit finished. In the stop phase
    // that would make OnFinishedSlot launch the start run from a dialog that is being destroyed.
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished(5000);
  }
}

void CRestartServiceDialog::setDetailsCaption(const QString& caption) {
  // The link target is only a marker: OnDetailsSlot ignores it and goes by whether the pane is
  // hidden.
  DetailsLabel->setText(QStringLiteral("<a href=\"details\">") + caption + QStringLiteral("</a>"));
}

// Runs the tool for the current phase: stop while m_startPhase is false, start afterwards.
// QProcess refuses start() while a run is active, so the second call has to wait until the first
// run has finished.
void CRestartServiceDialog::RunNetCommand() {
  QString verb = m_startPhase ? QStringLiteral("start") : QStringLiteral("stop");
  LogPrintf("Service restarting send: %s\n", verb.toUtf8().constData());
  // Error output is merged into standard output, so OnReadyToReadSlot receives both in one stream.
  m_process->setProcessChannelMode(QProcess::MergedChannels);
  m_process->setInputChannelMode(QProcess::ForwardedInputChannel);
  m_process->start(m_netProgram, {verb, GetServiceName()}, QIODevice::ReadWrite);
  // A launch that fails is known only once the start attempt has been made.
  m_process->waitForStarted(10000);
  // A launch still pending after ten seconds counts as a failure too. QProcess emits no finished
  // signal for a program that could not be started, so Close has to be enabled here. A stop that
  // cannot be launched therefore ends the sequence without a start.
  if (m_process->state() != QProcess::Running) {
    CloseButton->setEnabled(true);
    setIcon(InfoIconLabel, ":/Resources/ico_operation_error@3x.png");
    QString text = tr("Could not start external process.");
    InfoTextLabel->setText(text);
    TextBrowser->append(text);
    LogError(-1, "Service restarting failed to started", kRestartSource, 151);
  }
}

void CRestartServiceDialog::OnReadyToReadSlot() {
  // The pane is rebuilt from its plain text plus the new bytes. append() would open a new
  // paragraph for each chunk and so split lines that arrive in pieces.
  QString text = TextBrowser->toPlainText();
  QTextCodec* codec = QTextCodec::codecForLocale();
  text += codec->toUnicode(m_process->readAll());
  TextBrowser->setPlainText(text);
  TextBrowser->moveCursor(QTextCursor::End);
  TextBrowser->ensureCursorVisible();
}

void CRestartServiceDialog::trimLeadingDots() {
  QString text = TextBrowser->toPlainText();
  // For "..Stopping." the count reaches 2 and the pane keeps "Stopping."; a pane holding only dots
  // becomes empty.
  int n = 0;
  while (n < text.size() && text[n] == QLatin1Char('.')) ++n;
  TextBrowser->setPlainText(text.mid(n));
  TextBrowser->moveCursor(QTextCursor::End);
  TextBrowser->ensureCursorVisible();
}

void CRestartServiceDialog::OnFinishedSlot(int exitCode, int exitStatus) {
  if (!m_startPhase) {
    // Set before RunNetCommand(), which picks the verb from it; in the other order a second stop
    // would be sent.
    m_startPhase = true;
    RunNetCommand();
  } else {
    CloseButton->setEnabled(true);
    // The crash test comes first, because the exit code means nothing after a crash.
    if (exitStatus == QProcess::CrashExit) {
      setIcon(InfoIconLabel, ":/Resources/ico_operation_error@3x.png");
      InfoTextLabel->setText(tr("Service restarting process crashed."));
      LogError(-2, "Service restarting crashed", kRestartSource, 114);
    } else if (exitCode != 0) {
      setIcon(InfoIconLabel, ":/Resources/ico_operation_error@3x.png");
      InfoTextLabel->setText(tr("Restart of the service completed with errors."));
      LogError(exitCode, "Service restarting failed", kRestartSource, 107);
    } else {
      setIcon(InfoIconLabel, ":/Resources/ico_operation_format_good@3x.png");
      InfoTextLabel->setText(tr("Restart of the service is completed. Operation is successful."));
      restarted = true;
    }
  }
  trimLeadingDots();
}

void CRestartServiceDialog::OnDetailsSlot(const QString&) {
  // isHidden() reads the pane's own flag, so the choice does not depend on the dialog being on
  // screen.
  if (TextBrowser->isHidden()) {
    TextBrowser->show();
    // The pane's size counts only once the layouts have taken it in.
    MainLayout->invalidate();
    layout()->invalidate();
    // The content's own hint, with the frame and the shadow margin around it.
    QMargins shadow = m_shadowLayout->contentsMargins();
    QMargins frame = m_mainLayout->contentsMargins();
    // The content's hint leaves out the margins around it. The frame alone, with 1 on each side,
    // adds 1 + 1 = 2 to the width and to the height.
    QSize around(shadow.left() + shadow.right() + frame.left() + frame.right(),
                 shadow.top() + shadow.bottom() + frame.top() + frame.bottom());
    QSize wanted = minimumSizeHint().expandedTo(m_contentWidget->minimumSizeHint() + around);
    setFixedSize(wanted);
    setDetailsCaption(tr("Hide details"));
  } else {
    TextBrowser->hide();
    // The height returns to the collapsed one while the width is kept, so folding does not narrow
    // the dialog.
    setFixedSize(width(), m_baseSize.height());
    setDetailsCaption(tr("Show details"));
  }
  updateGeometry();
}
