/*
 * Runs the dump tool on an unmounted volume and reports how it went. OnStartDumpSlot locks the
 * controls, creates the target file and calls Start; output then arrives through
 * OnReadyToReadSlot, and OnFinishedSlot judges the exit and unlocks the controls. One
 * CDiskToolProcess, m_tool, serves all runs, so a new run must wait until the last has ended,
 * which the disabled Dump button ensures. m_volumePath and m_dumpFileName carry the current run's
 * data between these steps.
 */
#include "dialogs/CMetasnapDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QVariantMap>

#include <cerrno>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "forms/DialogForm.h"
#include "forms/DiskToolForm.h"
#include "platform/InvokingUserFile.h"
#include "process/CDiskToolProcess.h"
#include "rules/DiskToolRules.h"

namespace {
constexpr char kMetasnapSource[] = "src\\utils_ui\\CMetasnapDialog";
const QString kErrorIcon = QStringLiteral(":/Resources/ico_operation_error@3x.png");

QString metasnapTr(const char* source) { return QCoreApplication::translate("MetasnapDialog", source); }
}  // namespace

CMetasnapDialog::CMetasnapDialog(QWidget* parent, const QString& folder) : QBorderlessDialog(parent), m_folder(folder) {
  EnsureDiskToolResources();
  m_scale = GetDpiScale();
  // The height the dialog returns to when the output pane is folded away, handed to
  // ToggleOutputPane. At a scale of 1.5 it is 240; fractions are cut off.
  m_collapsedHeight = static_cast<int>(160 * m_scale);
  buildForm();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(InfoIconLabel), static_cast<QWidget*>(TextBrowser),
                     static_cast<QWidget*>(CloseButton), static_cast<QWidget*>(DumpButton),
                     static_cast<QWidget*>(OpenInExplorerButton)})
    ScaleWidgetSize(w, m_scale);
  ScaleLayout(ButtonsLayout, m_scale);
  ScaleLayout(MainLayout, m_scale);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  TitleLabel->setText(tr("Dumping the volume"));
  InfoTextLabel->setText(tr("Please select volume for dumping"));
  DetailsLabel->setTextFormat(Qt::RichText);
  // With this on, QLabel would open the link itself and not emit linkActivated, and the details
  // link would stop toggling the pane.
  DetailsLabel->setOpenExternalLinks(false);
  setDetailsCaption(tr("Show details"));
  TextBrowser->hide();
  // Disabled first; FillVolumeList turns it on only when it has found a volume.
  DumpButton->setEnabled(false);

  FillVolumeList();

  // Must exist before the connections below, which take their signals from its process.
  m_tool = new CDiskToolProcess(this, QString());
  setPalette(MakeAccentPalette());

  // This button appears only after a success, so its room is reserved now, while it still counts
  // in the layout. Its minimum width is raised to what the translated caption needs.
  OpenInExplorerButton->adjustSize();
  OpenInExplorerButton->setMinimumWidth(std::max(OpenInExplorerButton->minimumWidth(), OpenInExplorerButton->width()));
  // At scale 1, minimum widths of 300, 140 and 153 give 665 with the extra 72; a content area with
  // a smaller minimum is widened to that.
  int buttons = OpenInExplorerButton->minimumWidth() + CloseButton->minimumWidth() + DumpButton->minimumWidth() +
                static_cast<int>(72 * m_scale);
  if (m_contentWidget->minimumWidth() < buttons) m_contentWidget->setMinimumWidth(buttons);
  resize(sizeHint());
  // Hidden only after the resize above; hidden earlier, it would drop out of the size hint.
  OpenInExplorerButton->hide();
  OpenInExplorerButton->setEnabled(false);

  openFolder = &DesktopOpen;
  // Close accepts the dialog whatever became of the dump, so the outcome has to be read from
  // IsSuccessful and not from the dialog's result.
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(DumpButton, &QPushButton::clicked, this, &CMetasnapDialog::OnStartDumpSlot);
  connect(OpenInExplorerButton, &QPushButton::clicked, this, &CMetasnapDialog::OnOpenInExplorer);
  connect(DetailsLabel, &QLabel::linkActivated, this, &CMetasnapDialog::OnDetailsSlot);
  connect(m_tool->Process(), &QProcess::readyReadStandardOutput, this, &CMetasnapDialog::OnReadyToReadSlot);
  connect(m_tool->Process(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
          &CMetasnapDialog::OnFinishedSlot);
}

