/*
 * Drives the main window: builds the form, fills the volume list, shows the chosen volume's
 * details and passes mount and unmount requests to CPipeTasks. Changes arrive as a flag, set by
 * disk events or a service restart among others, which a timer turns into a list request once no
 * task runs. The finished list replaces m_rows, refills the list widget and picks the former
 * volume again, and that selection repaints the rows and the details. m_selectedRow is the
 * window's own note of the chosen row and must be reset whenever the list widget is cleared.
 */
#include "DravikQtGuiClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QRadioButton>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstring>

#include "backoffice/src/BackOfficeManager.h"
#include "report/CSendReportDialog.h"
#include "CAnalyticsSender.h"
#include "CPipeTasks.h"
#include "widgets/CSizeViewWidget.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "common/MounterError.h"
#include "QBorderlessDialog.h"
#include "ServiceLayer.h"
#include "common/Configuration.h"
#include "dialogs/CAboutDialog.h"
#include "dialogs/CRestartServiceDialog.h"
#include "dialogs/CSettingsDialog.h"
#include "dialogs/CMountDialog.h"
#include "dialogs/CUnlockDialog.h"
#include "ApfsVolumeRows.h"
#include "common/PipeReplies.h"
#include "widgets/CSysTrayWindow.h"
#include "forms/DialogForm.h"
#include "platform/DeviceEvents.h"
#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/User.h"
#include "platform/UserRuntime.h"

namespace {

// Disk headers, switch lines and the notice for an empty list do not set it, so it reads as false
// there. Test it before treating an item's widget as a CVolumeItemWidget.
constexpr int kVolumeRole = Qt::UserRole + 1;  // true on volume rows

// For the free functions, which have no QObject::tr of their own. The class name is the
// translation context, so their texts are looked up together with the window's.
QString tr(const char* text) { return QCoreApplication::translate("DravikQtGuiClient", text); }

// A null image leaves the button without an icon, as for MountButton, whose icon follows the
// chosen row. The icon size is the unscaled one; the constructor multiplies it by the display
// factor.
QPushButton* toolButton(QWidget* parent, const char* name, const QString& text, const char* image) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFlat(true);
  b->setIconSize(QSize(18, 18));
  if (image) b->setIcon(MakeIconWithDisabledState(QPixmap(QString::fromLatin1(image))));
  return b;
}

// Setting a colour for All writes it to the disabled group too, so the two Disabled colours have
// to come last or they would be overwritten.
QPalette bandPalette() {
  QPalette p;
  for (auto role : {QPalette::Window, QPalette::Base}) p.setColor(QPalette::All, role, AccentColor());
  p.setColor(QPalette::All, QPalette::WindowText, Qt::white);
  p.setColor(QPalette::All, QPalette::Text, Qt::white);
  p.setColor(QPalette::All, QPalette::ButtonText, QColor(220, 220, 220));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(155, 155, 155));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  return p;
}

// The blue list's own text colour is meant for its secondary lines (sizes,
// headers); a row's name needs more contrast against the blue.
QPalette unselectedRowPalette() {
  QPalette p = MakeBluePalette();
  p.setColor(QPalette::All, QPalette::Text, QColor(236, 240, 244));
  return p;
}

QPalette selectedPalette() {
  QPalette p;
  p.setColor(QPalette::All, QPalette::Window, QColor(240, 240, 240));
  p.setColor(QPalette::All, QPalette::Base, QColor(240, 240, 240));
  p.setColor(QPalette::All, QPalette::Text, QColor(75, 90, 104));
  p.setColor(QPalette::All, QPalette::WindowText, QColor(75, 90, 104));
  return p;
}

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both widths are scaled and truncated: at a factor of 1.5 the cell is 48 wide and the picture 10.
QString dotCell(const QString& image, float s) {
  return QStringLiteral("<td width=%1 align='right' valign='middle'><img src='%2' width=%3></td>")
      .arg(static_cast<int>(32 * s))
      .arg(image)
      .arg(static_cast<int>(7 * s));
}

// `html` is put in as it is: escape what came from elsewhere.
QString detailsHtmlRow(const QString& label, const QString& state, const QString& html,
                       const char* labelColor = "#000000") {
  // The state goes in raw as well and must be a whole td cell, if need be an empty one, or the
  // value slips into the wrong column. The four strings are filled in by one arg call, so a "%1"
  // inside a volume's text is not taken for a placeholder.
  return QStringLiteral("<tr><td><font color='%1' size=4>%2</font></td>%3<td><font color='#444444' size=4>%4</font></td></tr>")
      .arg(QString::fromLatin1(labelColor), label.toHtmlEscaped(), state, html);
}

QString detailsRow(const QString& label, const QString& state, const QString& value, const char* labelColor = "#000000") {
  return detailsHtmlRow(label, state, value.toHtmlEscaped(), labelColor);
}

// An empty value would leave its row looking unfinished.
QString orDash(const std::u16string& value) {
  return value.empty() ? QStringLiteral("-") : QString::fromStdU16String(value);
}

}  // namespace

// Falls back to the text as given when MountPointFolder finds no folder for it, so the caller has
// something to open either way.
QString MountPointPath(const QString& mountPoint) {
  const QString folder = MountPointFolder(mountPoint);
  return folder.isEmpty() ? mountPoint : folder;
}

// Returns the picture and the text for a stored check result. The value is either empty or "NA", a
// stamp, or "fail" with the stamp right behind it: "failX" gives the red dot and "last verified
// X", since mid(4) cuts off the four letters, while plain "X" gives the green dot.
std::pair<QString, QString> LastCheckState(const QString& v) {
  if (v.isEmpty() || v == QLatin1String("NA"))
    return {QStringLiteral(":/Resources/ico_dot_gray@3x.png"), tr("N/A")};
  if (v.startsWith(QLatin1String("fail")))
    return {QStringLiteral(":/Resources/ico_dot_red@3x.png"), tr("Corrupted (last verified %1)").arg(v.mid(4))};
  return {QStringLiteral(":/Resources/ico_dot_green@3x.png"), tr("Clean (last verified %1)").arg(v)};
}

