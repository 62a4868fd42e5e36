/*
 * Asks for a volume's password or recovery key and has the service unlock it. UnlockAndMount first
 * sends an empty secret and opens the dialog only when the answer says the volume is locked. In
 * the dialog, UnlockSlot builds the request, wipes the typed text and hands the request to a pool
 * thread; m_watcher then brings the answer to onAnswer on the GUI thread, which accepts or says
 * what went wrong. m_request is held from sending to answer, and its bytes are wiped in onAnswer
 * or, if the dialog goes first, in the destructor.
 */
#include "dialogs/CUnlockDialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <string_view>

#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "common/MounterError.h"
#include "dialogs/DialogPieces.h"
#include "platform/Crypto.h"

namespace {

QString text(const char* source) { return QCoreApplication::translate("UnlockDialog", source); }

void wipeRequest(PipeRequest& request) {
  platform::crypto::wipe(const_cast<uint8_t*>(request.bytes().data()), request.bytes().size());
}

// An empty sender means the real service call. UnlockAndMount's first question and the dialog's
// worker both go through here, so a given sender replaces both.
ServiceLayer::UnlockResult sendWith(const CUnlockDialog::Sender& sender, PipeRequest& request) {
  return sender ? sender(request) : ServiceLayer::SendUnlock(request);
}

}  // namespace

// Creates the widgets at unscaled sizes and nests the layouts. The constructor scales them and
// installs MainLayout, which belongs to no widget until then.
void CUnlockDialog::buildForm() {
  QWidget* content = m_contentWidget;
  SetUpFormContent(content, "UnlockDialog");
  content->setMinimumSize(400, 0);
  content->setMaximumWidth(400);

  ui.MainLayout = new QVBoxLayout();
  ui.MainLayout->setObjectName(QStringLiteral("MainLayout"));
  ui.MainLayout->setSpacing(8);
  ui.MainLayout->setContentsMargins(24, 20, 24, 24);
  ui.TitleLabel = NamedWidget(new QLabel(content), "TitleLabel", 14);
  ui.TitleLabel->setWordWrap(true);
  ui.TextLabel = NamedWidget(new QLabel(content), "TextLabel", 10);
  ui.TextLabel->setWordWrap(true);
  ui.HintLabel = NamedWidget(new QLabel(content), "HintLabel", 10);
  ui.HintLabel->setWordWrap(true);
  // The hint is text stored with the volume, so it is shown literally; Qt's automatic detection
  // would render tags in it as rich text.
  ui.HintLabel->setTextFormat(Qt::PlainText);

  auto* choice = new QHBoxLayout();
  choice->setObjectName(QStringLiteral("SecretChoiceLayout"));
  ui.PasswordButton = NamedWidget(new QRadioButton(content), "PasswordButton", 10);
  ui.PasswordButton->setText(text("Password"));
  // Both radio buttons have the same parent, so Qt keeps them exclusive: checking one unchecks the
  // other.
  ui.PasswordButton->setChecked(true);
  ui.RecoveryKeyButton = NamedWidget(new QRadioButton(content), "RecoveryKeyButton", 10);
  ui.RecoveryKeyButton->setText(text("Recovery key"));
  choice->addWidget(ui.PasswordButton);
  choice->addWidget(ui.RecoveryKeyButton);
  choice->addStretch();

  ui.SecretEdit = NamedWidget(new QLineEdit(content), "SecretEdit", 11);
  ui.SecretEdit->setEchoMode(QLineEdit::Password);
  ui.SecretEdit->setMaxLength(static_cast<int>(kMountPointUnits - 1));
  ui.SecretEdit->setMinimumHeight(28);

  ui.MessageLabel = NamedWidget(new QLabel(content), "MessageLabel", 10);
  ui.MessageLabel->setWordWrap(true);
  ui.MessageLabel->setTextFormat(Qt::PlainText);
  QPalette red = ui.MessageLabel->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) red.setColor(group, QPalette::WindowText, QColor(200, 40, 30));
  ui.MessageLabel->setPalette(red);

  ui.ButtonsLayout = new QHBoxLayout();
  ui.ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ui.ButtonsLayout->setSpacing(6);
  ui.ButtonsLayout->setContentsMargins(0, 8, 0, 0);
  ui.UnlockButton = MakeFlatFormButton(content, "UnlockButton", text("Unlock"), QColor(0, 133, 115), QColor(Qt::white));
  ui.CancelButton = MakeFlatFormButton(content, "CancelButton", text("Cancel"), QColor(202, 202, 202));
  for (QPushButton* b : {ui.UnlockButton, ui.CancelButton}) b->setMinimumSize(140, 32);
  ui.ButtonsLayout->addWidget(ui.UnlockButton);
  ui.ButtonsLayout->addStretch();
  ui.ButtonsLayout->addWidget(ui.CancelButton);

  ui.MainLayout->addWidget(ui.TitleLabel);
  ui.MainLayout->addWidget(ui.TextLabel);
  ui.MainLayout->addWidget(ui.HintLabel);
  ui.MainLayout->addLayout(choice);
  ui.MainLayout->addWidget(ui.SecretEdit);
  ui.MainLayout->addWidget(ui.MessageLabel);
  ui.MainLayout->addLayout(ui.ButtonsLayout);
}

