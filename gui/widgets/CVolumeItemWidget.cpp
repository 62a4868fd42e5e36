/*
 * Shows one volume as a row with a state dot, a disk picture, its name, size, role and warnings,
 * and a mount button. The constructor builds and scales the widgets, then UpdateTexts fills them
 * from m_record, which the other methods read as well. SetSelectedLook swaps the pictures between
 * two sets, and resizeEvent fits the name to the row. The row does no mounting itself: a click on
 * the button only emits MountSignal with the record, and whoever is connected acts on it.
 */
#include "widgets/CVolumeItemWidget.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ApfsVolumeRows.h"
#include "GuiHelpers.h"

// Each button action has two pictures: the dark ones belong to the unselected row and the light
// ones to the selected row. They are kept as members so that a change of selection has nothing to
// load.
CVolumeItemWidget::CVolumeItemWidget(QWidget* parent, const DisksControlItemData& record)
    : QWidget(parent),
      m_defaultImage(QStringLiteral(":/Resources/ico_left_menu_volume_default@3x.png")),
      m_selectedImage(QStringLiteral(":/Resources/ico_left_menu_volume_selected@3x.png")),
      m_mountDark(QStringLiteral(":/Resources/ico_mount_inverted@3x.png")),
      m_mountLight(QStringLiteral(":/Resources/ico_mount_normal@3x.png")),
      m_unmountDark(QStringLiteral(":/Resources/ico_unmount_inverted@3x.png")),
      m_unmountLight(QStringLiteral(":/Resources/ico_unmount_normal@3x.png")),
      m_record(record) {
  // Registering the type by name lets signals that carry a record pass through queued connections.
  // Doing it again for each row is harmless.
  qRegisterMetaType<DisksControlItemData>("DisksControlItemData");
  setObjectName(QStringLiteral("VolumeWidget"));
  resize(282, 51);
  setMinimumSize(280, 48);
  MainLayout = new QHBoxLayout();
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  MainLayout->setContentsMargins(24, 0, 15, 0);
  StateLabel = new QLabel(this);
  StateLabel->setObjectName(QStringLiteral("StateLabel"));
  StateLabel->setFixedSize(8, 8);
  StateLabel->setScaledContents(true);
  DiskLabel = new QLabel(this);
  DiskLabel->setObjectName(QStringLiteral("DiskLabel"));
  DiskLabel->setFixedSize(28, 11);
  DiskLabel->setScaledContents(true);
  auto* middle = new QVBoxLayout();
  VolumeLabel = new QLabel(this);
  VolumeLabel->setObjectName(QStringLiteral("VolumeLabel"));
  // It takes the room the row leaves it; resizeEvent fits the name to that.
  VolumeLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* bottom = new QHBoxLayout();
  bottom->setObjectName(QStringLiteral("BottomLayout"));
  bottom->setSpacing(6);
  SizeLabel = new QLabel(this);
  SizeLabel->setObjectName(QStringLiteral("SizeLabel"));
  FSUnsupportedLabel = new QLabel(this);
  FSUnsupportedLabel->setObjectName(QStringLiteral("FSUnsupportedLabel"));
  RoleLabel = new QLabel(this);
  RoleLabel->setObjectName(QStringLiteral("RoleLabel"));
  ApfsStateLabel = new QLabel(this);
  ApfsStateLabel->setObjectName(QStringLiteral("ApfsStateLabel"));
  ApfsStateLabel->setFixedSize(12, 12);
  ApfsStateLabel->setScaledContents(true);
  bottom->addWidget(SizeLabel);
  bottom->addWidget(RoleLabel);
  bottom->addWidget(ApfsStateLabel);
  bottom->addWidget(FSUnsupportedLabel);
  // Keeps the size, role, icon and tag together at the left.
  bottom->addStretch();
  // The name and the line below it kept together in the row's middle.
  middle->setSpacing(2);
  middle->addStretch();
  middle->addWidget(VolumeLabel);
  middle->addLayout(bottom);
  middle->addStretch();
  MountButton = new QPushButton(this);
  MountButton->setObjectName(QStringLiteral("MountButton"));
  MountButton->setFlat(true);
  MountButton->setFixedSize(22, 22);
  MountButton->setIconSize(QSize(12, 12));
  MainLayout->addWidget(StateLabel);
  MainLayout->addWidget(DiskLabel);
  // The stretch of 1 gives this column all the spare width. The name label needs it, since its
  // Ignored policy asks for no width of its own.
  MainLayout->addLayout(middle, 1);
  MainLayout->addWidget(MountButton);

  float s = GetDpiScale();
  ScaleWidgetSize(this, s);
  ScaleWidgetSize(DiskLabel, s);
  ScaleWidgetSize(StateLabel, s);
  ScaleWidgetSize(ApfsStateLabel, s);
  ScaleWidgetSize(MountButton, s);
  // The icon size is not part of the button's size and is scaled separately: 12 becomes 15 at
  // scale 1.25.
  MountButton->setIconSize(MountButton->iconSize() * s);
  ScaleLayout(MainLayout, s);
  setLayout(MainLayout);
  // Has to come after the labels and the button are created, as it writes to them. It sets the
  // dark button icon, which together with the default disk picture makes a new row look
  // unselected.
  UpdateTexts();
  DiskLabel->setPixmap(m_defaultImage);
  connect(MountButton, &QPushButton::clicked, this, &CVolumeItemWidget::DoMountOperation);
}