// Creates the widgets in unscaled design pixels and lays them out. It sets no scaling, no signals
// and no band colours: the constructor does that afterwards and relies on the pointers being set
// here.
void DravikQtGuiClient::buildForm() {
  setObjectName(QStringLiteral("DRAVIKQtGuiClientClass"));
  resize(915, 548);
  setMinimumSize(800, 480);
  QFont font = this->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  font.setWeight(QFont::Normal);
  setFont(font);

  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("centralWidget"));
  m_shadowLayout = new QHBoxLayout(central);
  m_shadowLayout->setObjectName(QStringLiteral("ShadowLayout"));
  ClientArea = new QWidget(central);
  ClientArea->setObjectName(QStringLiteral("ClientArea"));
  m_shadowLayout->addWidget(ClientArea);
  m_mainLayout = new QVBoxLayout(ClientArea);
  m_mainLayout->setObjectName(QStringLiteral("MainLayout"));
  m_mainLayout->setSpacing(0);
  m_mainLayout->setContentsMargins(0, 0, 0, 0);

  WindowTitleWidget = new QWidget(ClientArea);
  WindowTitleWidget->setObjectName(QStringLiteral("WindowTitleWidget"));
  WindowTitleWidget->setFixedHeight(32);
  auto* titleLayout = new QHBoxLayout(WindowTitleWidget);
  titleLayout->setObjectName(QStringLiteral("WindowTitleLayout"));
  titleLayout->setContentsMargins(12, 0, 8, 0);
  WindowTitle = new QLabel(WindowTitleWidget);
  WindowTitle->setObjectName(QStringLiteral("WindowTitle"));
  WindowTitle->setFont(FontOfSize(WindowTitle, 10));
  WindowMinimizeButton = toolButton(WindowTitleWidget, "WindowMinimizeButton", QString(), ":/Resources/ico_hide@3x.png");
  WindowCloseButton = toolButton(WindowTitleWidget, "WindowCloseButton", QString(), ":/Resources/ico_close@3x.png");
  for (QPushButton* b : {WindowMinimizeButton, WindowCloseButton}) b->setIconSize(QSize(16, 16));
  // A caption button without its picture still shows what it does.
  if (WindowMinimizeButton->icon().isNull()) WindowMinimizeButton->setText(QStringLiteral("\u2013"));
  if (WindowCloseButton->icon().isNull()) WindowCloseButton->setText(QStringLiteral("\u00d7"));
  titleLayout->addWidget(WindowTitle);
  titleLayout->addStretch();
  titleLayout->addWidget(WindowMinimizeButton);
  titleLayout->addWidget(WindowCloseButton);
  m_mainLayout->addWidget(WindowTitleWidget);

  UpperWidget = new QWidget(ClientArea);
  UpperWidget->setObjectName(QStringLiteral("UpperWidget"));
  auto* upper = new QHBoxLayout(UpperWidget);
  upper->setObjectName(QStringLiteral("UpperPanelLayout"));
  SendReportButton = toolButton(UpperWidget, "SendReportButton", QString(), ":/Resources/ico_support@3x.png");
  SendReportButton->setToolTip(tr("Send bug report"));
  MainOptions = toolButton(UpperWidget, "MainOptions", QString(), ":/Resources/ico_top_more@3x.png");
  MountButton = toolButton(UpperWidget, "MountButton", tr("Mount"), nullptr);
  VerifyButton = toolButton(UpperWidget, "VerifyButton", tr("Verify"), ":/Resources/ico_tray_button_verify@3x.png");
  FormatButton = toolButton(UpperWidget, "FormatButton", tr("Format"), ":/Resources/ico_tray_button_format@3x.png");
  VolumeSetupButton = toolButton(UpperWidget, "VolumeSetupButton", tr("Open"),
                                 ":/Resources/ico_volume_menu_open-in-finder@3x.png");
  upper->addWidget(MainOptions);
  upper->addWidget(SendReportButton);
  upper->addStretch();
  for (QPushButton* b : {MountButton, VerifyButton, FormatButton, VolumeSetupButton}) upper->addWidget(b);
  m_mainLayout->addWidget(UpperWidget);

  auto* body = new QHBoxLayout();
  body->setSpacing(0);
  disksListWidget = new QListWidget(ClientArea);
  disksListWidget->setObjectName(QStringLiteral("disksListWidget"));
  disksListWidget->setFrameShape(QFrame::NoFrame);
  disksListWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  disksListWidget->setMinimumWidth(280);
  disksListWidget->setAutoFillBackground(true);
  body->addWidget(disksListWidget, 1);

  VolumeInfoWidget = new QWidget(ClientArea);
  VolumeInfoWidget->setObjectName(QStringLiteral("VolumeInfoWidget"));
  VolumeInfoWidget->setAutoFillBackground(true);
  m_volumeInfoLayout = new QVBoxLayout(VolumeInfoWidget);
  m_volumeInfoLayout->setObjectName(QStringLiteral("VolumeInfoLayout"));
  m_volumeInfoLayout->setContentsMargins(24, 24, 24, 24);
  FSIconWidget = new QWidget(VolumeInfoWidget);
  FSIconWidget->setObjectName(QStringLiteral("FSIconWidget"));
  FSIconWidget->setFixedSize(64, 64);
  auto* background = new QLabel(FSIconWidget);
  background->setObjectName(QStringLiteral("FSIconBackground"));
  background->setGeometry(0, 0, 64, 64);
  FSIcon = new QLabel(FSIconWidget);
  FSIcon->setObjectName(QStringLiteral("FSIcon"));
  FSIcon->setGeometry(8, 8, 48, 48);
  FSIcon->setScaledContents(true);
  m_volumeInfoLayout->addWidget(FSIconWidget);
  VolumeInfoLabel = new QLabel(VolumeInfoWidget);
  VolumeInfoLabel->setObjectName(QStringLiteral("VolumeInfoLabel"));
  VolumeInfoLabel->setWordWrap(true);
  m_volumeInfoLayout->addWidget(VolumeInfoLabel);
  // The gap between the heading block and the size bar. It starts at height 0; ShowVolumeDetails
  // opens it to 44 and showEmptyPage closes it again.
  m_detailsSpacer = new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  m_volumeInfoLayout->addItem(m_detailsSpacer);
  FreeSpaceWidget = new QWidget(VolumeInfoWidget);
  FreeSpaceWidget->setObjectName(QStringLiteral("FreeSpaceWidget"));
  auto* freeLayout = new QHBoxLayout(FreeSpaceWidget);
  freeLayout->setObjectName(QStringLiteral("FreeSpaceWidgetLayout"));
  freeLayout->setContentsMargins(0, 0, 0, 0);
  SizeView = new CSizeViewWidget(FreeSpaceWidget);
  freeLayout->addWidget(SizeView);
  m_volumeInfoLayout->addWidget(FreeSpaceWidget);
  VolumeROCheckBox = new QCheckBox(tr("Mount in Read-only mode"), VolumeInfoWidget);
  VolumeROCheckBox->setObjectName(QStringLiteral("VolumeROCheckBox"));
  VolumeAutoMountCheckBox = new QCheckBox(tr("Do not mount automatically"), VolumeInfoWidget);
  VolumeAutoMountCheckBox->setObjectName(QStringLiteral("VolumeAutoMountCheckBox"));
  const QString checkSheet =
      MakeIndicatorStyleSheet("QCheckBox", 16, 16, ":/Resources/ico_checkbox_unselected@3x.png",
                              ":/Resources/ico_checkbox_selected@3x.png", true, true);
  for (QCheckBox* box : {VolumeROCheckBox, VolumeAutoMountCheckBox}) {
    box->setStyleSheet(checkSheet);
    m_volumeInfoLayout->addWidget(box);
  }
  m_volumeInfoLayout->addStretch();
  body->addWidget(VolumeInfoWidget, 2);
  m_mainLayout->addLayout(body, 1);

  VolumeStatusWidget = new QWidget(ClientArea);
  VolumeStatusWidget->setObjectName(QStringLiteral("VolumeStatusWidget"));
  auto* status = new QHBoxLayout(VolumeStatusWidget);
  status->setObjectName(QStringLiteral("VolumeStatusLayout"));
  VolumeStatusLabel = new QLabel(VolumeStatusWidget);
  VolumeStatusLabel->setObjectName(QStringLiteral("VolumeStatusLabel"));
  ShareButton = new QPushButton(tr("Share your results"), VolumeStatusWidget);
  ShareButton->setObjectName(QStringLiteral("ShareButton"));
  status->addWidget(VolumeStatusLabel, 1);
  status->addWidget(ShareButton);
  m_mainLayout->addWidget(VolumeStatusWidget);
  setCentralWidget(central);
}

