/*
 * Collects what a format needs and turns it into the tool's arguments; no process is started here.
 * The constructor has buildForm make the widgets, scales them, loads the file systems, then either
 * hides the picker for a preset device or fills it through fillPicker. Picker rows and
 * m_candidates run in parallel, so a row's index finds its volume data in OnNewVolumeActivatedSlot
 * and GetSelectedVolume. The buttons only accept or reject; both getters read the widgets as they
 * stand at the time of the call.
 */
#include "dialogs/CFormatLaunchDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "forms/DialogForm.h"
#include "forms/DiskToolForm.h"
#include "process/CDiskToolProcess.h"
#include "rules/CVolumeLabelValidator.h"
#include "rules/DiskToolRules.h"

namespace {
QString formatTr(const char* source) { return QCoreApplication::translate("FormatLaunchDialog", source); }

// Both markers are filled by one two-argument arg() call, so a "%1" that happens to be in the text
// stays as written instead of being replaced in a second pass.
QString redText(const char* weight, const QString& text) {
  return QStringLiteral("<font color='#AA0000' style=\"font-weight: %1; font-size: 12pt;\">%2</font>")
      .arg(QString::fromLatin1(weight), text);
}
}  // namespace

CFormatLaunchDialog::CFormatLaunchDialog(QWidget* parent, const QString& preset)
    : QBorderlessDialog(parent), m_preset(preset) {
  EnsureDiskToolResources();
  buildForm();
  float f = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(InfoIconLabel), static_cast<QWidget*>(FormatButton),
                     static_cast<QWidget*>(cancelButton)})
    ScaleWidgetSize(w, f);
  // The nested button and option layouts are scaled on their own, apart from the main layout that
  // holds them.
  ScaleLayout(ButtonsLayout, f);
  ScaleLayout(OptionsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  m_validator = new CVolumeLabelValidator(FileSystemComboBox, VolumeLabelEdit);
  VolumeLabelEdit->setValidator(m_validator);

  FileSystemComboBox->addItems(GetFormatFileSystems());
  // With one file system or none there is nothing to choose, so the box is locked and the prompt
  // asks for the label alone.
  if (FileSystemComboBox->count() <= 1) {
    FileSystemComboBox->setEnabled(false);
    InfoTextLabel2->setText(tr("Enter a volume label."));
  }

  // With a preset, fillPicker is not run: the picker and m_candidates stay empty, and the device
  // comes from m_preset.
  if (!m_preset.isEmpty()) {
    SelectVolumeLabel->hide();
    VolumesBox->hide();
  } else {
    fillPicker();
  }
  // Without a file system to write there is nothing to start: the button must
  // not stand out as the way on, nor take the Enter key.
  if (FileSystemComboBox->count() == 0) FormatButton->setEnabled(false);

  // Fixed only after the picker is filled, so that its entries and the prompt chosen above count
  // in the size hint. The height stays free for wrapped text.
  setFixedWidth(sizeHint().width());
  setPalette(MakeAccentPalette());
  connect(FormatButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // activated fires for a choice made by the user, not for an index set in code, which is why
  // fillPicker calls the slot itself for the first row.
  connect(VolumesBox, QOverload<int>::of(&QComboBox::activated), this, &CFormatLaunchDialog::OnNewVolumeActivatedSlot);
}

CFormatLaunchDialog::~CFormatLaunchDialog() = default;

// Creates the widgets with the content area as parent and nests the layouts under MainLayout.
// MainLayout is not installed here: the constructor scales it first and then gives it to the
// content area.
void CFormatLaunchDialog::buildForm() {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "FormatLaunchDialog", QSize(563, 380));
  form->setMinimumWidth(560);
  MainLayout = MakeMainLayout();
  TitleLabel = MakeFormLabel(form, "TitleLabel", formatTr("Format volume"), 14);

  auto* info = new QHBoxLayout();
  info->setObjectName(QStringLiteral("InfoLayout"));
  InfoIconLabel = MakeFormLabel(form, "InfoIconLabel", QString(), 0);
  InfoIconLabel->setFixedSize(56, 48);
  SetStatusPicture(InfoIconLabel, QStringLiteral(":/Resources/ico_operation_format_warning@3x.png"));
  InfoTextLabel1 = MakeFormLabel(form, "InfoTextLabel1",
                                 formatTr("When formatting a disk volume all data stored on that volume will be "
                                          "deleted, but remained intact on other volumes of the same disk."),
                                 10, true);
  QFont bold = InfoTextLabel1->font();
  bold.setBold(true);
  InfoTextLabel1->setFont(bold);
  InfoTextLabel2 = MakeFormLabel(form, "InfoTextLabel2",
                                 formatTr("Choose a volume filesystem (format), and enter a volume label."), 10, true);
  auto* texts = new QVBoxLayout();
  texts->addWidget(InfoTextLabel1);
  texts->addWidget(InfoTextLabel2);
  info->addWidget(InfoIconLabel);
  info->addLayout(texts, 1);

  SelectVolumeLabel = MakeFormLabel(form, "SelectVolumeLabel", formatTr("Select volume"), 11, true);
  OptionsLayout = new QHBoxLayout();
  OptionsLayout->setObjectName(QStringLiteral("OptionsLayout"));
  QMargins m = OptionsLayout->contentsMargins();
  // Keeps the style's left margin and replaces the other three; the wide right margin makes the
  // input fields end well before the dialog's edge.
  OptionsLayout->setContentsMargins(m.left(), 0, 172, 12);
  auto* options = new QVBoxLayout();
  options->setObjectName(QStringLiteral("OptionsVLayout"));
  options->setSpacing(8);
  VolumesBox = new QComboBox(form);
  VolumesBox->setObjectName(QStringLiteral("VolumesBox"));
  FilesystemLabel = MakeFormLabel(form, "FilesystemLabel", formatTr("Volume filesystem"), 11);
  FileSystemComboBox = new QComboBox(form);
  FileSystemComboBox->setObjectName(QStringLiteral("FileSystemComboBox"));
  VolumeLabel = MakeFormLabel(form, "VolumeLabel", formatTr("Volume label"), 11);
  VolumeLabelEdit = new QLineEdit(formatTr("MyVolume1"), form);
  VolumeLabelEdit->setObjectName(QStringLiteral("VolumeLabelEdit"));
  VolumeLabelEdit->setMaxLength(16);
  for (QWidget* w : {static_cast<QWidget*>(VolumesBox), static_cast<QWidget*>(FileSystemComboBox),
                     static_cast<QWidget*>(VolumeLabelEdit)})
    w->setFont(FontOfSize(w, 11));
  for (QWidget* w : {static_cast<QWidget*>(VolumesBox), static_cast<QWidget*>(FilesystemLabel),
                     static_cast<QWidget*>(FileSystemComboBox), static_cast<QWidget*>(VolumeLabel),
                     static_cast<QWidget*>(VolumeLabelEdit)})
    options->addWidget(w);
  options->addStretch(1);
  OptionsLayout->addLayout(options);

  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(20);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  // The expanding spacer takes the spare width, which pushes both buttons to the right.
  ButtonsLayout->addItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  FormatButton = MakeMainButton(form, "FormatButton", formatTr("Format"), QSize(153, 32));
  cancelButton = MakeGreyButton(form, "cancelButton", formatTr("Cancel"), QSize(153, 32));
  ButtonsLayout->addWidget(FormatButton);
  ButtonsLayout->addWidget(cancelButton);

  MainLayout->addWidget(TitleLabel);
  MainLayout->addLayout(info);
  MainLayout->addWidget(SelectVolumeLabel);
  MainLayout->addLayout(OptionsLayout, 1);
  MainLayout->addLayout(ButtonsLayout);
}

