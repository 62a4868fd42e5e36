/*
 * Shows the program settings in a dialog, loads them through the service layer and hands the
 * edited record back to it. The constructor builds the widgets, has m_settings loaded, fills the
 * widgets and fixes the size. While the dialog is open, edits live only in the widgets;
 * OnAcceptSlot gathers them into m_settings and stores the record, whereas Cancel leaves
 * m_settings as loaded. The switches show their state as a word, kept in step by slots that must
 * be connected before the loaded values are set.
 */
#include "dialogs/CSettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "forms/DialogForm.h"

namespace {

// The switches are ordinary check boxes whose indicator is drawn as a 44 by 20 picture, one for
// off and one for on.
QString toggleSheet() {
  return MakeIndicatorStyleSheet("QCheckBox", 44, 20, ":/Resources/ico_toggleswitch_off@3x.png",
                                 ":/Resources/ico_toggleswitch_on@3x.png", true, true);
}

QString checkSheet() {
  return MakeIndicatorStyleSheet("QCheckBox", 20, 20, ":/Resources/ico_checkbox_unselected@3x.png",
                                 ":/Resources/ico_checkbox_selected@3x.png", true, true);
}

QString radioSheet() {
  return MakeIndicatorStyleSheet("QRadioButton", 20, 20, ":/Resources/ico_radiobutton_unselected@3x.png",
                                 ":/Resources/ico_radiobutton_selected@3x.png", false, false);
}

QLabel* label(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setFont(FontOfSize(l, 11));
  return l;
}

QCheckBox* toggle(QWidget* parent, const char* name) {
  // The caption starts as "Off" to match a new box, which is unchecked. stateChanged is emitted
  // only on a change, so a setting loaded as false leaves this first text in place.
  auto* box = new QCheckBox(QStringLiteral("Off"), parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setFont(FontOfSize(box, 11));
  box->setStyleSheet(toggleSheet());
  box->setIconSize(QSize(44, 20));
  return box;
}

QFrame* line(QWidget* parent, const char* name) {
  auto* l = new QFrame(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setFrameShape(QFrame::HLine);
  l->setFrameShadow(QFrame::Sunken);
  return l;
}

// A column of a caption above one control.
QVBoxLayout* column(const char* name, QWidget* caption, QWidget* control) {
  // The layout has no parent yet, so the caller must pass it to addLayout(), which takes
  // ownership. Both widgets already have the form as their parent; the layout only arranges them.
  auto* v = new QVBoxLayout();
  v->setObjectName(QString::fromLatin1(name));
  v->setSpacing(8);
  v->addWidget(caption);
  auto* h = new QHBoxLayout();
  h->setSpacing(0);
  h->addWidget(control);
  v->addLayout(h);
  return v;
}

QString onOff(int state) {
  // The state is a Qt::CheckState, 0 for unchecked and 2 for checked, so a non-zero value reads as
  // "On". The translation context is spelled out because a free function has no tr() of the class.
  return state != 0 ? QCoreApplication::translate("CSettingsDialog", "On")
                    : QCoreApplication::translate("CSettingsDialog", "Off");
}

}  // namespace

// Creates the widgets and nests their layouts, but leaves MainLayout unattached; the constructor
// attaches it to the form after scaling. Texts that depend on loaded data or on the product name
// are filled in there too.
void CSettingsDialog::buildForm() {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "ProgramOptions", QSize(575, 443));
  form->setMinimumSize(560, 300);
  MainLayout = MakeMainLayout();

  WindowTitle = label(form, "WindowTitle", QStringLiteral("Settings"));
  MainLayout->addWidget(WindowTitle);

  auto* mountLayout = new QHBoxLayout();
  mountLayout->setObjectName(QStringLiteral("MountLayout"));
  MountAutoCheckBox = toggle(form, "MountAutoCheckBox");
  // Stretch 1 here against 2 for the mode column shares the row's width at about one third to two
  // thirds.
  mountLayout->addLayout(column("verticalLayout", label(form, "MountAutoLabel", "Mount automatically"),
                                MountAutoCheckBox), 1);
  auto* modeColumn = new QVBoxLayout();
  modeColumn->setObjectName(QStringLiteral("verticalLayout_2"));
  modeColumn->setSpacing(8);
  modeColumn->addWidget(label(form, "MountModeLabel", QStringLiteral("Mount volumes in")));
  auto* radios = new QHBoxLayout();
  radios->setSpacing(0);
  RWRadioButton = new QRadioButton(QStringLiteral("Read/write"), form);
  RWRadioButton->setObjectName(QStringLiteral("RWRadioButton"));
  RORadioButton = new QRadioButton(QStringLiteral("Read-only"), form);
  RORadioButton->setObjectName(QStringLiteral("RORadioButton"));
  // Both buttons have the form as parent, and radio buttons with the same parent are exclusive by
  // default, so checking one clears the other without a QButtonGroup. A further radio button
  // placed directly on this form would join the same group.
  for (QRadioButton* r : {RWRadioButton, RORadioButton}) {
    r->setFont(FontOfSize(r, 11));
    r->setStyleSheet(radioSheet());
    radios->addWidget(r);
  }
  RWRadioButton->setChecked(true);
  modeColumn->addLayout(radios);
  mountLayout->addLayout(modeColumn, 2);
  MainLayout->addLayout(mountLayout);
  MainLayout->addWidget(line(form, "line"));

  auto* update = new QVBoxLayout();
  update->setObjectName(QStringLiteral("UpdateLayout"));
  update->setSpacing(8);
  update->addWidget(label(form, "UpdateLabel", QStringLiteral("Update status:")));
  auto* autoRow = new QHBoxLayout();
  autoRow->setSpacing(16);
  UpdateAutoCheckBox = new QCheckBox(QStringLiteral("Automatically check for updates"), form);
  UpdateAutoCheckBox->setObjectName(QStringLiteral("UpdateAutoCheckBox"));
  UpdateAutoCheckBox->setFont(FontOfSize(UpdateAutoCheckBox, 11));
  UpdateAutoCheckBox->setStyleSheet(checkSheet());
  UpdateAutoCheckBox->setChecked(true);
  CheckPeriodComboBox = new QComboBox(form);
  CheckPeriodComboBox->setObjectName(QStringLiteral("CheckPeriodComboBox"));
  CheckPeriodComboBox->setFont(FontOfSize(CheckPeriodComboBox, 11));
  CheckPeriodComboBox->setMaxCount(2147483646);
  autoRow->addWidget(UpdateAutoCheckBox);
  autoRow->addWidget(CheckPeriodComboBox);
  autoRow->addStretch();
  update->addLayout(autoRow);
  auto* nowRow = new QHBoxLayout();
  nowRow->setSpacing(16);
  CheckNowButton = MakeFlatButton(form, "CheckNowButton", QStringLiteral("Check for updates now"), QSize(204, 32),
                                  QColor(202, 202, 202));
  LastCheckLabel = label(form, "LastCheckLabel", QStringLiteral("Last check:"));
  nowRow->addWidget(CheckNowButton);
  nowRow->addWidget(LastCheckLabel);
  nowRow->addStretch();
  update->addLayout(nowRow);
  MainLayout->addLayout(update);
  MainLayout->addWidget(line(form, "line_2"));

  auto* share = new QHBoxLayout();
  share->setObjectName(QStringLiteral("ShareLayout"));
  share->setSpacing(8);
  ShareCheckBox = toggle(form, "ShareCheckBox");
  share->addLayout(column("ShareVerticalLayout", label(form, "ShareCheckBoxLabel", "Share usage statistics"),
                          ShareCheckBox), 2);
  // Created empty, because the text contains the product name, which the constructor inserts.
  ShareTextLabel = label(form, "ShareTextLabel", QString());
  ShareTextLabel->setWordWrap(true);
  share->addWidget(ShareTextLabel, 3);
  MainLayout->addLayout(share);
  MainLayout->addWidget(line(form, "line_3"));

  auto* log = new QHBoxLayout();
  log->setObjectName(QStringLiteral("LogLayout"));
  LogCheckBox = toggle(form, "LogCheckBox");
  log->addLayout(column("verticalLayout_6", label(form, "LogLabel", "Log operations"), LogCheckBox));
  log->addStretch();
  MainLayout->addLayout(log);
  MainLayout->addStretch();

  BottomButtonsLayout = new QHBoxLayout();
  BottomButtonsLayout->setObjectName(QStringLiteral("BottomButtonsLayout"));
  BottomButtonsLayout->setSpacing(8);
  BottomButtonsLayout->setContentsMargins(0, 0, 0, 0);
  BottomButtonsLayout->addStretch();
  okButton = MakeFlatButton(form, "okButton", QStringLiteral("Save settings"), QSize(153, 32), QColor(0, 133, 115));
  // The caption colour is set for each colour group. Using white for both Active and Inactive
  // keeps the caption unchanged when the window loses focus, and grey marks the disabled state.
  QPalette okPalette = okButton->palette();
  okPalette.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  okPalette.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  okPalette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(180, 180, 180));
  okButton->setPalette(okPalette);
  cancelButton = MakeFlatButton(form, "cancelButton", QStringLiteral("Cancel"), QSize(153, 32), QColor(202, 202, 202));
  BottomButtonsLayout->addWidget(okButton);
  BottomButtonsLayout->addWidget(cancelButton);
  MainLayout->addLayout(BottomButtonsLayout);
}