// The order of the steps counts. The form must exist before it is scaled, and it is scaled once,
// before EnsureMinimumSize reads the size hint. The tray window and the task object are made
// before the timer and the disk events start, because the handlers of those use them. The disk
// monitor comes near the end for the same reason: its events lead to a list request and so to a
// refill of finished widgets.
DravikQtGuiClient::DravikQtGuiClient(std::shared_ptr<backoffice::BackOfficeManager> backOffice,
                                     std::shared_ptr<CAnalyticsSender> sender, QWidget* parent)
    : QMainWindow(parent), m_backOffice(std::move(backOffice)), m_sender(std::move(sender)) {
  EnsureGuiResources();
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
  buildForm();
  // This step and the two below are kept as callables, and the slots go through them instead of
  // calling the functions directly. Assigning another callable after construction replaces the
  // step without touching the slots.
  startDetached = [](const QString& program, const QStringList& arguments) {
    return StartDetached(program, arguments);
  };
  m_unlockVolume = [](QWidget* owner, const DisksControlItemData& volume) { return UnlockAndMount(owner, volume); };
  m_chooseMountOptions = [](QWidget* owner, const DisksControlItemData& volume, bool readOnlyPreset, bool& readOnly,
                            std::u16string& mountPoint) {
    CMountDialog dialog(owner, readOnlyPreset, volume.isWritableFs, volume.mountPoint);
    // A result other than 1 counts as a cancel. The two outputs are then left untouched, and
    // DoMountOperation stops before it disables the list or starts a task.
    if (dialog.exec() != 1) return false;
    readOnly = dialog.ui.ReadOnlyButton->isChecked();
    mountPoint = dialog.ui.DriveLetterBox->currentText().toStdU16String();
    return true;
  };

  float s = GetDpiScale();
  // The form's minimum of 800 by 480 becomes 1200 by 720 at a factor of 1.5. EnsureMinimumSize may
  // raise it further below, once the scaled contents are known.
  setMinimumSize(static_cast<int>(minimumWidth() * s), static_cast<int>(minimumHeight() * s));
  for (QWidget* w : {VolumeStatusWidget, static_cast<QWidget*>(disksListWidget), UpperWidget, WindowTitleWidget,
                     FSIconWidget})
    ScaleWidgetSize(w, s);
  for (QPushButton* b : {SendReportButton, MainOptions, MountButton, VerifyButton, FormatButton, VolumeSetupButton,
                         WindowMinimizeButton, WindowCloseButton})
    b->setIconSize(b->iconSize() * s);
  for (QLayout* l : {static_cast<QLayout*>(m_mainLayout), WindowTitleWidget->layout(), UpperWidget->layout(),
                     static_cast<QLayout*>(m_volumeInfoLayout), VolumeStatusWidget->layout()})
    ScaleLayout(l, s);

  m_mountIcon = MakeIconWithDisabledState(QPixmap(QStringLiteral(":/Resources/ico_mount_inverted@3x.png")));
  m_unmountIcon = MakeIconWithDisabledState(QPixmap(QStringLiteral(":/Resources/ico_unmount_inverted@3x.png")));
  MountButton->setIcon(m_mountIcon);

  QString title = QString::fromStdString(GetProductDisplayName());
  WindowTitle->setText(title);
  setWindowTitle(title);

  ClientArea->setPalette(MakeAccentPalette());
  ClientArea->setAutoFillBackground(true);
  for (QWidget* w : {WindowTitleWidget, UpperWidget}) {
    w->setPalette(bandPalette());
    w->setAutoFillBackground(true);
  }
  QPalette white;
  white.setColor(QPalette::All, QPalette::Window, Qt::white);
  white.setColor(QPalette::All, QPalette::Base, Qt::white);
  white.setColor(QPalette::All, QPalette::Text, Qt::black);
  VolumeStatusWidget->setPalette(white);
  VolumeStatusWidget->setAutoFillBackground(true);
  VolumeInfoWidget->setPalette(white);
  disksListWidget->setPalette(MakeBluePalette());

  QColor a = AccentColor();
  auto rgb = [](QColor c, int add) {
    return QStringLiteral("rgb(%1, %2, %3)").arg(c.red() + add).arg(c.green() + add).arg(c.blue() + add);
  };
  m_menuStyle = QStringLiteral(
                    "border-style: solid; border-color: #b6c5c3; border-width: 1px; background-color: %1; color: "
                    "#ffffff; selection-color: #ffffff; selection-background-color: %2;")
                    .arg(rgb(a, 0), rgb(a, 32));

  // The popup gets an empty, unconnected list at once, so it has a defined state if the tray icon
  // is clicked before the first list arrives.
  m_trayWindow = new CSysTrayWindow(this, m_sender);
  m_trayWindow->UpdateVolumesList({}, false);
  QIcon trayPicture(QStringLiteral(":/Resources/tray_Dravik.png"));
  // An icon that reports no sizes has no picture behind it, and the tray would show a blank spot;
  // the program's logo takes its place.
  if (trayPicture.availableSizes().isEmpty()) trayPicture = QIcon(QStringLiteral(":/Resources/logo_Dravik.png"));
  m_trayIcon = new QSystemTrayIcon(trayPicture, this);
  m_trayIcon->setToolTip(title);
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &DravikQtGuiClient::TrayIconActivatedSlot);
  // Made without a parent, and setContextMenu does not take ownership, so the destructor deletes
  // it.
  TrayMenu = new QMenu();
  QAction* showAction = TrayMenu->addAction(QIcon(QStringLiteral(":/Resources/logo_Dravik.png")), title);
  connect(showAction, &QAction::triggered, this, [this] { OnCustomEvent(kEventShowMainWindow); }, Qt::QueuedConnection);
  connect(TrayMenu->addAction(QIcon(QStringLiteral(":/Resources/ico_menu_exit@3x.png")), tr("E&xit")),
          &QAction::triggered, this, &DravikQtGuiClient::DoExitSlot, Qt::QueuedConnection);
  TrayMenu->setStyleSheet(m_menuStyle);
  m_trayIcon->setContextMenu(TrayMenu);
  // Without a tray the icon waits: Qt shows it when one appears.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) LogPrintf("no system tray yet; the icon appears with one\n");
  m_trayIcon->setVisible(true);

  MainMenu = new QMenu(MainOptions);
  struct Entry {
    const char* text;
    const char* image;
    void (DravikQtGuiClient::*slot)();
  };
  const Entry entries[] = {
      {"&Settings", ":/Resources/ico_menu_settings@3x.png", &DravikQtGuiClient::ShowProgramSettingsSlot},
      {"Show &log", ":/Resources/ico_menu_log@3x.png", &DravikQtGuiClient::ShowProgramLogSlot},
      {"&Restart the service", ":/Resources/ico_menu_restart_service@3x.png", &DravikQtGuiClient::RestartServiceSlot},
      {"Check for &updates", ":/Resources/ico_menu_check-for-update@3x.png", &DravikQtGuiClient::ShowProgramUpdateSlot},
      {"Create volume &dump file", ":/Resources/ico_menu_getdump@3x.png", &DravikQtGuiClient::MakeMetasnapSlot},
      {"&About", ":/Resources/ico_menu_about@3x.png", &DravikQtGuiClient::ShowAboutSlot},
      {"E&xit", ":/Resources/ico_menu_exit@3x.png", &DravikQtGuiClient::DoExitSlot},
  };
  // One table drives the whole menu. The English text serves twice: translated as the caption, and
  // untranslated without its "&" as the object name, so "Show &log" becomes "Show log" in whatever
  // language the menu appears.
  for (const Entry& e : entries) {
    QAction* action = MainMenu->addAction(QIcon(QString::fromLatin1(e.image)), tr(e.text));
    action->setObjectName(QString::fromLatin1(e.text).remove(QLatin1Char('&')));
    // Queued, so that the slot runs from the event loop after the menu has dealt with the click.
    // Several of these slots open a modal dialog, which would otherwise run its own loop inside
    // the menu's handler.
    connect(action, &QAction::triggered, this, e.slot, Qt::QueuedConnection);
  }
  MainMenu->setStyleSheet(m_menuStyle);
  MainOptions->setMenu(MainMenu);
  MainOptions->setText(QStringLiteral(" "));

  // The stored account signs in at start-up, before this window exists (main).

  ShareButton->setStyleSheet(QStringLiteral(
      "background-color: white; color: #01907f; border-style: solid; border-color: #01907f; border-width: 2px; "
      "padding: 4px; padding-left: 8px; padding-right: 8px;"));
  ShareButton->hide();
  VolumeInfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  VolumeInfoLabel->setTextFormat(Qt::RichText);
  // The links in the details are bare words such as "restart" and not addresses. They must come
  // out through linkActivated and reach OnVolumeLinkActivatedSlot rather than be handed to the
  // desktop.
  VolumeInfoLabel->setOpenExternalLinks(false);
  disksListWidget->setUniformItemSizes(false);
  SizeView->hide();

  m_timer = new QTimer(this);
  connect(WindowCloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(WindowMinimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(disksListWidget, &QListWidget::itemSelectionChanged, this, &DravikQtGuiClient::VolumeSelectionChangedSlot);
  connect(VolumeAutoMountCheckBox, &QCheckBox::stateChanged, this, &DravikQtGuiClient::AutoMountChangedSlot);
  connect(VolumeROCheckBox, &QCheckBox::stateChanged, this, &DravikQtGuiClient::ReadOnlyMountChangedSlot);
  connect(SendReportButton, &QPushButton::clicked, this, &DravikQtGuiClient::SendReportSlot);
  connect(MountButton, &QPushButton::clicked, this, &DravikQtGuiClient::MountVolumeSlot);
  connect(VerifyButton, &QPushButton::clicked, this, &DravikQtGuiClient::VerifyVolumeSlot);
  connect(FormatButton, &QPushButton::clicked, this, &DravikQtGuiClient::FormatVolumeSlot);
  connect(VolumeSetupButton, &QPushButton::clicked, this, &DravikQtGuiClient::ShowVolumeInExplorerSlot);
  connect(VolumeInfoLabel, &QLabel::linkActivated, this, &DravikQtGuiClient::OnVolumeLinkActivatedSlot);
  connect(m_timer, &QTimer::timeout, this, &DravikQtGuiClient::DoChekVolumesUpdateSlot);
  // The parent is set, yet the destructor deletes this object itself, because a running task has
  // to be waited for before the window's members go.
  m_tasks = new CPipeTasks(m_sender, this);
  connect(m_tasks, &CPipeTasks::ListFinishedSignal, this, &DravikQtGuiClient::UpdateVolumesListInternal);
  connect(m_tasks, &CPipeTasks::MountFinishedSignal, this, &DravikQtGuiClient::MountOperationCompleteSlot);

  for (QPushButton* b : {MountButton, VerifyButton, FormatButton, VolumeSetupButton}) b->setEnabled(false);
  VolumeStatusWidget->hide();
  centralWidget()->setAttribute(Qt::WA_TranslucentBackground);
  SetWindowShadow(this, centralWidget(), m_shadowLayout, 7, 3);
  UpdateWelcomeHeader();
  EnsureMinimumSize();
  // The title strip stands in for the missing window frame, and the details label reports its
  // width changes; eventFilter handles both.
  WindowTitleWidget->installEventFilter(this);
  VolumeInfoLabel->installEventFilter(this);

  FSIcon->hide();
  VolumeROCheckBox->hide();
  VolumeAutoMountCheckBox->hide();
  VolumeInfoLabel->setText(QStringLiteral("<p align='center' style='font-size:24pt; font-weight:normal'><br>%1</p>")
                               .arg(tr("Loading information about volumes, please wait")));

  // Disks arriving and leaving: the kernel's uevents, read on the monitor's
  // thread and handed to the GUI thread.
  m_diskEvents = std::make_unique<platform::DiskEventMonitor>();
  // The callback does no more than post to this window, as widgets may not be touched from the
  // monitor's thread. m_followDisks is tested in the posted part, on the GUI thread, so an event
  // already queued when StopFollowingDisks runs is dropped. If the monitor cannot start, the
  // window carries on without it.
  if (m_diskEvents->start([this](const platform::DiskEvent&) {
        QMetaObject::invokeMethod(
            this, [this] { if (m_followDisks) UpdateVolumesListSlot(); }, Qt::QueuedConnection);
      }) != 0)
    LogPrintf("Disk events are not followed: the uevent socket could not be opened\n");
  // Twice a second DoChekVolumesUpdateSlot looks at the flag. One plugged-in disk can raise
  // several events; those that fall between two ticks end in a single list request.
  m_timer->start(500);
}

DravikQtGuiClient::~DravikQtGuiClient() {
  // Stopped before anything else is torn down, since its callback posts to this window.
  if (m_diskEvents) m_diskEvents->stop();
  m_timer->stop();
  // Before the rows go: waits for a running task, drops the rest.
  delete m_tasks;
  // With the pointer null, IsBusy answers true, so a late call during teardown starts no task.
  m_tasks = nullptr;
  delete TrayMenu;
}

// A left press on the title strip starts a move by the window system, and returning true ends the
// event there. The press is passed on as usual while no native window exists yet. A resize of the
// details label is not consumed: the height is refitted and the label still gets the event.
bool DravikQtGuiClient::eventFilter(QObject* watched, QEvent* event) {
  if (watched == WindowTitleWidget && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && windowHandle()) {
      windowHandle()->startSystemMove();
      return true;
    }
  }
  if (watched == VolumeInfoLabel && event->type() == QEvent::Resize) fitDetailsHeight();
  return QMainWindow::eventFilter(watched, event);
}

