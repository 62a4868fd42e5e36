/*
 * Shows one volume in the tray popup and carries out what its buttons and link ask for. The
 * constructor builds the form with design texts, scales it to the display, then fills it from
 * m_row, its own copy of the record. The slots read that same copy, so what a click does always
 * agrees with what the row shows. m_busy is shared by the slots: DoMountOperation sets it before
 * acting, and while it is set each slot returns at once. m_nameText holds the full name line, from
 * which resizeEvent works out what fits.
 */
#include "widgets/CVolumeItemTrayWidget.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cmath>

#include "ApfsVolumeRows.h"
#include "GuiHelpers.h"
#include "dialogs/CUnlockDialog.h"
#include "ServiceLayer.h"
#include "common/MounterError.h"
#include "widgets/CSizeBarViewWidget.h"

namespace {

// Makes a label whose colour is set through its palette and whose text is only a design sample,
// which the constructor or buildForm replaces or hides.
QLabel* label(QWidget* parent, const char* name, QColor text, int pointSize, const QString& design) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  QPalette palette = l->palette();
  // The Disabled group is left out, so a label that needs a certain grey when disabled has to set
  // it itself, as buildForm does for the name and the used size.
  for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::WindowText, text);
  l->setPalette(palette);
  QFont font = l->font();
  font.setPointSize(pointSize);
  l->setFont(font);
  l->setText(design);
  return l;
}

// Sizes here are for scale 1; the constructor scales the button and its icon afterwards, the icon
// size separately because it is not part of the widget's size.
QPushButton* iconButton(QWidget* parent, const char* name, const char* icon) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setMaximumSize(24, 24);
  b->setIcon(QIcon(QString::fromLatin1(icon)));
  b->setIconSize(QSize(16, 16));
  b->setFlat(true);
  return b;
}

// Scaled contents stretch the picture to the label, so the label's size alone decides how large a
// picture appears, and a label resized for the display needs no new picture.
void setPixmap(QLabel* l, const QString& name) {
  l->setPixmap(QPixmap(name));
  l->setScaledContents(true);
}

// Rounds to the nearest pixel instead of dropping the fraction: at scale 1.25 an offset of 14 is
// 17.5 and becomes 18, where a plain cast would give 17.
int rounded(float value) { return static_cast<int>(std::lround(value)); }

}  // namespace