// The width is taken last, from the size hint with the message line already shown. Only the width
// is fixed, so a longer hint or message can still change the height.
CUnlockDialog::CUnlockDialog(QWidget* parent, const DisksControlItemData& volume, const QString& hint, Sender sender)
    : QBorderlessDialog(parent), m_volume(volume), m_sender(std::move(sender)) {
  buildForm();
  const float f = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(ui.UnlockButton), static_cast<QWidget*>(ui.CancelButton),
                     static_cast<QWidget*>(ui.SecretEdit)})
    ScaleWidgetSize(w, f);
  ScaleLayout(ui.ButtonsLayout, f);
  ScaleLayout(ui.MainLayout, f);
  m_contentWidget->setLayout(ui.MainLayout);
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);

  const QString name = QString::fromStdU16String(volume.name);
  ui.TitleLabel->setText(text("Unlock \u201c%1\u201d").arg(name));
  ui.TextLabel->setText(text("The volume is encrypted. Enter its password, or its personal recovery key, to mount "
                             "it. Nothing is kept once it is unmounted."));
  setHint(hint);
  ui.MessageLabel->hide();
  ui.SecretEdit->setPlaceholderText(text("Password"));
  // One connection serves both choices: picking the recovery key unchecks the password button,
  // which arrives here as false.
  connect(ui.PasswordButton, &QRadioButton::toggled, this, [this](bool password) {
    ui.SecretEdit->setPlaceholderText(password ? text("Password") : text("Recovery key"));
    ui.SecretEdit->setFocus();
  });
  connect(ui.UnlockButton, &QPushButton::clicked, this, &CUnlockDialog::UnlockSlot);
  connect(ui.SecretEdit, &QLineEdit::returnPressed, this, &CUnlockDialog::UnlockSlot);
  connect(ui.CancelButton, &QPushButton::clicked, this, &CUnlockDialog::reject);
  connect(&m_watcher, &QFutureWatcherBase::finished, this, &CUnlockDialog::onAnswer);
  ui.UnlockButton->setDefault(true);
  ui.SecretEdit->setFocus();
  setPalette(MakeAccentPalette());
  // The message line comes and goes: room for two lines of it from the start.
  ui.MessageLabel->setMinimumHeight(2 * ui.MessageLabel->fontMetrics().lineSpacing());
  ui.MessageLabel->show();
  setFixedWidth(sizeHint().width());
}

// Disconnecting first keeps a late finish from calling onAnswer on a dialog being destroyed.
// Waiting comes before the wipe because the worker may still be reading the request's bytes, so
// destroying the dialog during a send blocks until the sender returns.
CUnlockDialog::~CUnlockDialog() {
  m_watcher.disconnect(this);
  m_watcher.waitForFinished();
  if (m_request) wipeRequest(*m_request);
}

void CUnlockDialog::setHint(const QString& hint) {
  ui.HintLabel->setText(hint.isEmpty() ? text("The volume has no password hint.") : text("Hint: %1").arg(hint));
}

// serviceTooOld outranks the status. An empty text means success, which UnlockAndMount takes as
// nothing to show. The kind of secret changes only the wrong-secret and missing-secret texts;
// other statuses use ServiceStatusText, with mounterErrorMessage and a full stop as the fallback.
QString CUnlockDialog::AnswerText(const ServiceLayer::UnlockResult& result, bool recoveryKey) {
  if (result.serviceTooOld)
    return text("The running service cannot unlock encrypted volumes: update Tessory to unlock this volume.");
  switch (result.status) {
    case MOUNTER_OK: return {};
    case MOUNTER_WRONG_PASSWORD: return recoveryKey ? text("Wrong recovery key") : text("Wrong password");
    case MOUNTER_VOLUME_LOCKED: return recoveryKey ? text("Enter the recovery key.") : text("Enter the password.");
    default: break;
  }
  QString said = ServiceStatusText(result.status);
  if (said.isEmpty()) said = QString::fromStdString(mounterErrorMessage(result.status)) + QLatin1Char('.');
  return said;
}

void CUnlockDialog::setSending(bool sending) {
  for (QWidget* w : {static_cast<QWidget*>(ui.UnlockButton), static_cast<QWidget*>(ui.CancelButton),
                     static_cast<QWidget*>(ui.SecretEdit), static_cast<QWidget*>(ui.PasswordButton),
                     static_cast<QWidget*>(ui.RecoveryKeyButton)})
    w->setEnabled(!sending);
  if (sending) ui.MessageLabel->setText(text("Unlocking\u2026"));
}