// Texts set while the window was hidden were not fitted, because fitDetailsHeight returns early
// then. This makes up for it, after the base class has handled the event.
void DravikQtGuiClient::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  fitDetailsHeight();
}

// Closing a visible window just hides it and leaves the program running behind its tray icon. A
// close that finds the window already hidden is accepted, and DoExitSlot hides it first for that
// reason.
void DravikQtGuiClient::closeEvent(QCloseEvent* event) {
  if (isVisible()) {
    event->ignore();
    hide();
  } else {
    event->accept();
  }
}

// Raises the minimum to the size hint but does not lower it, so a minimum that fitDetailsHeight
// has set survives later calls.
void DravikQtGuiClient::EnsureMinimumSize() {
  QSize hint = sizeHint();
  setMinimumSize(std::max(minimumWidth(), hint.width()), std::max(minimumHeight(), hint.height()));
}

void DravikQtGuiClient::fitDetailsHeight() {
  // A word-wrapped label's hint is for a width of its own choosing: in a
  // narrower pane (a long name, a larger font) its lines need more height,
  // and without this the last ones were cut off.
  // Before the window is shown the label's width is not yet the pane's.
  if (!isVisible()) return;
  const int needed = VolumeInfoLabel->heightForWidth(VolumeInfoLabel->width());
  // heightForWidth gives -1 when the label has no such height. The second test ends the recursion:
  // setting the minimum resizes the label, eventFilter calls this method again, and the same
  // result then stops here.
  if (needed <= 0 || needed == VolumeInfoLabel->minimumHeight()) return;
  // Measured before the label's minimum changes. A label 200 high that needs 260 lacks 60, so a
  // window 548 high gets a minimum height of 608.
  const int missing = needed - VolumeInfoLabel->height();
  VolumeInfoLabel->setMinimumHeight(needed);
  // The window grows by what the lines lack, not to its whole size hint,
  // which counts every pane at its most comfortable.
  if (missing > 0) setMinimumHeight(std::max(minimumHeight(), height() + missing));
}

void DravikQtGuiClient::UpdateWelcomeHeader() {
  VolumeStatusLabel->setText(tr("Welcome to the ") + QString::fromStdString(GetProductDisplayName()) +
                             QStringLiteral("!"));
}

void DravikQtGuiClient::setTrayPopupEnabled(bool enabled) { m_trayWindow->setEnabled(enabled); }

// Without a task object the answer is busy, which covers the time after the destructor has deleted
// it.
bool DravikQtGuiClient::IsBusy() const { return !m_tasks || m_tasks->IsRunning(); }