// Creates each widget at scale 1 and arranges the layouts, but does not install the main layout on
// the row. The constructor does that once the sizes are scaled, so this has to run first and only
// once.
void CVolumeItemTrayWidget::buildForm() {
  // Comes before the first picture is loaded from the ":/Resources" paths below.
  EnsureGuiResources();
  setObjectName(QStringLiteral("TaskVolumeWidget"));
  resize(463, 195);
  setMinimumSize(380, 80);
  QFont font = this->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  setFont(font);

  ui.MainLayout = new QHBoxLayout();
  ui.MainLayout->setObjectName(QStringLiteral("MainLayout"));
  ui.MainLayout->setSpacing(4);
  ui.MainLayout->setContentsMargins(12, 2, 16, 2);

  ui.StateLabel = new QLabel(this);
  ui.StateLabel->setObjectName(QStringLiteral("StateLabel"));
  ui.StateLabel->setFixedSize(7, 7);
  setPixmap(ui.StateLabel, QStringLiteral(":/Resources/ico_dot_green@3x.png"));

  ui.FSIconWidget = new QWidget(this);
  ui.FSIconWidget->setObjectName(QStringLiteral("FSIconWidget"));
  ui.FSIconWidget->setFixedSize(64, 64);
  // The two pictures are placed by hand, without a layout, because they overlap: the disk covers y
  // 30 to 61 and the badge y 14 to 46. The badge is created second and so is drawn on top. Its x
  // of 16 centres it, as 16 + 32 + 16 = 64. With no layout to move them, the constructor has to
  // scale these positions too.
  ui.FSIconBackground = new QLabel(ui.FSIconWidget);
  ui.FSIconBackground->setObjectName(QStringLiteral("FSIconBackground"));
  ui.FSIconBackground->setGeometry(0, 30, 64, 31);
  ui.FSIconBackground->setFixedSize(64, 31);
  setPixmap(ui.FSIconBackground, QStringLiteral(":/Resources/ico_disk@3x.png"));
  ui.FSIcon = new QLabel(ui.FSIconWidget);
  ui.FSIcon->setObjectName(QStringLiteral("FSIcon"));
  ui.FSIcon->setGeometry(16, 14, 32, 32);
  ui.FSIcon->setFixedSize(32, 32);
  setPixmap(ui.FSIcon, QStringLiteral(":/Resources/ico_finder_logo@3x.png"));

  auto* volumeLayout = new QVBoxLayout();
  volumeLayout->setObjectName(QStringLiteral("VolumeLayout"));
  volumeLayout->setSpacing(0);
  volumeLayout->setContentsMargins(0, 0, 0, 0);

  auto* upper = new QHBoxLayout();
  upper->setObjectName(QStringLiteral("UpperLayout"));
  upper->setSpacing(4);
  // Only the bottom margin changes; the other three keep the values the layout already reports.
  upper->setContentsMargins(upper->contentsMargins().left(), upper->contentsMargins().top(),
                            upper->contentsMargins().right(), 4);
  auto* left = new QVBoxLayout();
  left->setObjectName(QStringLiteral("ULeftVLayout"));
  left->setSpacing(2);
  ui.VolumeLabel = label(this, "VolumeLabel", QColor(74, 74, 74), 9, QStringLiteral("MyVolume(D:)"));
  ui.SizeUsedLabel = label(this, "SizeUsedLabel", QColor(161, 168, 176), 8, QStringLiteral("100 Gb Used"));
  ui.ApfsStateLabel = new QLabel(this);
  ui.ApfsStateLabel->setObjectName(QStringLiteral("ApfsStateLabel"));
  ui.ApfsStateLabel->setFixedSize(12, 12);
  ui.ApfsStateLabel->setScaledContents(true);
  // Stays hidden, taking no room beside the name, unless the constructor finds a state icon for
  // the volume.
  ui.ApfsStateLabel->hide();
  auto* nameLine = new QHBoxLayout();
  nameLine->setObjectName(QStringLiteral("NameLayout"));
  nameLine->setSpacing(4);
  nameLine->addWidget(ui.VolumeLabel);
  nameLine->addWidget(ui.ApfsStateLabel);
  // The stretch takes the spare width, so the state icon stays right after the name.
  nameLine->addStretch();
  for (QLabel* l : {ui.VolumeLabel, ui.SizeUsedLabel}) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    l->setPalette(palette);
  }
  left->addLayout(nameLine);
  left->addWidget(ui.SizeUsedLabel);
  auto* right = new QVBoxLayout();
  right->setObjectName(QStringLiteral("URightVLayout"));
  right->setSpacing(2);
  right->setContentsMargins(0, 0, 0, 0);
  ui.SizeTotalLabel = label(this, "SizeTotalLabel", QColor(128, 128, 128), 9, QStringLiteral("500 Gb Total"));
  ui.SizeFreeLabel = label(this, "SizeFreeLabel", QColor(128, 128, 128), 8, QStringLiteral("400 Gb Free"));
  for (QLabel* l : {ui.SizeTotalLabel, ui.SizeFreeLabel}) {
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addWidget(l);
  }
  auto* upperButtons = new QHBoxLayout();
  upperButtons->setObjectName(QStringLiteral("UpperButtonLayout"));
  upperButtons->setSpacing(0);
  upperButtons->setContentsMargins(12, 0, 0, 0);
  ui.MountButton = iconButton(this, "MountButton", ":/Resources/ico_tray_unmount_default@3x.png");
  upperButtons->addWidget(ui.MountButton);
  upper->addLayout(left);
  // The expanding spacer pushes the totals and the mount button to the right edge.
  upper->addItem(new QSpacerItem(0, 8, QSizePolicy::Expanding, QSizePolicy::Minimum));
  upper->addLayout(right);
  upper->addLayout(upperButtons);

  ui.SizeWidget = new QWidget(this);
  ui.SizeWidget->setObjectName(QStringLiteral("SizeWidget"));
  ui.SizeWidget->setMinimumSize(0, 6);
  // Minimum and maximum height are both 6, which fixes the bar's height while its width follows
  // the row.
  ui.SizeWidget->setMaximumSize(16777215, 6);
  QPalette bar = ui.SizeWidget->palette();
  for (auto role : {QPalette::Base, QPalette::Window}) bar.setColor(role, QColor(211, 214, 214));
  ui.SizeWidget->setPalette(bar);
  // A plain child widget does not paint its palette's background by itself; without this the grey
  // track behind the bar would not show.
  ui.SizeWidget->setAutoFillBackground(true);
  ui.SizeBarLayout = new QHBoxLayout();
  ui.SizeBarLayout->setObjectName(QStringLiteral("SizeBarLayout"));
  ui.SizeBarLayout->setSpacing(0);
  ui.SizeBarLayout->setContentsMargins(0, 0, 0, 0);

  auto* bottom = new QHBoxLayout();
  bottom->setObjectName(QStringLiteral("BottomLayout"));
  bottom->setSpacing(4);
  ui.VerifiedLabel = label(this, "VerifiedLabel", QColor(74, 74, 74), 8, QStringLiteral("Verified"));
  // VerifiedText returns markup with an image and a font tag, so the label is told to read it as
  // rich text.
  ui.VerifiedLabel->setTextFormat(Qt::RichText);
  ui.FSTypeLabel = label(this, "FSTypeLabel", QColor(74, 74, 74), font.pointSize(), QStringLiteral("File system: ext3"));
  ui.FSTypeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ui.SnapshotsLabel = label(this, "SnapshotsLabel", QColor(74, 74, 74), 8, QString());
  ui.SnapshotsLabel->setTextFormat(Qt::RichText);
  ui.SnapshotsLabel->hide();
  auto* bottomButtons = new QHBoxLayout();
  bottomButtons->setObjectName(QStringLiteral("BottomButtonLayout"));
  bottomButtons->setSpacing(0);
  bottomButtons->setContentsMargins(12, 0, 0, 0);
  ui.OpenButton = iconButton(this, "OpenButton", ":/Resources/ico_tray_open-in-explorer_default@3x.png");
  bottomButtons->addWidget(ui.OpenButton);
  bottom->addWidget(ui.VerifiedLabel);
  bottom->addItem(new QSpacerItem(0, 8, QSizePolicy::Expanding, QSizePolicy::Minimum));
  bottom->addWidget(ui.FSTypeLabel);
  bottom->addLayout(bottomButtons);

  volumeLayout->addLayout(upper);
  volumeLayout->addWidget(ui.SizeWidget);
  volumeLayout->addLayout(bottom);
  // A line of its own: the line above has no room left in the popup's width.
  auto* snapshots = new QHBoxLayout();
  snapshots->setObjectName(QStringLiteral("SnapshotsLayout"));
  snapshots->addWidget(ui.SnapshotsLabel);
  snapshots->addStretch();
  volumeLayout->addLayout(snapshots);

  ui.MainLayout->addWidget(ui.StateLabel);
  ui.MainLayout->addWidget(ui.FSIconWidget);
  ui.MainLayout->addLayout(volumeLayout);
  // Index 2 is the volume's column, after the dot and the badge; it alone takes the extra width.
  ui.MainLayout->setStretch(2, 1);
}

