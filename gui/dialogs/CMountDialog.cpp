/*
 * Asks for the drive letter and access mode of a mount. The constructor has buildForm create the
 * widgets, scales and installs them, then fills in the free letters and sets the mode from its
 * arguments and the program settings. The buttons only accept or reject; the choice itself stays
 * in the widgets held by ui.
 */
#include "dialogs/CMountDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "dialogs/DialogPieces.h"

// Leaves MainLayout without an owner, since the constructor scales it before giving it to the
// content area.
void CMountDialog::buildForm() {
  QWidget* content = m_contentWidget;
  SetUpFormContent(content, "MountDialog");
  content->setWindowModality(Qt::WindowModal);
  content->resize(395, 220);
  content->setMinimumSize(380, 0);

  ui.MainLayout = new QVBoxLayout();
  ui.MainLayout->setObjectName(QStringLiteral("MainLayout"));
  ui.MainLayout->setSpacing(8);
  ui.MainLayout->setContentsMargins(24, 20, 24, 24);
  ui.label = NamedWidget(new QLabel(content), "label", 14);
  ui.label->setText(QCoreApplication::translate("MountDialog", "Mount volume"));
  auto* rw = new QHBoxLayout();
  rw->setObjectName(QStringLiteral("RWOptionLayout"));
  ui.ReadWriteButton = NamedWidget(new QRadioButton(content), "ReadWriteButton", 11);
  ui.ReadWriteButton->setText(QCoreApplication::translate("MountDialog", "Read/write"));
  ui.ReadWriteButton->setChecked(true);
  ui.ReadOnlyButton = NamedWidget(new QRadioButton(content), "ReadOnlyButton", 11);
  ui.ReadOnlyButton->setText(QCoreApplication::translate("MountDialog", "Read-only"));
  rw->addWidget(ui.ReadWriteButton);
  rw->addWidget(ui.ReadOnlyButton);
  ui.DriveLetterLabel = new QLabel(content);
  ui.DriveLetterLabel->setObjectName(QStringLiteral("DriveLetterLabel"));
  ui.DriveLetterLabel->setText(QCoreApplication::translate("MountDialog", "Volume drive letter"));
  ui.DriveLetterBox = NamedWidget(new QComboBox(content), "DriveLetterBox", 11);

  ui.ButtonsLayout = new QHBoxLayout();
  ui.ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ui.ButtonsLayout->setSpacing(6);
  ui.ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  ui.okButton = MakeFlatFormButton(content, "okButton", QCoreApplication::translate("MountDialog", "Mount"),
                                   QColor(0, 133, 115), QColor(Qt::white));
  ui.okButton->setMinimumSize(160, 32);
  ui.cancelButton = MakeFlatFormButton(content, "cancelButton", QCoreApplication::translate("MountDialog", "Cancel"),
                                       QColor(202, 202, 202));
  ui.cancelButton->setMinimumSize(160, 32);
  ui.ButtonsLayout->addWidget(ui.okButton);
  ui.ButtonsLayout->addItem(new QSpacerItem(16, 16, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ui.ButtonsLayout->addWidget(ui.cancelButton);

  ui.MainLayout->addWidget(ui.label);
  ui.MainLayout->addLayout(rw);
  ui.MainLayout->addWidget(ui.DriveLetterLabel);
  ui.MainLayout->addWidget(ui.DriveLetterBox);
  // Takes up spare height, which keeps the buttons at the bottom edge.
  ui.MainLayout->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
  ui.MainLayout->addLayout(ui.ButtonsLayout);
}

CMountDialog::CMountDialog(QWidget* parent, bool readOnly, bool readWriteAllowed,
                           const std::u16string& preferredMountPoint)
    : QBorderlessDialog(parent) {
  buildForm();
  const float f = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(ui.okButton), static_cast<QWidget*>(ui.cancelButton)})
    ScaleWidgetSize(w, f);
  ScaleLayout(ui.ButtonsLayout, f);
  ScaleLayout(ui.MainLayout, f);

  m_contentWidget->setLayout(ui.MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);

  // The first free letter is the default. With D taken, E and F free and "F:\" preferred, E gets
  // index 0 and F index 1, so 1 is selected; a preferred point that is taken or empty leaves 0.
  int selected = 0;
  // Starts at D, so A, B and C are not offered even when free.
  for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
    if (!ServiceLayer::IsDriveLetterFree(letter)) continue;
    const std::u16string point{letter, u':', u'\\'};
    ui.DriveLetterBox->addItem(QString::fromStdU16String(point));
    if (point == preferredMountPoint) selected = ui.DriveLetterBox->count() - 1;
  }
  if (ui.DriveLetterBox->count() == 0) {
    ui.DriveLetterBox->addItem(tr("No free drive letters"));
    // The placeholder is not a mount point, so Mount is disabled while it is the only entry.
    ui.okButton->setEnabled(false);
  }
  ui.DriveLetterBox->setCurrentIndex(selected);

  ProgramSettings settings;
  ServiceLayer::GetSettings(settings, false);
  // Either the caller or the global read-only setting is enough to rule out writing.
  const bool readWriteForbidden = !readWriteAllowed || settings.ReadOnly;
  // The readOnly argument alone only preselects the mode, and the user may still change it.
  if (readOnly || readWriteForbidden)
    ui.ReadOnlyButton->setChecked(true);
  else
    ui.ReadWriteButton->setChecked(true);
  // Done after Read-only is checked, so the locked button is not the selected one.
  if (readWriteForbidden) {
    ui.ReadWriteButton->setCheckable(false);
    ui.ReadWriteButton->setEnabled(false);
  }
  ui.ReadWriteButton->setToolTip(tr("Accessible only if global read / write is enabled"));

  // Fixed last, when the letters and texts that decide the size hint are in place.
  setFixedSize(sizeHint());
  setPalette(MakeAccentPalette());
  connect(ui.okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CMountDialog::~CMountDialog() = default;