// Notes the change and returns. The request itself waits for the timer, so this may be called
// repeatedly, and also while a task runs.
void DravikQtGuiClient::markDevicesChanged() {
  emit OnDevicesUpdatedSignal();
  m_devicesChanged = true;
}

// Handles the window's numeric event codes: 1001 asks for a fresh list, 1002 empties the window as
// for a service that went away, and 1005 brings the main window to the front. Other codes are
// ignored.
void DravikQtGuiClient::OnCustomEvent(int type) {
  switch (type) {
    case 1001:
      markDevicesChanged();
      break;
    case 1002:
      // The chosen row is forgotten before the list is cleared, and m_serviceConnected turns false
      // before the details are drawn. GetSelectedItemWidget then gives null, and the empty page
      // picks its wording for a service that is not running.
      m_selectedRow = -1;
      disksListWidget->clear();
      m_serviceConnected = false;
      m_rows.clear();
      ShowVolumeDetails(GetSelectedItemWidget());
      m_trayWindow->UpdateVolumesList({}, false);
      break;
    case 1005:
      m_trayWindow->hide();
      showNormal();
      raise();
      activateWindow();
      LogPrintf("main window shown on request");
      break;
    default:
      break;
  }
}

void DravikQtGuiClient::UpdateVolumesListSlot() { markDevicesChanged(); }

// The flag stops events that are already queued, stopping the monitor ends new ones, and clearing
// m_devicesChanged drops a change noted but not yet asked for. A later markDevicesChanged from
// another source, such as a service restart, still leads to a list.
void DravikQtGuiClient::StopFollowingDisks() {
  m_followDisks = false;
  if (m_diskEvents) m_diskEvents->stop();
  m_devicesChanged = false;
}

void DravikQtGuiClient::DoChekVolumesUpdateSlot() {
  // While a task runs the flag stays set, so the change is picked up at a later tick and not lost.
  if (!m_devicesChanged || IsBusy()) return;
  // Cleared before the request starts: a change that arrives while the list is being read sets it
  // again and brings another list.
  m_devicesChanged = false;
  if (m_tasks->StartList()) ++m_listRequests;
}

// Goes by m_selectedRow, as the list widget's own selection is removed after each choice. Null
// comes back for no choice, for a row number beyond the list, and for an item that is not a volume
// row, so callers have to test the result.
CVolumeItemWidget* DravikQtGuiClient::GetSelectedItemWidget() const {
  if (m_selectedRow < 0 || m_selectedRow >= disksListWidget->count()) return nullptr;
  QListWidgetItem* item = disksListWidget->item(m_selectedRow);
  if (!item->data(kVolumeRole).toBool()) return nullptr;
  return qobject_cast<CVolumeItemWidget*>(disksListWidget->itemWidget(item));
}

// Takes over a new list and rebuilds the rows from it. Before the old rows are deleted it notes
// the line at the top of the view and the identity of the chosen volume; afterwards it scrolls
// back and selects that volume again. The selection signal then fills the details pane, so this
// method draws it directly just for an empty list. ToggleSystemVolumes calls it too, with rows
// already known.
void DravikQtGuiClient::UpdateVolumesListInternal(const std::vector<DisksControlItemData>& list,
                                                  bool serviceConnected) {
  m_rows = list;
  m_serviceConnected = serviceConnected;
  float s = GetDpiScale();

  // A first setting for the whole list. Selecting a row refines it: ShowVolumeDetails enables
  // Verify and Format according to the tools found, and the selection slot enables Open for a
  // mounted volume.
  for (QPushButton* b : {MountButton, VerifyButton, FormatButton}) b->setEnabled(!list.empty());
  VolumeSetupButton->setEnabled(false);
  m_trayWindow->UpdateVolumesList(m_rows, m_serviceConnected);

  // The item a few pixels inside the upper left corner of the view is the topmost visible one. Its
  // number is remembered and not the item, which is about to be deleted; -1 stands for an empty
  // view.
  QListWidgetItem* top = disksListWidget->itemAt(8, 8);
  int topRow = top ? disksListWidget->row(top) : -1;
  // The key is read from the old row widget, which clear deletes below. When the flag was turned
  // off beforehand, the key already stored decides which volume is selected, for this one refill;
  // the flag is then on again.
  if (m_takeKeyFromCurrentRow) {
    if (CVolumeItemWidget* row = GetSelectedItemWidget()) {
      m_keyDiskGuid = row->Record().diskGuid;
      m_keyVolumeNumber = row->Record().volumeNumber;
      m_keyVolumeGuid = row->Record().volumeGuid;
    }
  }
  m_takeKeyFromCurrentRow = true;
  {
    // Blocked so that clearing does not run VolumeSelectionChangedSlot in the middle of the
    // rebuild. m_selectedRow is reset as well, since its number would otherwise point at an
    // unrelated new row.
    QSignalBlocker block(disksListWidget);
    m_selectedRow = -1;
    disksListWidget->clear();
  }
  // Ends the lock that DoMountOperation puts on the list and the tray popup, in case it is still
  // in force.
  disksListWidget->setEnabled(true);
  setTrayPopupEnabled(true);

  // Already multiplied by the display factor in the constructor, so unlike the heights below it is
  // not scaled again.
  int width = disksListWidget->minimumWidth();
  // The notice is an ordinary item without the volume role, so it can never count as the chosen
  // volume. The return skips the selection code, hence the direct call for the details pane.
  if (list.empty()) {
    auto* item = new QListWidgetItem(disksListWidget);
    item->setSizeHint(QSize(width, static_cast<int>(48 * s)));
    auto* label = new QLabel(QStringLiteral("<table><tr><td width=12><img src=':/Resources/ico_dot_gray@3x.png' "
                                            "width=7></td><td><font color='#a1a8b0'>%1</font></td></tr></table>")
                                 .arg(tr("No supported volumes to display")));
    label->setWordWrap(true);
    label->setContentsMargins(static_cast<int>(12 * s), 0, 0, 0);
    label->setFixedHeight(item->sizeHint().height());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    disksListWidget->setItemWidget(item, label);
    ShowVolumeDetails(nullptr);
    if (m_sender) m_sender->SendVolumeListUpdated(0, 0, false, false);
    return;
  }

  QListWidgetItem* toSelect = nullptr;
  int disks = 0, volumes = 0;
  bool anyLvm = false, anyCoreStorage = false;
  // Counted from the full list and not from the arranged lines, so the figures do not depend on
  // which disks are expanded.
  for (const DisksControlItemData& r : list) {
    if (r.isDisk) {
      ++disks;
      anyLvm = anyLvm || r.isLvm;
      anyCoreStorage = anyCoreStorage || r.isCoreStorage;
    } else {
      ++volumes;
    }
  }
  // The arranged lines decide the order and what is visible. Each names its row in the list by
  // index; a switch line has no record of its own and uses its row for the disk's GUID.
  for (const ArrangedRow& line : ArrangeRows(list, m_expandedDisks)) {
    const DisksControlItemData& r = list[line.row];
    auto* item = new QListWidgetItem(disksListWidget);
    if (line.systemSwitch) {
      item->setSizeHint(QSize(width, static_cast<int>(28 * s)));
      // Enabled but not selectable: the link inside works, while a click on the line cannot make
      // it the chosen volume. Disk headers below get the same flags.
      item->setFlags(Qt::ItemIsEnabled);
      auto* label = new QLabel(QStringLiteral("<a href='system' style='color:#a1a8b0'>%1</a>")
                                   .arg(QString::fromStdU16String(SystemSwitchText(line.systemVolumes, line.expanded))
                                            .toHtmlEscaped()));
      label->setObjectName(QStringLiteral("SystemVolumesSwitch"));
      label->setContentsMargins(static_cast<int>(40 * s), 0, static_cast<int>(20 * s), 0);
      label->setFixedHeight(item->sizeHint().height());
      label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      // Copied, because r refers into the list passed in, which may be gone by the time the link
      // is clicked.
      const GUID disk = r.diskGuid;
      // Queued, because the toggle rebuilds the list and thereby deletes the very label that sends
      // this signal.
      connect(label, &QLabel::linkActivated, this, [this, disk] { ToggleSystemVolumes(disk); },
              Qt::QueuedConnection);
      disksListWidget->setItemWidget(item, label);
      continue;
    }
    if (r.isDisk) {
      item->setSizeHint(QSize(width, static_cast<int>(32 * s)));
      item->setBackground(QColor(255, 255, 255, 13));
      item->setFlags(Qt::ItemIsEnabled);
      QString text = QString::fromStdU16String(r.name).toHtmlEscaped();
      if (r.isDiskOffline) text += QStringLiteral(" <font color='#ff0000'>(offline)</font>");
      auto* label = new QLabel(QStringLiteral("<font color='#a1a8b0'>%1</font>").arg(text));
      label->setContentsMargins(static_cast<int>(24 * s), static_cast<int>(4 * s), static_cast<int>(20 * s),
                                static_cast<int>(4 * s));
      label->setFixedHeight(item->sizeHint().height());
      label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
      disksListWidget->setItemWidget(item, label);
    } else {
      auto* row = new CVolumeItemWidget(disksListWidget, r);
      connect(row, &CVolumeItemWidget::MountSignal, this, &DravikQtGuiClient::DoMountOperation);
      item->setData(kVolumeRole, true);
      // The list does not measure item widgets itself, so the row's height has to be given to the
      // item.
      item->setSizeHint(row->minimumSize());
      disksListWidget->setItemWidget(item, row);
      // The volumes of one APFS container share their partition's number:
      // the one whose GUID was chosen wins over the first.
      if (sameGuid(r.diskGuid, m_keyDiskGuid) && r.volumeNumber == m_keyVolumeNumber &&
          (!toSelect || sameGuid(r.volumeGuid, m_keyVolumeGuid)))
        toSelect = item;
    }
  }
  if (m_sender) m_sender->SendVolumeListUpdated(disks, volumes, anyLvm, anyCoreStorage);
  // Restores the position by line number. If the list became shorter than that, it stays at the
  // top.
  if (topRow >= 0 && topRow < disksListWidget->count())
    disksListWidget->scrollToItem(disksListWidget->item(topRow), QAbstractItemView::PositionAtTop);
  // Without a match, as on the first list or after the volume was removed, the second item is
  // taken, because the first one is normally a disk header.
  if (!toSelect && disksListWidget->count() > 1) toSelect = disksListWidget->item(1);
  // This raises itemSelectionChanged, and VolumeSelectionChangedSlot sets m_selectedRow and fills
  // the details.
  if (toSelect) toSelect->setSelected(true);
}