// The order of steps matters: the form must exist before it is scaled, the scaled layout is then
// installed, and only after that are the texts and pictures set from the record. The two callbacks
// start with the real actions and can be replaced once the row is built.
CVolumeItemTrayWidget::CVolumeItemTrayWidget(QWidget* parent, const DisksControlItemData& row)
    : QWidget(parent),
      openWithDesktop(&DesktopOpen),
      unlockVolume([](QWidget* owner, const DisksControlItemData& volume) { return UnlockAndMount(owner, volume); }),
      m_row(row) {
  buildForm();

  const float f = GetDpiScale();
  // The casts give the braced list a single element type, QWidget*, without which the loop would
  // not compile.
  for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(ui.StateLabel), ui.FSIconWidget,
                     static_cast<QWidget*>(ui.ApfsStateLabel),
                     static_cast<QWidget*>(ui.FSIcon), static_cast<QWidget*>(ui.FSIconBackground)})
    ScaleWidgetSize(w, f);
  // Repeats the form's hand-set positions at the display's scale: at 1.5 the badge goes to (24,
  // 21) and the disk to y 45.
  ui.FSIcon->move(rounded(16 * f), rounded(14 * f));
  ui.FSIconBackground->move(0, rounded(30 * f));
  for (QPushButton* b : {ui.MountButton, ui.OpenButton}) {
    ScaleWidgetSize(b, f);
    b->setIconSize(QSize(rounded(16 * f), rounded(16 * f)));
  }
  ScaleLayout(ui.MainLayout, f);

  setLayout(ui.MainLayout);
  ui.SizeWidget->setLayout(ui.SizeBarLayout);
  m_sizeBar = new CSizeBarViewWidget(ui.SizeWidget);
  ui.SizeBarLayout->addWidget(m_sizeBar);

  // There is no folder to open until the volume is mounted. Disabling the badge's container also
  // disables the two pictures in it, which greys them; the mount button stays enabled, since it
  // works in both states.
  ui.OpenButton->setEnabled(m_row.isMounted);
  ui.FSIconWidget->setEnabled(m_row.isMounted);

  switch (m_row.fsCode) {
    case GUI_FS_HFS:
      setPixmap(ui.FSIcon, QStringLiteral(":/Resources/ico_finder_logo@3x.png"));
      break;
    case GUI_FS_XFS:
    case GUI_FS_BTRFS:
    case GUI_FS_EXT2:
    case GUI_FS_EXT3:
    case GUI_FS_EXT4:
      setPixmap(ui.FSIcon, QStringLiteral(":/Resources/ico_tux_default@3x.png"));
      break;
    // Other file systems have no badge, and only the disk picture remains.
    default:
      ui.FSIcon->hide();
  }

  const QString name = QString::fromStdU16String(m_row.name);
  // A mounted volume gets a green dot when its file system is writable and an orange one when it
  // is not. Unmounted, it is red only if it has state bits and a writable file system, and grey
  // otherwise. The form starts with the unmount icon, so only the unmounted branch changes the
  // button.
  if (m_row.isMounted) {
    m_statePixmap = m_row.isWritableFs ? QStringLiteral(":/Resources/ico_dot_green@3x.png")
                                       : QStringLiteral(":/Resources/ico_dot_orange@3x.png");
    ui.VolumeLabel->setText(name + QStringLiteral(" (%1)").arg(QString::fromStdU16String(m_row.mountPoint)));
  } else {
    m_statePixmap = m_row.hasStateBits && m_row.isWritableFs ? QStringLiteral(":/Resources/ico_dot_red@3x.png")
                                                             : QStringLiteral(":/Resources/ico_dot_gray@3x.png");
    ui.MountButton->setIcon(QIcon(QStringLiteral(":/Resources/ico_tray_mount_default@3x.png")));
    ui.VolumeLabel->setText(name);
  }
  setPixmap(ui.StateLabel, m_statePixmap);
  // Kept in full because resizeEvent overwrites the label with a shortened text and needs the
  // original to start from again.
  m_nameText = ui.VolumeLabel->text();

  const QString fsName = QString::fromStdU16String(m_row.fsName);
  const QString role = QString::fromStdU16String(ApfsRoleName(m_row.apfsRole));
  // The role takes the room of the words before the file system's name.
  if (role.isEmpty()) {
    ui.FSTypeLabel->setText(tr("File system: ") + fsName);
  } else {
    ui.FSTypeLabel->setText(fsName + QStringLiteral(", ") + role);
    ui.FSTypeLabel->setToolTip(tr("File system: %1; role: %2").arg(fsName, role));
  }
  const QString rowTip = QString::fromStdU16String(ApfsRowTooltip(m_row));
  setToolTip(rowTip);
  if (!rowTip.isEmpty()) ui.FSTypeLabel->setToolTip(ui.FSTypeLabel->toolTip() + u'\n' + rowTip);
  // Of the outcomes, NotOffered leaves the label hidden, Offered makes it a link, and anything
  // else shows it greyed out with the reason as its tooltip. The link's target is never read; it
  // only makes the label send linkActivated.
  const SnapshotBrowsing browsing = SnapshotBrowsingOf(m_row);
  if (browsing != SnapshotBrowsing::NotOffered) {
    // Unmounted it waits, as the open button beside it does, and says why.
    const QString browse = QString::fromStdU16String(kBrowseSnapshotsText);
    const bool offered = browsing == SnapshotBrowsing::Offered;
    ui.SnapshotsLabel->setText(offered ? QStringLiteral("<a href='snapshots'>%1</a>").arg(browse)
                                       : QStringLiteral("<font color='#a1a8b0'>%1</font>").arg(browse));
    ui.SnapshotsLabel->setToolTip(QString::fromStdU16String(SnapshotBrowsingHint(browsing)));
    ui.SnapshotsLabel->setEnabled(offered);
    ui.SnapshotsLabel->show();
    // The extra line needs height of its own. It is added after the scaling, as the label's hint
    // is measured from the actual font.
    setMinimumHeight(minimumHeight() + ui.SnapshotsLabel->sizeHint().height());
  }
  const ApfsStateView state = ApfsVolumeState(m_row.apfsState);
  if (state.icon != ApfsStateIcon::None) {
    setPixmap(ui.ApfsStateLabel, QLatin1String(ApfsStateIconResource(state.icon)));
    ui.ApfsStateLabel->setToolTip(QString::fromStdU16String(state.tooltip));
    ui.ApfsStateLabel->show();
  }

  // Sizes come in MiB and are shown in units of 1024 MiB; the used size is derived, not stored.
  // With sizeMiB 512000 and freeMiB 128000 the row shows 500.00 total, 125.00 free and 375.00
  // used.
  const float total = static_cast<float>(m_row.sizeMiB) / 1024.0f;
  const float free = static_cast<float>(m_row.freeMiB) / 1024.0f;
  const float used = total - free;
  m_sizeBar->SetSizes(total, used);
  ui.SizeTotalLabel->setText(QString::asprintf("%.2f ", static_cast<double>(total)) + tr("GB Total"));
  ui.SizeFreeLabel->setText(QString::asprintf("%.2f ", static_cast<double>(free)) + tr("GB Free"));
  ui.SizeUsedLabel->setText(QString::asprintf("%.2f ", static_cast<double>(used)) + tr("GB Used"));

  const QString lastCheck = QString::fromStdU16String(ServiceLayer::GetVolumeValue(m_row, u"LastCheck"));
  // The inline dot matches the state dot's design width of 7, with the fraction dropped: at scale
  // 1.5 it is 10 pixels.
  ui.VerifiedLabel->setText(VerifiedText(lastCheck, static_cast<int>(f * 7)));

  // Queued, so the service call or the unlock dialog runs from the event loop after the button has
  // finished handling its click. Two quick clicks may both be queued; m_busy makes the second do
  // nothing.
  connect(ui.MountButton, &QPushButton::clicked, this, &CVolumeItemTrayWidget::DoMountOperation,
          Qt::QueuedConnection);
  connect(ui.OpenButton, &QPushButton::clicked, this, &CVolumeItemTrayWidget::DoOpenInExplorer);
  connect(ui.SnapshotsLabel, &QLabel::linkActivated, this, &CVolumeItemTrayWidget::DoBrowseSnapshots);
}