void CUnlockDialog::UnlockSlot() {
  // A second start would replace the m_request that onAnswer and the destructor have to wipe.
  if (IsSending()) return;
  const bool recoveryKey = ui.RecoveryKeyButton->isChecked();
  if (ui.SecretEdit->text().isEmpty()) {
    // An empty field is answered locally through a made-up locked status, which yields "Enter the
    // password." or "Enter the recovery key."; nothing is sent.
    ui.MessageLabel->setText(AnswerText({MOUNTER_VOLUME_LOCKED, {}, false}, recoveryKey));
    return;
  }
  // Take the text out of the line edit: once it holds nothing, this QString
  // is the only owner of the buffer it typed into, which can then be
  // overwritten in place.
  QString secret = ui.SecretEdit->text();
  ui.SecretEdit->setText(QString());
  m_request = std::make_shared<PipeRequest>();
  const bool fits = ServiceLayer::MakeUnlockRequest(
      m_volume, recoveryKey ? ServiceLayer::UnlockSecret::RecoveryKey : ServiceLayer::UnlockSecret::Password,
      std::u16string_view(reinterpret_cast<const char16_t*>(secret.utf16()), static_cast<size_t>(secret.size())),
      *m_request);
  // The size counts UTF-16 units and is turned into bytes: 8 units are 16 bytes. The wipe follows
  // MakeUnlockRequest, which reads this buffer, and precedes the check of fits so that a refused
  // secret is overwritten too.
  platform::crypto::wipe(secret.data(), static_cast<size_t>(secret.size()) * sizeof(QChar));
  secret.clear();
  if (!fits) {
    m_request.reset();
    ui.MessageLabel->setText(text("The secret is too long."));
    return;
  }
  m_sentRecoveryKey = recoveryKey;
  setSending(true);
  // The worker gets its own copy of the sender and a share in the request, so it touches no member
  // of the dialog.
  Sender sender = m_sender;
  std::shared_ptr<PipeRequest> request = m_request;
  m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                        [sender, request] { return sendWith(sender, *request); }));
}

void CUnlockDialog::onAnswer() {
  if (m_request) wipeRequest(*m_request);
  m_request.reset();
  ServiceLayer::UnlockResult result = m_watcher.result();
  m_lastStatus = result.status;
  setSending(false);
  // An answer without a hint leaves the one already shown.
  if (!result.hint.empty()) setHint(QString::fromStdU16String(result.hint));
  if (!result.serviceTooOld && result.status == MOUNTER_OK) {
    ui.MessageLabel->clear();
    accept();
    return;
  }
  // Has to follow setSending(false), which has just enabled the button again.
  if (result.serviceTooOld) ui.UnlockButton->setEnabled(false);
  ui.MessageLabel->setText(AnswerText(result, m_sentRecoveryKey));
  ui.SecretEdit->setFocus();
}

// Escape arrives here too, without passing through the disabled Cancel button, so disabling that
// button is not enough.
void CUnlockDialog::reject() {
  // The service is already working on it; its answer decides what happened.
  if (IsSending()) return;
  QBorderlessDialog::reject();
}

// Only MOUNTER_VOLUME_LOCKED from a new enough service leads to the dialog; any other first answer
// is returned as it is, after a message box if AnswerText has something to say. The first request
// runs on the calling thread and blocks it, while the dialog's requests run on the pool. An
// accepted dialog gives a plain 0, a cancelled one -1 even if earlier tries failed with a status.
int64_t UnlockAndMount(QWidget* parent, const DisksControlItemData& volume, const CUnlockDialog::Sender& sender) {
  // An empty secret: the service tries nothing and answers with the hint.
  PipeRequest ask;
  ServiceLayer::MakeUnlockRequest(volume, ServiceLayer::UnlockSecret::Password, {}, ask);
  const ServiceLayer::UnlockResult first = sendWith(sender, ask);
  const QString title = QCoreApplication::translate("UnlockDialog", "Unlocking");
  if (first.serviceTooOld || first.status != MOUNTER_VOLUME_LOCKED) {
    const QString said = CUnlockDialog::AnswerText(first, false);
    if (!said.isEmpty()) ShowMessageBox(parent, title, said);
    return first.status;
  }
  CUnlockDialog dialog(parent, volume, QString::fromStdU16String(first.hint), sender);
  if (dialog.exec() != QDialog::Accepted) return -1;
  // The list is asked again as after a notification: the service announces
  // the changes that mount and unmount requests make, and this mount came by
  // another request.
  PostCustomEvent(QCoreApplication::instance(), kEventDevicesChanged);
  return 0;
}