// Expanding or collapsing asks nothing of the service: the known rows are laid out again under the
// changed set of expanded disks.
void DravikQtGuiClient::ToggleSystemVolumes(const GUID& disk) {
  ToggleExpandedDisk(m_expandedDisks, disk);
  // A copy, so that the refill does not assign m_rows from a reference to itself.
  const std::vector<DisksControlItemData> rows = m_rows;
  UpdateVolumesListInternal(rows, m_serviceConnected);
}

// Turns the list widget's selection into the window's own: it remembers the chosen item, clears
// the widget's selection and paints the volume rows by palette. Signals are blocked meanwhile, or
// clearing the selection would call this slot again. The Mount button's caption and icon follow
// the chosen volume's state.
void DravikQtGuiClient::VolumeSelectionChangedSlot() {
  QList<QListWidgetItem*> selected = disksListWidget->selectedItems();
  QListWidgetItem* chosen = selected.isEmpty() ? nullptr : selected.first();
  VolumeSetupButton->setEnabled(false);
  QPalette normal = unselectedRowPalette();
  QPalette picked = selectedPalette();
  {
    // The list keeps no selection of its own: the window paints the chosen row.
    QSignalBlocker block(disksListWidget);
    for (int i = 0; i < disksListWidget->count(); ++i) {
      QListWidgetItem* item = disksListWidget->item(i);
      item->setSelected(false);
      if (!item->data(kVolumeRole).toBool()) continue;
      auto* row = qobject_cast<CVolumeItemWidget*>(disksListWidget->itemWidget(item));
      if (!row) continue;
      bool isChosen = item == chosen;
      QPalette palette = isChosen ? picked : normal;
      item->setBackground(palette.color(QPalette::Window));
      row->setPalette(palette);
      row->setAutoFillBackground(true);
      row->SetSelectedLook(isChosen);
      if (isChosen) {
        m_selectedRow = i;
        const DisksControlItemData& r = row->Record();
        MountButton->setIcon(r.isMounted ? m_unmountIcon : m_mountIcon);
        MountButton->setText(r.isMounted ? tr("Unmount") : tr("Mount"));
        VolumeSetupButton->setEnabled(!r.isDisk && r.isMounted);
      }
    }
  }
  // Runs after the loop, since GetSelectedItemWidget depends on the m_selectedRow set there. With
  // nothing chosen the details pane keeps what it shows.
  if (chosen) ShowVolumeDetails(GetSelectedItemWidget());
  UpdateWelcomeHeader();
  EnsureMinimumSize();
}

