/*
 * Builds a form with two exclusive modes and a force option, and turns the choice into arguments
 * for the verify tool. The constructor lays out and scales the form, then ties Verify to accept
 * and Cancel to reject. GetVerifyArguments reads the widgets themselves, so a caller has to ask
 * while the dialog still exists.
 */
#include "dialogs/CVerifyLaunchDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "forms/DialogForm.h"
#include "forms/DiskToolForm.h"
#include "rules/DiskToolRules.h"

namespace {
QString verifyTr(const char* source) { return QCoreApplication::translate("VerifyLaunchDialog", source); }

// An explanation under an option, indented by 18 px.
QHBoxLayout* indented(const char* layoutName, QLabel* info) {
  auto* row = new QHBoxLayout();
  row->setObjectName(QString::fromLatin1(layoutName));
  row->addSpacing(18);
  // The stretch gives the label all the remaining width, so its wrapped text fills the row.
  row->addWidget(info, 1);
  return row;
}
}  // namespace

CVerifyLaunchDialog::CVerifyLaunchDialog(QWidget* parent) : QBorderlessDialog(parent) {
  // Comes before buildForm, which loads the status picture from a resource path.
  EnsureDiskToolResources();
  buildForm();
  float f = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(InfoIconLabel), static_cast<QWidget*>(VerifyButton),
                     static_cast<QWidget*>(cancelButton)})
    ScaleWidgetSize(w, f);
  ScaleLayout(ButtonsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  // SetUpForm sets the content's palette but does not turn on its background filling, so that is
  // done here.
  m_contentWidget->setAutoFillBackground(true);
  // Fixed only after scaling and once the layout is installed, because the size hint depends on
  // both. The 560 by 383 given to SetUpForm is thus just a starting size.
  setFixedSize(sizeHint());
  setPalette(MakeAccentPalette());
  connect(VerifyButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CVerifyLaunchDialog::~CVerifyLaunchDialog() = default;

void CVerifyLaunchDialog::buildForm() {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "VerifyLaunchDialog", QSize(560, 383));
  MainLayout = MakeMainLayout();
  TitleLabel = MakeFormLabel(form, "TitleLabel", verifyTr("Verify volume"), 14);
  auto* info = new QHBoxLayout();
  info->setObjectName(QStringLiteral("InfoLayout"));
  // A point size of 0 leaves the label's font unchanged.
  InfoIconLabel = MakeFormLabel(form, "InfoIconLabel", QString(), 0);
  // SetStatusPicture stretches the picture to the label, so this box and not the image file
  // decides the shown size and proportions.
  InfoIconLabel->setFixedSize(56, 48);
  SetStatusPicture(InfoIconLabel, QStringLiteral(":/Resources/ico_operation_verify_warning@3x.png"));
  InfoTextLabel = MakeFormLabel(
      form, "InfoTextLabel",
      verifyTr("Checks a volume's filesystem consistency and fixes logical filesystem errors."), 0, true);
  info->addWidget(InfoIconLabel);
  info->addWidget(InfoTextLabel, 1);

  AutoRepairRButton = new QRadioButton(verifyTr("Verify with automatic repair"), form);
  AutoRepairRButton->setObjectName(QStringLiteral("AutoRepairRButton"));
  AutoRepairRButton->setFont(FontOfSize(AutoRepairRButton, 11));
  // Both radio buttons are children of form, so Qt lets only one be checked; checking this one at
  // the start means a mode is chosen from the outset.
  AutoRepairRButton->setChecked(true);
  AutoRepairInfo = MakeFormLabel(form, "AutoRepairInfo",
                                 verifyTr("Automatically fix filesystem problems that don't require your "
                                          "participation. Filesystems that are marked clean will be skipped."),
                                 0, true);
  ReadOnlyRButton = new QRadioButton(verifyTr("Verify without errors fixing"), form);
  ReadOnlyRButton->setObjectName(QStringLiteral("ReadOnlyRButton"));
  ReadOnlyRButton->setFont(FontOfSize(ReadOnlyRButton, 11));
  ReadOnlyInfo = MakeFormLabel(form, "ReadOnlyInfo",
                               verifyTr("Check the volume in read-only mode without automatic repair."), 0, true);
  ForceCBox = new QCheckBox(verifyTr("Force verification of clean filesystems"), form);
  ForceCBox->setObjectName(QStringLiteral("ForceCBox"));
  ForceCBox->setFont(FontOfSize(ForceCBox, 11));
  // Not part of the radio pair, so it can be combined with either mode.
  ForceCBox->setChecked(true);
  ForceVerifyInfo = MakeFormLabel(form, "ForceVerifyInfo",
                                  verifyTr("Check a volume even if it's filesystem is marked clean."), 0, true);

  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  // Takes the free width, which pushes both buttons to the right.
  ButtonsLayout->addItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  VerifyButton = MakeMainButton(form, "VerifyButton", verifyTr("Verify"), QSize(153, 32));
  cancelButton = MakeGreyButton(form, "cancelButton", verifyTr("Cancel"), QSize(153, 32));
  ButtonsLayout->addWidget(VerifyButton);
  ButtonsLayout->addWidget(cancelButton);

  MainLayout->addWidget(TitleLabel);
  MainLayout->addLayout(info);
  MainLayout->addWidget(AutoRepairRButton);
  MainLayout->addLayout(indented("AutoRepairLayout", AutoRepairInfo));
  MainLayout->addWidget(ReadOnlyRButton);
  MainLayout->addLayout(indented("ReadOnlyLayout", ReadOnlyInfo));
  MainLayout->addWidget(ForceCBox);
  MainLayout->addLayout(indented("ForceVerifyLayout", ForceVerifyInfo));
  // Absorbs spare height so that the button row stays at the bottom.
  MainLayout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Expanding));
  MainLayout->addLayout(ButtonsLayout);
}

// Passes the three states on unchanged. An untouched form passes true, false, true, which by the
// rule in the header means "-y" followed by "-f".
QStringList CVerifyLaunchDialog::GetVerifyArguments() const {
  return BuildVerifyArguments(AutoRepairRButton->isChecked(), ReadOnlyRButton->isChecked(), ForceCBox->isChecked());
}