// Writes or hides each part in both directions, so nothing from an earlier record state stays
// behind. It puts the full name in the label and the dark icon on the button: the name is
// shortened at the next resize, and a selected row needs SetSelectedLook afterwards.
void CVolumeItemWidget::UpdateTexts() {
  const DisksControlItemData& r = m_record;
  QString text = QString::fromStdU16String(r.name);
  if (r.isMounted) {
    m_stateImage = r.isWritableFs ? QStringLiteral(":/Resources/ico_dot_green@3x.png")
                                  : QStringLiteral(":/Resources/ico_dot_orange@3x.png");
    text += QStringLiteral(" (%1)").arg(QString::fromStdU16String(r.mountPoint));
    MountButton->setIcon(m_unmountDark);
  } else {
    // Red needs both state bits and a writable file system; any other unmounted volume is grey.
    m_stateImage = r.hasStateBits && r.isWritableFs ? QStringLiteral(":/Resources/ico_dot_red@3x.png")
                                                    : QStringLiteral(":/Resources/ico_dot_gray@3x.png");
    MountButton->setIcon(m_mountDark);
  }
  StateLabel->setPixmap(QPixmap(m_stateImage));
  VolumeLabel->setText(text);
  m_nameText = text;
  FSUnsupportedLabel->setStyleSheet(QStringLiteral(
      "margin: 3px; background-color: white; border-width: 1px; border-style: solid; border-radius: 4px; "
      "border-color: white;"));
  QString tip = QCoreApplication::translate("CVolumeItemWidget", "The file system fearures are not supported");
  // The order decides when both could apply: a file system that is not writable is tagged
  // read-only even if it has state bits, and the second tag is reached only for a writable one.
  if (!r.isWritableFs) {
    FSUnsupportedLabel->setText(QStringLiteral("<font color='#000000'>read-only</font>"));
    FSUnsupportedLabel->setToolTip(tip);
    FSUnsupportedLabel->show();
  } else if (r.hasStateBits) {
    FSUnsupportedLabel->setText(QStringLiteral("<font color='#000000'>unmountable</font>"));
    FSUnsupportedLabel->setToolTip(tip);
    FSUnsupportedLabel->show();
  } else {
    FSUnsupportedLabel->hide();
  }
  // MiB divided by 1024, so 1536 is shown as 1.50.
  SizeLabel->setText(QString::asprintf("<font color='#a1a8b0'>%.2f %s</font>", double(r.sizeMiB) / 1024.0, "GB"));

  const QString role = QString::fromStdU16String(ApfsRoleName(r.apfsRole));
  // The role goes into markup, so it is escaped to be shown as text whatever characters it holds.
  RoleLabel->setText(QStringLiteral("<font color='#a1a8b0'>%1</font>").arg(role.toHtmlEscaped()));
  RoleLabel->setVisible(!role.isEmpty());
  // The row's own tooltip shows wherever a part of it has none of its own.
  setToolTip(QString::fromStdU16String(ApfsRowTooltip(r)));
  const ApfsStateView state = ApfsVolumeState(r.apfsState);
  // The old picture and tooltip are removed as well as hidden, so the label holds nothing of a
  // former state.
  if (state.icon == ApfsStateIcon::None) {
    ApfsStateLabel->clear();
    ApfsStateLabel->setToolTip(QString());
    ApfsStateLabel->hide();
  } else {
    ApfsStateLabel->setPixmap(QPixmap(QLatin1String(ApfsStateIconResource(state.icon))));
    ApfsStateLabel->setToolTip(QString::fromStdU16String(state.tooltip));
    ApfsStateLabel->show();
  }
}

// Starts from the full name each time, so a row made wider shows more of it again. The layout is
// activated before measuring so that the label already has its new width.
void CVolumeItemWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A name longer than the row's room ends in an ellipsis instead of being
  // cut off mid-letter; the whole name is then in the name's tooltip.
  VolumeLabel->setText(m_nameText);
  if (layout()) layout()->activate();
  const QString shown = VolumeLabel->fontMetrics().elidedText(m_nameText, Qt::ElideRight, VolumeLabel->width());
  VolumeLabel->setText(shown);
  const QString rowTip = toolTip();
  // A tooltip on the name covers the row's own, so a shortened name carries both, one below the
  // other. When the name fits, its tooltip is empty and the row's shows through.
  VolumeLabel->setToolTip(shown == m_nameText ? QString()
                          : rowTip.isEmpty()  ? m_nameText
                                              : m_nameText + u'\n' + rowTip);
}

// Swaps the disk picture and the button icon together. The icon also depends on whether the volume
// is mounted, so both are read afresh at each call.
void CVolumeItemWidget::SetSelectedLook(bool selected) {
  DiskLabel->setPixmap(selected ? m_selectedImage : m_defaultImage);
  if (selected)
    MountButton->setIcon(m_record.isMounted ? m_unmountLight : m_mountLight);
  else
    MountButton->setIcon(m_record.isMounted ? m_unmountDark : m_mountDark);
}

// Sends the record the row holds, with its mounted state, so the receiver can tell a mount from an
// unmount. Nothing is blocked meanwhile: each click emits again.
void CVolumeItemWidget::DoMountOperation() { emit MountSignal(m_record); }