// Shown when there is no volume to describe. m_serviceConnected picks between two messages,
// nothing found or service not running, and both offer the restart and support links. The href
// words have to match those tested in OnVolumeLinkActivatedSlot.
void DravikQtGuiClient::showEmptyPage() {
  SizeView->hide();
  FSIconWidget->hide();
  VolumeROCheckBox->hide();
  VolumeAutoMountCheckBox->hide();
  for (QPushButton* b : {MountButton, VerifyButton, FormatButton, VolumeSetupButton}) b->setEnabled(false);
  m_detailsSpacer->changeSize(20, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  QString restart = QStringLiteral("<a href='restart'>%1</a>.").arg(tr("restart the service"));
  QString support = QStringLiteral("<a href='support'>%1</a>.").arg(tr("contact our Customer Support"));
  QString line, first;
  if (m_serviceConnected) {
    line = tr("no supported volumes have been found...");
    first = tr("Please try to connect or re-connect drives that contain supported volumes and ") + restart;
  } else {
    line = tr("The Corvane Mounter service is not running...");
    first = tr("Please try to ") + restart;
  }
  VolumeInfoLabel->setText(
      QStringLiteral("<p align='center' style='color:#018574; font-weight:normal'><span style='font-size:72pt'>:(</span>"
                     "<br><font size=6>%1</font><br><font size=5>%2</font><br><br><font size=4>%3</font><br><br>"
                     "<font size=4>%4</font></p>")
          .arg(tr("Unfortunately,"), line, first, tr("If the problem persists, please ") + support));
  fitDetailsHeight();
  // A spacer's changeSize does not take effect by itself; the layout must be told to compute its
  // sizes again.
  m_volumeInfoLayout->invalidate();
}

// Fills the right-hand pane from the row's record and the values stored for that volume. The
// details are one HTML table in a single label, built row by row, with optional rows for APFS,
// snapshots, offline state and unsupported features. A null row leads to the empty page.
void DravikQtGuiClient::ShowVolumeDetails(CVolumeItemWidget* row) {
  if (!row) {
    showEmptyPage();
    return;
  }
  const DisksControlItemData& r = row->Record();
  float s = GetDpiScale();
  FSIconWidget->show();
  FSIconWidget->setEnabled(r.isMounted);
  m_detailsSpacer->changeSize(20, 44, QSizePolicy::Minimum, QSizePolicy::Fixed);
  {
    // Showing the stored value must not write it back: without the blocker, setChecked would run
    // AutoMountChangedSlot.
    QSignalBlocker block(VolumeAutoMountCheckBox);
    VolumeAutoMountCheckBox->setChecked(ServiceLayer::GetVolumeValue(r, u"No Automount") == u"1");
  }
  VolumeAutoMountCheckBox->show();
  VolumeROCheckBox->hide();
  // These two depend on the outside tools and not on the mount state: a button stays disabled when
  // no suitable tool is found.
  FormatButton->setEnabled(!GetNewVolumeFileSystems().isEmpty());
  VerifyButton->setEnabled(!GetVerifyToolPath(r.fsCode).isEmpty());
  // Code 1 is HFS, and 2 to 6 are XFS, Btrfs and ext2 to ext4. Other codes, among them 0 for
  // unknown and 7 for APFS, show no picture.
  if (r.fsCode == 1) {
    FSIcon->setPixmap(QPixmap(QStringLiteral(":/Resources/ico_finder_logo@3x.png")));
    FSIcon->show();
  } else if (r.fsCode >= 2 && r.fsCode <= 6) {
    FSIcon->setPixmap(QPixmap(QStringLiteral(":/Resources/ico_tux_default@3x.png")));
    FSIcon->show();
  } else {
    FSIcon->hide();
  }

  // Escaped here because the name goes into the heading directly and not through detailsRow. A
  // volume called "a<b" would otherwise break the markup.
  QString name = QString::fromStdU16String(r.name).toHtmlEscaped();
  if (r.isMounted) name += QStringLiteral(" (%1)").arg(QString::fromStdU16String(r.mountPoint).toHtmlEscaped());
  QString rows;
  rows += detailsRow(tr("Mounted"),
                     dotCell(r.isMounted ? QStringLiteral(":/Resources/ico_dot_green@3x.png")
                                         : QStringLiteral(":/Resources/ico_dot_gray@3x.png"),
                             s),
                     r.isMounted ? (r.isReadOnly ? tr("Yes (in read only)") : tr("Yes (in read / write)")) : tr("No"));
  auto [dot, state] = LastCheckState(QString::fromStdU16String(ServiceLayer::GetVolumeValue(r, u"LastCheck")));
  rows += detailsRow(tr("State"), dotCell(dot, s), state);
  rows += detailsRow(tr("File system"), QStringLiteral("<td></td>"), orDash(r.fsName));
  rows += detailsRow(tr("Partition style"), QStringLiteral("<td></td>"), orDash(r.partitionScheme));
  if (r.apfsFlags & VOLUME_APFS_PRESENT) {
    const QString role = QString::fromStdU16String(ApfsRoleName(r.apfsRole));
    rows += detailsRow(tr("Role"), QStringLiteral("<td></td>"), role.isEmpty() ? tr("None") : role.toHtmlEscaped());
    const ApfsStateView volumeState = ApfsVolumeState(r.apfsState);
    if (volumeState.icon != ApfsStateIcon::None)
      rows += detailsRow(tr("Volume state"),
                         QStringLiteral("<td width=%1 align='right' valign='middle'><img src='%2' width=%3></td>")
                             .arg(static_cast<int>(32 * s))
                             .arg(QLatin1String(ApfsStateIconResource(volumeState.icon)))
                             .arg(static_cast<int>(14 * s)),
                         QString::fromStdU16String(volumeState.tooltip).toHtmlEscaped());
  }
  // The link is followed in OnVolumeLinkActivatedSlot; unmounted, the words
  // stay as a plain reminder of where the snapshots are.
  const SnapshotBrowsing browsing = SnapshotBrowsingOf(r);
  if (browsing != SnapshotBrowsing::NotOffered) {
    const QString browse = QString::fromStdU16String(kBrowseSnapshotsText);
    rows += detailsHtmlRow(tr("Snapshots"), QStringLiteral("<td></td>"),
                           browsing == SnapshotBrowsing::Offered
                               ? QStringLiteral("<a href='snapshots'>%1</a>").arg(browse)
                               : QStringLiteral("<font color='#a1a8b0'>%1</font> (%2)")
                                     .arg(browse, tr("mount the volume first")));
  }
  if (r.isVolumeOffline)
    rows += detailsRow(tr("Volume is offline"), QStringLiteral("<td></td>"), QString(), "#ff0000");
  if (!r.unsupportedFeatures.empty())
    rows += detailsRow(tr("Unsupported features"), QStringLiteral("<td></td>"),
                       QString::fromStdU16String(r.unsupportedFeatures));
  VolumeInfoLabel->setText(QStringLiteral("<p><font color='#000000' size=7>%1</font></p><table width='100%'>%2</table>")
                               .arg(name, rows));

  // Unsigned: a free size above the total wraps to a huge used size, which the
  // size bar shows as unknown.
  uint32_t used = r.sizeMiB - r.freeMiB;
  // The records count in MiB and the bar takes GiB: 2048 MiB with 512 free gives a total of 2.0
  // and 1.5 used.
  SizeView->SetSizes(static_cast<float>(r.sizeMiB) / 1024.0f, static_cast<float>(used) / 1024.0f);
  SizeView->show();
  fitDetailsHeight();
  m_volumeInfoLayout->invalidate();
}

// Stores one check box state for the chosen volume and tells the user when that fails. True means
// the box may stay as it is, which includes the case of no chosen volume and so nothing to store;
// false asks the caller to put the box back.
bool DravikQtGuiClient::writeSelectedValue(const char16_t* name, int state) {
  CVolumeItemWidget* row = GetSelectedItemWidget();
  if (!row || row->Record().isDisk) return true;
  // A checked box reports state 2 and not 1, so the test is against zero.
  const uint32_t status = ServiceLayer::SetVolumeSetting(row->Record(), name, state != 0 ? u"1" : u"0");
  if (status == 0) return true;
  // When the status has no text of its own, the message shows its number instead.
  const QString reason = ServiceStatusText(status);
  ShowMessageBox(this, tr("Volume settings"),
                 reason.isEmpty() ? tr("The volume's setting could not be stored (error %1).").arg(status)
                                  : tr("The volume's setting could not be stored. %1").arg(reason));
  return false;
}

// A refused change puts the box back as stored.
void DravikQtGuiClient::AutoMountChangedSlot(int state) {
  if (writeSelectedValue(u"No Automount", state)) return;
  QSignalBlocker block(VolumeAutoMountCheckBox);
  // state is what the user just set, so the opposite restores the box: after a refused tick it is
  // 2, and the box is cleared. The blocker keeps this from being stored as another change.
  VolumeAutoMountCheckBox->setChecked(state == 0);
}
void DravikQtGuiClient::ReadOnlyMountChangedSlot(int state) {
  if (writeSelectedValue(u"Read Only", state)) return;
  QSignalBlocker block(VolumeROCheckBox);
  VolumeROCheckBox->setChecked(state == 0);
}

// Raises the row's own signal, so the toolbar button and the row widget share one path into
// DoMountOperation.
void DravikQtGuiClient::MountVolumeSlot() {
  if (CVolumeItemWidget* row = GetSelectedItemWidget()) emit row->MountSignal(row->Record());
}

// Unmounts a mounted volume, sends a locked APFS volume to the unlock dialog, and asks for options
// before mounting any other. The record is taken by value because the dialogs run an event loop,
// in which a new list can arrive and delete the row it came from.
void DravikQtGuiClient::DoMountOperation(DisksControlItemData volume) {
  if (IsBusy()) return;
  if (volume.isMounted) {
    // The list and the tray popup are locked while the request runs; MountOperationCompleteSlot
    // releases them.
    disksListWidget->setEnabled(false);
    setTrayPopupEnabled(false);
    m_tasks->StartUnmount(volume);
    return;
  }
  if (IsLockedApfsRow(volume)) {
    // The service mounts it once unlocked; the secret's dialog replaces the
    // mount options.
    const int64_t status = m_unlockVolume(window(), volume);
    if (status >= 0) m_lastMountStatus = static_cast<uint32_t>(status);  // a cancel leaves it
    return;
  }
  // Read-only is preset if either the record or the stored setting says so. The user can still
  // change it in the dialog, which hands back the final choice in readOnly.
  bool preset = volume.isReadOnly || ServiceLayer::GetVolumeValue(volume, u"Read Only") == u"1";
  bool readOnly = preset;
  std::u16string mountPoint;
  if (!m_chooseMountOptions(window(), volume, preset, readOnly, mountPoint)) return;
  disksListWidget->setEnabled(false);
  setTrayPopupEnabled(false);
  m_tasks->StartMount(volume, mountPoint, readOnly);
}

// Releases the list and the popup before a message box appears, since the box blocks until it is
// closed. Two statuses have a title of their own; any other one is reported just when it has a
// text.
void DravikQtGuiClient::MountOperationCompleteSlot(unsigned status) {
  m_lastMountStatus = status;
  disksListWidget->setEnabled(true);
  setTrayPopupEnabled(true);
  const QString text = ServiceStatusText(status);
  if (status == MOUNTER_VOLUME_BUSY)
    ShowMessageBox(this, tr("Unmounting"), text);
  else if (status == MOUNTER_UNSUPPORTED_FEATURES)
    ShowMessageBox(this, tr("Mounting"), text);
  else if (!text.isEmpty())
    ShowMessageBox(this, tr("Mounting and unmounting"), text);
}

void DravikQtGuiClient::ShowProgramSettingsSlot() {
  CSettingsDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  const bool collect = dialog.Settings().CollectAnonymStatistics;
  if (!m_sender) return;
  // Said while the sender still listens: the last event before it stops.
  if (!collect) m_sender->SendStatisticsDisabled();
  m_sender->SetEnabled(collect);
}

// A successful restart marks the devices as changed, so the timer fetches a new list; after a
// failed one the window stays as it is.
void DravikQtGuiClient::RestartServiceSlot() {
  CRestartServiceDialog dialog(this,
                               restartProgram.isEmpty() ? CRestartServiceDialog::DefaultNetProgram() : restartProgram);
  dialog.exec();
  if (m_sender) m_sender->SendServiceRestarted(dialog.restarted);
  if (dialog.restarted) markDevicesChanged();
}

// There are three outcomes: a readable service log is opened, a missing one leads to its folder,
// and one that exists but cannot be read leads to a notice and this program's own log, or that
// log's folder if it has none yet.
void DravikQtGuiClient::ShowProgramLogSlot() {
  const QString dir = QString::fromStdString(platform::programLogFolder(QCoreApplication::applicationDirPath().toStdString()));
  const QString serviceLog = dir + QLatin1Char('/') + GetServiceLogFileName();
  // The file manager cannot be asked to select a file here; the log itself is
  // opened when it exists, its folder otherwise.
  if (!FileExists(serviceLog) || platform::isReadable(serviceLog.toLocal8Bit().constData())) {
    OpenWithDesktop(this, FileExists(serviceLog) ? serviceLog : dir, openWithDesktop);
    return;
  }
  // The service's log is root's alone and the GUI runs as the desktop user:
  // the user is shown this program's own log and told who may read the other.
  const QString ownFolder = QString::fromStdString(ServiceLayer::LogFolder());
  const QString ownLog = ownFolder + QLatin1Char('/') + QString::fromStdU16String(std::u16string(kGuiLogName));
  ShowMessageBox(this, tr("Log"),
                 tr("The service's log, %1, can be read only by an administrator (for example with "
                    "\"sudo less %1\"). This program's own log is shown instead.")
                     .arg(serviceLog));
  OpenWithDesktop(this, FileExists(ownLog) ? ownLog : ownFolder, openWithDesktop);
}

void DravikQtGuiClient::ShowProgramUpdateSlot() {
  startDetached(QString::fromStdU16String(ServiceLayer::ProgramFolder()) + QStringLiteral("/Updater"),
                {QStringLiteral("-ckup")});
}

void DravikQtGuiClient::ShowAboutSlot() {
  CAboutDialog dialog(this);
  dialog.SetCaption(tr("About"));
  dialog.SetText(CAboutDialog::MakeAboutText(QString::fromStdString(GetProductDisplayName()),
                                             QString::fromStdU16String(ServiceLayer::GetProductVersion()),
                                             GetDpiScale()));
  dialog.exec();
}

void DravikQtGuiClient::ShowVolumeInExplorerSlot() {
  CVolumeItemWidget* row = GetSelectedItemWidget();
  // Checked again although the button is disabled for an unmounted volume, because there is no
  // folder to open without a mount.
  if (!row || !row->Record().isMounted) return;
  OpenWithDesktop(this, MountPointPath(QString::fromStdU16String(row->Record().mountPoint)), openWithDesktop);
}

// FormatNewVolumeSlot, FormatVolumeSlot, VerifyVolumeSlot and MakeMetasnapSlot
// live in DravikQtGuiClientTools.cpp.

void DravikQtGuiClient::SendReportSlot() {
  // A start-up sign-in may have failed (no network yet, no stored login):
  // the dialog asks again when the user sends.
  auto backOffice = m_backOffice;
  // The callback holds its own shared reference to the manager, so it does not depend on the
  // window's member. Without a manager it returns an empty string and attempts no sign-in.
  const bool sent = OpenSendReportDialog(this, backOffice, [backOffice] {
    return backOffice ? CSendReportDialog::SignInWithStoredCredentials(*backOffice) : QString();
  });
  if (m_sender) m_sender->SendBugReportCalled(sent);
}

// The window hides first because closeEvent refuses to close a visible one, and closeAllWindows
// stops at the first window that refuses.
void DravikQtGuiClient::DoExitSlot() {
  hide();
  m_trayWindow->hide();
  QApplication::closeAllWindows();
  QCoreApplication::exit(0);
}

// Swaps the main window for the tray popup. The popup is shown before it is moved, so that its
// layout is settled when size() is used for the placement. With no screen reported it stays where
// it appeared.
void DravikQtGuiClient::ShowTrayWindow(const QRect& iconGeometry) {
  hide();
  m_trayWindow->show();
  m_trayWindow->activateWindow();
  QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty()) return;
  QScreen* screen = screens.first();
  m_trayWindow->move(CSysTrayWindow::PlaceBesideIcon(screen->availableSize(), screen->size().width(), iconGeometry,
                                                     m_trayWindow->size()));
}