// Offers the volumes that the local scan adds to the service's list. Each accepted row goes into
// the box and m_candidates in the same step, which keeps their indexes equal.
void CFormatLaunchDialog::fillPicker() {
  DiskToolSystem& system = DiskToolSystem::Current();
  std::vector<DisksControlItemData> list;
  system.getVolumesList(list);
  // Marks where the service's rows end; the loop relies on the scan appending behind them. With 3
  // service rows and 5 in total, only rows 3 and 4 are looked at.
  size_t serviceRows = list.size();
  system.scanLocalVolumes(list);
  for (size_t i = serviceRows; i < list.size(); ++i) {
    const DisksControlItemData& row = list[i];
    // Whole disks, LVM rows and mounted volumes are not offered as targets.
    if (row.isDisk || row.isLvm || row.isMounted) continue;
    VolumesBox->insertItem(VolumesBox->count(), PickerEntryText(row),
                           PickerDeviceName(row.diskNumber, row.volumeNumber));
    m_candidates.push_back(row);
  }
  if (VolumesBox->count() == 0) {
    FormatButton->setEnabled(false);
    // The placeholder row has no entry in m_candidates and carries an empty device name, so index
    // 0 is out of range there and both users of the index fall back to their defaults.
    VolumesBox->insertItem(0, tr("Volumes are not found"), QString());
    VolumesBox->setCurrentIndex(0);
  } else {
    OnNewVolumeActivatedSlot(0);
  }
}

// The range check also covers -1, the index of an empty box, and the placeholder row. A bootable
// volume gets a red warning in place of the plain caption, but can still be formatted.
void CFormatLaunchDialog::OnNewVolumeActivatedSlot(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_candidates.size())
    SelectVolumeLabel->setText(tr("Select volume"));
  else if (m_candidates[static_cast<size_t>(index)].isBootable)
    SelectVolumeLabel->setText(redText("bold", tr("Selected volume is bootable!")));
  else
    SelectVolumeLabel->setText(tr("Selected volume is normal"));
}

// Nothing in this class enables the button again, so the dialog has to be opened anew after a disk
// change. The volume data held in m_candidates is not refreshed.
void CFormatLaunchDialog::OnDevicesUpdatedSlot() {
  FormatButton->setEnabled(false);
  InfoTextLabel2->setText(redText("normal", tr("Disks were changed! Please restart format dialog.")));
  // The wrapped text is laid out again only when the width changes.
  int w = width();
  setFixedWidth(w - 1);
  setFixedWidth(w);
  repaint();
}

QStringList CFormatLaunchDialog::GetFormatArguments() const {
  // A preset wins over the picker, whose current data would be empty in that case because no rows
  // were added.
  QString device = !m_preset.isEmpty() ? m_preset : VolumesBox->currentData().toString();
  return BuildFormatArguments(FileSystemComboBox->currentText(), VolumeLabelEdit->text(), device);
}

// Returns a copy, so changing the file-system code below leaves the candidate itself untouched.
DisksControlItemData CFormatLaunchDialog::GetSelectedVolume() const {
  DisksControlItemData row;
  int index = VolumesBox->currentIndex();
  if (index >= 0 && static_cast<size_t>(index) < m_candidates.size()) row = m_candidates[static_cast<size_t>(index)];
  // A zero code means the name was not matched; the row then keeps the code it already had.
  if (unsigned code = FileSystemCodeForName(FileSystemComboBox->currentText())) row.fsCode = code;
  return row;
}
