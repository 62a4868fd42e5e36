#pragma once
// Asks for the password (or the personal recovery key) of a locked APFS
// volume, with the hint the volume stores, and sends the unlock from a worker
// thread so the dialog stays live while the service derives the key. A wrong
// password is said in the dialog and the user tries again; the dialog closes
// accepted once the service has unlocked and mounted the volume.
//
// What is typed is held by the line edit's QString. Once the request is built
// the text is taken out of the line edit and its buffer overwritten; the
// request's bytes are wiped when it has been sent. Qt keeps copies of its own
// that no public call reaches (the key events, the line edit's undo steps):
// those are freed, not wiped.
#include <QFutureWatcher>
#include <functional>
#include <memory>

#include "DisksControlItemData.h"
#include "QBorderlessDialog.h"
#include "ServiceLayer.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class QHBoxLayout;

class CUnlockDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  // Sends a request and wipes it; ServiceLayer::SendUnlock unless a test puts its own.
  using Sender = std::function<ServiceLayer::UnlockResult(PipeRequest& request)>;

  CUnlockDialog(QWidget* parent, const DisksControlItemData& volume, const QString& hint, Sender sender = {});
  ~CUnlockDialog() override;

  // The last answer of the service (0 once unlocked; -1 before any).
  int64_t LastStatus() const { return m_lastStatus; }
  bool IsSending() const { return m_watcher.isRunning(); }

  // What the dialog says for an answer to an unlock with that kind of secret.
  static QString AnswerText(const ServiceLayer::UnlockResult& result, bool recoveryKey);

  struct Form {
    QVBoxLayout* MainLayout = nullptr;
    QLabel* TitleLabel = nullptr;
    QLabel* TextLabel = nullptr;
    QLabel* HintLabel = nullptr;
    QRadioButton* PasswordButton = nullptr;
    QRadioButton* RecoveryKeyButton = nullptr;
    QLineEdit* SecretEdit = nullptr;
    QLabel* MessageLabel = nullptr;
    QHBoxLayout* ButtonsLayout = nullptr;
    QPushButton* UnlockButton = nullptr;
    QPushButton* CancelButton = nullptr;
  } ui;

 public slots:
  void UnlockSlot();

 protected:
  void reject() override;

 private:
  void buildForm();
  void onAnswer();
  void setHint(const QString& hint);
  void setSending(bool sending);

  DisksControlItemData m_volume;
  Sender m_sender;
  std::shared_ptr<PipeRequest> m_request;
  QFutureWatcher<ServiceLayer::UnlockResult> m_watcher;
  int64_t m_lastStatus = -1;
  bool m_sentRecoveryKey = false;
};

// Mounting a locked volume: asks the service for the volume's hint, then runs
// the dialog. Answers that leave nothing to ask (an older service, a key in
// the Mac's security chip, a volume that is no longer locked, a refusal) are
// told in a message box. Returns the service's last status, or -1 when the
// user cancelled.
int64_t UnlockAndMount(QWidget* parent, const DisksControlItemData& volume,
                       const CUnlockDialog::Sender& sender = {});