// The tool is deleted here, while the child widgets still exist, because its process is connected
// to slots that write into them.
CMetasnapDialog::~CMetasnapDialog() {
  delete m_tool;
  m_tool = nullptr;
}

// Makes the widgets and nests the layouts; the constructor then scales them, sets the starting
// texts and installs MainLayout.
void CMetasnapDialog::buildForm() {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "MetasnapDialog", QSize(560, 484));
  form->setMinimumSize(560, 160);
  form->setMaximumWidth(560);
  MainLayout = MakeMainLayout();
  // This caption is only a start value: the constructor replaces it, and OnStartDumpSlot later
  // puts the volume's name there.
  TitleLabel = MakeFormLabel(form, "TitleLabel", metasnapTr("Formatting volume"), 14, true);
  auto* info = new QHBoxLayout();
  info->setObjectName(QStringLiteral("InfoLayout"));
  InfoIconLabel = MakeFormLabel(form, "InfoIconLabel", QString(), 0);
  InfoIconLabel->setFixedSize(56, 48);
  SetStatusPicture(InfoIconLabel, QStringLiteral(":/Resources/ico_operation_dump_warning@3x.png"));
  InfoTextLabel = MakeFormLabel(form, "InfoTextLabel", QString(), 0, true);
  info->addWidget(InfoIconLabel);
  info->addWidget(InfoTextLabel, 1);
  SelectVolumeLabel = MakeFormLabel(form, "SelectVolumeLabel", metasnapTr("Select Volume"), 0);
  VolumesBox = new QComboBox(form);
  VolumesBox->setObjectName(QStringLiteral("VolumesBox"));
  ForceDumpBox = new QCheckBox(metasnapTr("Force to dump header and tail of volume"), form);
  ForceDumpBox->setObjectName(QStringLiteral("ForceDumpBox"));
  DetailsLabel = MakeFormLabel(form, "DetailsLabel", QString(), 0);
  DetailsLabel->setContextMenuPolicy(Qt::NoContextMenu);
  TextBrowser = new QTextBrowser(form);
  TextBrowser->setObjectName(QStringLiteral("TextBrowser"));
  TextBrowser->setMinimumSize(512, 200);
  // Keeps a click on a link in the tool's output from replacing the pane's content with the link's
  // target.
  TextBrowser->setOpenLinks(false);
  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  ButtonsLayout->addItem(new QSpacerItem(20, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  DumpButton = MakeMainButton(form, "DumpButton", metasnapTr("Make dump"), QSize(153, 32));
  OpenInExplorerButton =
      MakeGreyButton(form, "OpenInExplorerButton", metasnapTr("Open in File Explorer"), QSize(153, 32));
  CloseButton = MakeGreyButton(form, "CloseButton", metasnapTr("Close"), QSize(140, 32));
  ButtonsLayout->addWidget(DumpButton);
  ButtonsLayout->addWidget(OpenInExplorerButton);
  ButtonsLayout->addWidget(CloseButton);

  MainLayout->addWidget(TitleLabel);
  MainLayout->addLayout(info);
  MainLayout->addWidget(SelectVolumeLabel);
  MainLayout->addWidget(VolumesBox);
  MainLayout->addWidget(ForceDumpBox);
  MainLayout->addWidget(DetailsLabel);
  // The stretch gives spare height to the output pane while it is shown.
  MainLayout->addWidget(TextBrowser, 1);
  MainLayout->addLayout(ButtonsLayout);
}

void CMetasnapDialog::setDetailsCaption(const QString& caption) { DetailsLabel->setText(DetailsLinkText(caption)); }

// Lists the service's volumes that are neither whole disks, LVM nor mounted. Each entry carries a
// map with all that OnStartDumpSlot needs, so no separate row list is kept.
void CMetasnapDialog::FillVolumeList() {
  std::vector<DisksControlItemData> list;
  DiskToolSystem::Current().getVolumesList(list);
  VolumesBox->clear();
  for (const DisksControlItemData& row : list) {
    if (row.isDisk || row.isLvm || row.isMounted) continue;
    QVariantMap data;
    data.insert(QStringLiteral("dev"), VolumeDevicePath(row.diskNumber, row.volumeNumber));
    // The stem of the dump's file name: disk 1, volume 2 gives "Disk1Volume2".
    data.insert(QStringLiteral("dump"), QStringLiteral("Disk%1Volume%2").arg(row.diskNumber).arg(row.volumeNumber));
    data.insert(QStringLiteral("fs"), static_cast<int>(row.fsCode));
    // The name is filled in last, so a "%1" within it is not taken for a marker.
    QString text = QStringLiteral("Disk%1 Volume%2 \"%3\"")
                       .arg(row.diskNumber)
                       .arg(row.volumeNumber)
                       .arg(QString::fromStdU16String(row.name));
    VolumesBox->insertItem(VolumesBox->count(), text, data);
  }
  if (VolumesBox->count() > 0) {
    DumpButton->setEnabled(true);
  } else {
    QString none = tr("Unmounted supported volumes are not found");
    InfoTextLabel->setText(none);
    // The placeholder holds an invalid QVariant, which becomes an empty map and makes
    // OnStartDumpSlot return at once.
    VolumesBox->insertItem(0, none, QVariant());
    VolumesBox->setCurrentIndex(0);
  }
}

// Locks or unlocks closing, starting and choosing a volume together. Each way out of a run has to
// unlock them: a file that cannot be created, a tool that does not start, and the end of the
// process. The force option stays usable, since it is read only at the start of a run.
void CMetasnapDialog::setControlsEnabled(bool enabled) {
  for (QWidget* w : {static_cast<QWidget*>(CloseButton), static_cast<QWidget*>(DumpButton),
                     static_cast<QWidget*>(VolumesBox)})
    w->setEnabled(enabled);
}

void CMetasnapDialog::OnStartDumpSlot() {
  QVariantMap data = VolumesBox->currentData().toMap();
  if (data.isEmpty()) return;
  m_volumePath = data.value(QStringLiteral("dev")).toString();
  QString dump = data.value(QStringLiteral("dump")).toString();
  unsigned code = data.value(QStringLiteral("fs")).toUInt();
  setControlsEnabled(false);
  // The file is made here, as the user, once, in the folder as it is now, and
  // the tool (root, through pkexec) writes into what was made, handed over as
  // its standard input: it follows no name the user could point elsewhere.
  platform::InvokingUserFile file;
  // The callback creates the file as its test for a free name, so no gap lies between checking and
  // creating. It returns true, meaning taken, only for EEXIST; any other error, such as a denied
  // permission, ends the search and shows up below as a negative descriptor.
  m_dumpFileName = FreeDumpFileName(m_folder, dump, [&](const QString& path) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return !file.create(m_folder.toStdString(), name.toStdString()) && file.error() == EEXIST;
  });
  QString target = m_folder + QLatin1Char('/') + m_dumpFileName;
  QStringList arguments = BuildMetasnapArguments(m_volumePath, code, ForceDumpBox->isChecked(), target);
  const int inherited = file.descriptor();
  // Names descriptor 0, the standard input on which the tool receives the file.
  if (inherited >= 0) arguments << QStringLiteral("--fd:0");
  // Each argument is preceded by a space, so the text can follow the tool's name directly. It goes
  // to the pane before the descriptor is checked, so a failed attempt shows its command too.
  QString line;
  for (const QString& a : arguments) line += QLatin1Char(' ') + a;
  TextBrowser->append(QStringLiteral("metasnap") + line);
  TextBrowser->append(QStringLiteral("\n"));
  if (inherited < 0) {
    // No process was started, so OnFinishedSlot will not come to unlock the controls.
    setControlsEnabled(true);
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    const QString failed = tr("Cannot create \"%1\" in \"%2\": %3")
                               .arg(m_dumpFileName, m_folder, QString::fromStdString(file.errorText()));
    InfoTextLabel->setText(failed);
    TextBrowser->append(failed);
    LogError(-1, "Cannot create the dump file in the user's folder", kMetasnapSource, __LINE__);
    return;
  }
  LogPrintf("Starting metasnap: %s\n", line.toUtf8().constData());
  TitleLabel->setText(tr("Dumping \"%1\"").arg(VolumesBox->currentText()));
  InfoTextLabel->setText(tr("Please wait while the operation is being performed"));
  // After an earlier success the button is still visible; it stays disabled until this run
  // succeeds as well.
  OpenInExplorerButton->setEnabled(false);
  // Only a failed start discards the file; once the tool is running, OnFinishedSlot leaves the
  // file alone whatever the exit code.
  if (!Start(arguments, inherited)) file.discard();
}