CVolumeItemTrayWidget::~CVolumeItemTrayWidget() = default;

// Restores the full name, lets the layout settle, then shortens the name to the width the label
// was given. Measuring without restoring it first would use the width of the earlier shortened
// text, and a row made wider would not get its name back.
void CVolumeItemTrayWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A name longer than the room the row leaves it ends in an ellipsis rather
  // than being cut off; the whole name is then its tooltip.
  ui.VolumeLabel->setText(m_nameText);
  if (layout()) layout()->activate();
  const QString shown = ui.VolumeLabel->fontMetrics().elidedText(m_nameText, Qt::ElideRight, ui.VolumeLabel->width());
  ui.VolumeLabel->setText(shown);
  ui.VolumeLabel->setToolTip(shown == m_nameText ? QString() : m_nameText);
}

// Chooses the dot and the word from the stored value: empty or "NA" gives grey, a value that
// begins with "fail" gives red, and every other value gives green. The prefix test is
// case-sensitive, and whatever follows "fail" is ignored.
QString CVolumeItemTrayWidget::VerifiedText(const QString& v, int dotWidth) {
  const QString font = QStringLiteral("<font color = '#444444' style=\"font-weight: normal\">");
  auto dot = [&](const char* colour) {
    return QStringLiteral("<img src=\":/Resources/ico_dot_%1@3x.png\" width=\"%2\">")
        .arg(QLatin1String(colour))
        .arg(dotWidth);
  };
  QString text = tr("Verified: ");
  if (v.isEmpty() || v == QLatin1String("NA"))
    text += dot("gray") + font + " " + tr("N/A") + "</font>";
  else if (v.startsWith(QLatin1String("fail")))
    text += dot("red") + font + " " + tr("Corrupted") + "</font>";
  else
    text += dot("green") + font + tr("Clean") + "</font>";
  return text;
}