// A double click opens the main window and a single click the popup. Other reasons are ignored
// here; the context menu is opened by the tray icon itself.
void DravikQtGuiClient::TrayIconActivatedSlot(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick)
    OnCustomEvent(kEventShowMainWindow);
  else if (reason == QSystemTrayIcon::Trigger)
    ShowTrayWindow(m_trayIcon->geometry());
}

// The words are the href values written by showEmptyPage and ShowVolumeDetails. A new link needs
// its word in both places, as an unknown one is silently ignored.
void DravikQtGuiClient::OnVolumeLinkActivatedSlot(const QString& link) {
  if (link == QLatin1String("restart"))
    RestartServiceSlot();
  else if (link == QLatin1String("support"))
    SendReportSlot();
  else if (link == QLatin1String("snapshots"))
    BrowseSnapshotsSlot();
}

void DravikQtGuiClient::BrowseSnapshotsSlot() {
  CVolumeItemWidget* row = GetSelectedItemWidget();
  // The link was made when the details were drawn, so the chosen row's present record is tested
  // again before a folder is opened.
  if (!row || SnapshotBrowsingOf(row->Record()) != SnapshotBrowsing::Offered) return;
  OpenSnapshotsFolder(this, QString::fromStdU16String(row->Record().mountPoint), openWithDesktop);
}