// Returns true once the tool is started. On failure it restores the controls and reports the error
// itself, because QProcess sends no finished signal for a process that did not start.
bool CMetasnapDialog::Start(const QStringList& arguments, int dumpFile) {
  m_tool->SetVolumePath(m_volumePath);
  // The channels are merged, so the one connection to readyReadStandardOutput also brings the
  // tool's error output.
  if (m_tool->Start(QStringLiteral("./utils/metasnap"), arguments, 0, CDiskToolProcess::Arguments::List,
                    CDiskToolProcess::Channels::Merged, platform::ToolAccess::ReadOnly, dumpFile))
    return true;
  setControlsEnabled(true);
  SetStatusPicture(InfoIconLabel, kErrorIcon);
  QString failed = tr("Could not start external process.");
  InfoTextLabel->setText(failed);
  TextBrowser->append(failed);
  LogError(-2, "Dump util failed to started", kMetasnapSource, __LINE__);
  return false;
}

// Sets the whole pane anew from its present text plus the new output, so that AppendToolOutput can
// also work on the last line already shown.
void CMetasnapDialog::OnReadyToReadSlot() {
  SetPaneText(TextBrowser, AppendToolOutput(TextBrowser->toPlainText(), m_tool->ReadOutput(), PaneEdit::LastLinePairs));
}