// Mounts or unmounts according to the record's state. m_busy is set before any call, so an action
// that runs its own event loop cannot be entered twice. The unlock path clears it again; the
// direct service call leaves it set, and the row then takes no further action.
void CVolumeItemTrayWidget::DoMountOperation() {
  if (m_busy) return;
  m_busy = true;
  const bool unmount = m_row.isMounted;
  // Only mounting can need an unlock; a mounted volume goes straight to the unmount request.
  if (!unmount && IsLockedApfsRow(m_row)) {
    // The popup hides when the dialog takes the focus: the dialog has no parent.
    unlockVolume(nullptr, m_row);
    // Cancelled or refused, the row may be asked again; once mounted it is replaced.
    m_busy = false;
    return;
  }
  const uint32_t status = unmount ? ServiceLayer::UnmountVolume(m_row) : ServiceLayer::MountVolume(m_row, u"", false);
  // A mount that fails otherwise shows in the list, as before.
  const QString text = ServiceStatusText(status);
  // An empty text means there is nothing to tell the user. A busy volume is reported when
  // unmounting but passed over in silence when mounting.
  if (!text.isEmpty() && (unmount || status != MOUNTER_VOLUME_BUSY))
    ShowMessageBox(window(), unmount ? tr("Unmounting") : tr("Mounting"), text);
}

void CVolumeItemTrayWidget::DoOpenInExplorer() {
  // The button is disabled while unmounted, but the slot is public and can be called without it,
  // so the state is tested here too.
  if (m_busy || !m_row.isMounted) return;
  const QString folder = MountPointFolder(QString::fromStdU16String(m_row.mountPoint));
  // Without a folder for the mount point the click ends here, with no message.
  if (folder.isEmpty()) return;
  OpenWithDesktop(window(), folder, openWithDesktop);
}

void CVolumeItemTrayWidget::DoBrowseSnapshots() {
  // Asks the same question of the same record as the constructor did, so a direct call cannot open
  // snapshots that the row does not offer.
  if (m_busy || SnapshotBrowsingOf(m_row) != SnapshotBrowsing::Offered) return;
  OpenSnapshotsFolder(window(), QString::fromStdU16String(m_row.mountPoint), openWithDesktop);
}
