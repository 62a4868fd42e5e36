#pragma once
// The updater's only window: offers a release with its notes, downloads it
// with progress, hands over to the work-folder copy, and shows the progress
// and result of the uninstall and the install. The worker threads reach it
// only through UpdaterEventSink, as queued events.
#include <QEvent>
#include <QMainWindow>
#include <QPoint>
#include <cstdint>

#include "BorderlessMouse.h"
#include "InstallContext.h"
#include "Ui_UpdaterQt.h"
#include "UpdaterEventSink.h"

class QPushButton;
class qtNetTextBrowser;

// Download progress: bytes done, then bytes total.
class CProgressEvent : public QEvent {
 public:
  CProgressEvent(uint32_t done, uint32_t total)
      : QEvent(QEvent::Type(kEventDownloadProgress)), done(done), total(total) {}
  uint32_t done;
  uint32_t total;
};

class UpdaterQt : public QMainWindow, public UpdaterEventSink {
  Q_OBJECT

 public:
  UpdaterQt(QWidget* parent, const UpdateRecord& record);
  ~UpdaterQt() override;

  // Entry states, chosen by the start-up.
  void showNewVersion();
  // Up to date; without an installed version to compare with, showNotConfigured.
  void showUpToDate();
  // "Update Error!" with the configuration error: no installed version is known.
  void showNotConfigured();

  // The states the events lead to.
  void showDownloading();
  void showReadyToInstall();
  void showUpdateError();
  void showBusy(const QString& text);
  void showResult(const QString& text);
  void showDownloadProgress(uint32_t done, uint32_t total);

  // What a press at a screen point means (the hit-test codes of the frameless dialogs).
  int HitTest(QPoint screenPoint) const;
  const InstallContext& context() const { return m_context; }
  qtNetTextBrowser* browser() const { return m_browser; }
  bool restartNeeded() const { return m_restartNeeded; }
  float dpiScale() const { return m_dpiScale; }

  Ui_UpdaterQt ui;

  // From the worker threads, with the post lock held: queues the event.
  void deliver(int type, uint32_t done, uint32_t total) override;

 public slots:
  void OnUpdateHeightSlot();
  void OnCloseButtonSlot();
  void OnSkipVersionSlot();
  void OnRemindLaterSlot();
  void OnInstallSlot();
  void OnRunInstallerSlot();

 protected:
  bool event(QEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void showErrorMessage(const QString& title, const QString& text);
  void showErrorPage(const QString& message);
  // The message is hidden when empty. Empty: the progress page without bar or
  // text, which only keeps the window's height.
  enum class Page { Notes, Empty, Bar, BarAndText };
  void showPage(const QString& title, const QString& message, Page page);
  // Hides every other button; `text` (when given) and the enabled state go to
  // this one, which is the default button when enabled.
  void showOnly(QPushButton* button, const QString& text, bool enabled);
  void resizeToMinimum();
  void nudgeWidth();
  bool handleWindowMouse(QEvent* event);
  void trace(const QString& line) const;

  InstallContext m_context;
  qtNetTextBrowser* m_browser = nullptr;
  float m_dpiScale = 1.0f;
  bool m_done = false;
  bool m_restartNeeded = false;
  bool m_readyShown = false;
  bool m_windowFiltered = false;
  BorderlessMouse m_mouse;
};