void CMetasnapDialog::OnFinishedSlot(int exitCode, QProcess::ExitStatus exitStatus) {
  // Fetches output not yet read, so that it stands above the messages added below.
  if (m_tool->Process()->bytesAvailable() > 0) OnReadyToReadSlot();
  setControlsEnabled(true);
  // Reset for every run, so a failed dump does not keep the success of the one before.
  IsSuccessful = false;
  // Tested first because the exit code means nothing after a crash. A refused authorisation comes
  // next; the general test for a non-zero code would otherwise report it as a tool error.
  if (exitStatus == QProcess::CrashExit) {
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    InfoTextLabel->setText(tr("Dumping process crashed."));
    LogError(-2, "Dump process crash", kMetasnapSource, __LINE__);
  } else if (m_tool->NotAuthorised(exitCode)) {
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    InfoTextLabel->setText(tr("Not authorised"));
    TextBrowser->append(tr("Not authorised"));
    LogError(-1, "The dump was not authorised", kMetasnapSource, __LINE__);
  } else if (exitCode != 0) {
    SetStatusPicture(InfoIconLabel, kErrorIcon);
    InfoTextLabel->setText(tr("Dumping process completed with errors. Please see details for more information."));
    TextBrowser->append(QStringLiteral("\nexit_code = %1").arg(exitCode));
    LogError(-1, "Dump process failed", kMetasnapSource, __LINE__);
  } else {
    SetStatusPicture(InfoIconLabel, QStringLiteral(":/Resources/ico_operation_format_good@3x.png"));
    InfoTextLabel->setText(
        tr("Creation of a volume dump is completed. Operation is successful. File \"%1\" in \"%2\" is created.")
            .arg(m_dumpFileName, m_folder));
    OpenInExplorerButton->show();
    OpenInExplorerButton->setEnabled(true);
    IsSuccessful = true;
  }
  // Comes last, after the output has been read and the exit code judged, and is reached from every
  // branch.
  m_tool->EndRun();
}

void CMetasnapDialog::OnOpenInExplorer() {
  // A file manager cannot be told here which file to select: the folder that
  // holds the dump opens, whether the file is still there or not.
  OpenWithDesktop(this, m_folder, openFolder);
}

// The returned state is the one after the toggle, so the caption offers the opposite action.
void CMetasnapDialog::OnDetailsSlot(const QString&) {
  bool shown = ToggleOutputPane(this, TextBrowser, 0, m_collapsedHeight);
  setDetailsCaption(shown ? tr("Hide details") : tr("Show details"));
}