CSettingsDialog::CSettingsDialog(QWidget* parent) : QBorderlessDialog(parent) {
  // Starting values, set before GetSettings() is given the record to fill.
  m_settings.CheckUpdatePeriod.clear();
  m_settings.Automount = false;
  m_settings.ReadOnly = false;
  m_settings.Logging = false;
  m_settings.CollectAnonymStatistics = true;
  m_settings.AutoUpdate = false;

  // The widget pointers are null until this call, so the scaling below has to follow it.
  buildForm();
  float f = GetDpiScale();
  ScaleWidgetSize(m_contentWidget, f);
  ScaleWidgetSize(okButton, f);
  ScaleWidgetSize(cancelButton, f);
  ScaleLayout(BottomButtonsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  m_contentWidget->setAutoFillBackground(true);

  // The data are ISO 8601 durations: 24 hours, 7 days and 30 days. This string, not the visible
  // text, is compared with the loaded period and written back on save, so translating the captions
  // does not affect what is stored.
  const std::pair<const char*, const char*> periods[] = {
      {"Every day", "PT24H"}, {"Every week", "P7D"}, {"Every month", "P30D"}};
  for (const auto& [text, data] : periods)
    CheckPeriodComboBox->addItem(QCoreApplication::translate("CSettingsDialog", text), QString::fromLatin1(data));
  CheckPeriodComboBox->setCurrentIndex(0);

  ShareTextLabel->setText(QCoreApplication::translate("CSettingsDialog",
                                                      "Please keep this option turned on to help us improve %1. "
                                                      "Collected statistics do not contain personal information.")
                              .arg(QString::fromStdString(GetProductDisplayName())));

  // Disabling keeps the user from changing the mode, while setChecked() from code still works on a
  // disabled button.
  RWRadioButton->setEnabled(false);
  RORadioButton->setEnabled(false);
  RORadioButton->setChecked(true);

  ServiceLayer::GetSettings(m_settings, false);
  // This box has a fixed caption, so unlike the switches it can be set before any signal is
  // connected.
  UpdateAutoCheckBox->setChecked(m_settings.AutoUpdate);

  QString period = QString::fromStdU16String(m_settings.CheckUpdatePeriod);
  // Finds the first entry whose data equals the loaded period; the test on match ends the loop at
  // the first hit. The comparison is of text, not of duration: "P7D" gives index 1, whereas "P1D"
  // matches nothing although PT24H is also one day.
  int match = -1;
  for (int i = 0; i < CheckPeriodComboBox->count() && match < 0; ++i)
    if (CheckPeriodComboBox->itemData(i).toString() == period) match = i;
  if (match < 0) {
    // A period outside the list gets an entry of its own, so that saving without touching the
    // combo writes the same value back instead of a listed one. With "P1D" the three entries
    // become four and match is 4 - 1 = 3.
    CheckPeriodComboBox->addItem(QCoreApplication::translate("CSettingsDialog", "Current customer updates interval"),
                                 period);
    match = CheckPeriodComboBox->count() - 1;
  }
  CheckPeriodComboBox->setCurrentIndex(match);

  setPalette(MakeAccentPalette());
  // Hidden ahead of the size calculation, because layouts give no room to hidden widgets. Hiding
  // them after setFixedSize() would leave the height of their row in the dialog.
  CheckNowButton->hide();
  LastCheckLabel->hide();
  setFixedSize(sizeHint());

  connect(CheckNowButton, &QPushButton::clicked, this, &CSettingsDialog::OnCheckForUpdatesSlot);
  connect(okButton, &QPushButton::clicked, this, &CSettingsDialog::OnAcceptSlot);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Connected before the switches are set below, so that a loaded true reaches the caption through
  // the slot. With Automount true the box goes from 0 to 2, the slot receives 2 and the text
  // becomes "On".
  connect(MountAutoCheckBox, &QCheckBox::stateChanged, this, &CSettingsDialog::AutoMountChangedSlot);
  connect(ShareCheckBox, &QCheckBox::stateChanged, this, &CSettingsDialog::ShareMountChangedSlot);
  connect(LogCheckBox, &QCheckBox::stateChanged, this, &CSettingsDialog::LogUpdateChangedSlot);

  setMaximumHeight(sizeHint().height());

  RORadioButton->setChecked(m_settings.ReadOnly);
  MountAutoCheckBox->setChecked(m_settings.Automount);
  ShareCheckBox->setChecked(m_settings.CollectAnonymStatistics);
  LogCheckBox->setChecked(m_settings.Logging);
}

CSettingsDialog::~CSettingsDialog() = default;

// Mirrors the loading in the constructor. A new setting needs a line in both places; without one
// here, it would be saved with the value it was loaded with, whatever the user chose.
void CSettingsDialog::OnAcceptSlot() {
  // The entry's data is taken, not its caption, so the stored value is the duration string.
  QString period = CheckPeriodComboBox->currentData().toString();
  m_settings.ReadOnly = RORadioButton->isChecked();
  m_settings.Automount = MountAutoCheckBox->isChecked();
  m_settings.CollectAnonymStatistics = ShareCheckBox->isChecked();
  m_settings.Logging = LogCheckBox->isChecked();
  m_settings.AutoUpdate = UpdateAutoCheckBox->isChecked();
  m_settings.CheckUpdatePeriod = period.toStdU16String();
  // The settings are the machine's: the desktop user's GUI asks the service,
  // and polkit decides. A save that did not happen is said.
  if (uint32_t status = ServiceLayer::SetSettings(m_settings)) {
    // The reason may come back empty; the message then gives the status number instead, so the
    // user still has something to report.
    const QString reason = ServiceStatusText(status);
    ShowMessageBox(this, tr("Settings"),
                   reason.isEmpty() ? tr("The settings could not be stored (error %1).").arg(status)
                                    : tr("The settings could not be stored. %1").arg(reason));
  }
  // Reached after a failed store as well, once the message is closed, so an accepted result does
  // not tell the caller that the record was stored.
  accept();
}

void CSettingsDialog::OnCheckForUpdatesSlot() {
  // The full path is built from the program folder, so the updater is not looked up in PATH.
  StartDetached(QString::fromStdU16String(ServiceLayer::ProgramFolder()) + QStringLiteral("/Updater"),
                {QStringLiteral("-ckup")});
}

// These slots run on stateChanged, so the captions follow both the user's clicks and setChecked()
// calls from code.
void CSettingsDialog::AutoMountChangedSlot(int state) { MountAutoCheckBox->setText(onOff(state)); }
void CSettingsDialog::ShareMountChangedSlot(int state) { ShareCheckBox->setText(onOff(state)); }
void CSettingsDialog::LogUpdateChangedSlot(int state) { LogCheckBox->setText(onOff(state)); }
