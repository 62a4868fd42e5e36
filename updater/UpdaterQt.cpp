/*
 * Drives the update window from the offer through the download and the install to the result or an
 * error. Each show method sets up one state through showPage and showOnly and then fits the
 * height. The button slots start the worker threads, which report through deliver(); that only
 * queues an event, so event() changes the widgets on the window's own thread. m_readyShown, m_done
 * and m_restartNeeded carry what happened earlier into later events and the Close button. The
 * window has no system frame, so mouse presses are caught on the native window and turned into
 * moves and resizes.
 */
#include "UpdaterQt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include "DpiScaling.h"
#include "InstallSteps.h"
#include "QBorderlessDialog.h"
#include "UpdateKey.h"
#include "UpdaterWindowLogic.h"
#include "dialogs/CMessageDialog.h"
#include "platform/Process.h"
#include "platform/User.h"
#include "qtNetTextBrowser.h"

namespace {
// An absolute path, so that the user's PATH has no say in which program asks for elevation.
constexpr const char* kPkexecProgram = "/usr/bin/pkexec";
}  // namespace

UpdaterQt::UpdaterQt(QWidget* parent, const UpdateRecord& record)
    : QMainWindow(parent), m_context(InstallContext::fromRecord(record)) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint);
  ui.setupUi(this);

  // Kept in a member because OnUpdateHeightSlot needs the same factor later for the height of the
  // release notes.
  m_dpiScale = GetDpiScale();
  // Minimum sizes from the form are for a scale of 1: at 1.5 a minimum of 401 becomes 601, the
  // fraction being cut off.
  setMinimumSize(static_cast<int>(static_cast<float>(minimumWidth()) * m_dpiScale),
                 static_cast<int>(static_cast<float>(minimumHeight()) * m_dpiScale));
  ScaleWidgetSize(ui.Tab1, m_dpiScale);
  ScaleWidgetSize(ui.Tab2, m_dpiScale);
  ScaleLayout(ui.MainLayout, m_dpiScale);
  ScaleLayout(ui.Tab1Layout, m_dpiScale);
  ScaleLayout(ui.Tab2Layout, m_dpiScale);

  ui.centralWidget->setLayout(ui.ShadowLayout);
  ui.BordersWidget->setLayout(ui.BordersLayout);
  ui.ClientArea->setLayout(ui.MainLayout);
  ui.Tab1->setLayout(ui.Tab1Layout);
  ui.Tab2->setLayout(ui.Tab2Layout);
  ui.ReleaseNotesPanel->setLayout(ui.ReleaseNotesLayout);

  m_browser = new qtNetTextBrowser(ui.ReleaseNotesPanel);
  m_browser->setObjectName(QStringLiteral("ReleaseNotesBrowser"));
  m_browser->setStyleSheet(QStringLiteral("border: none; "));
  m_browser->setAutoFillBackground(true);
  m_browser->setContentsMargins(0, 0, 0, 0);
  m_browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui.ReleaseNotesLayout->addWidget(m_browser);

  connect(ui.CloseButton, &QPushButton::clicked, this, &UpdaterQt::OnCloseButtonSlot);
  connect(ui.SkipVersionButton, &QPushButton::clicked, this, &UpdaterQt::OnSkipVersionSlot);
  connect(ui.RemindLaterButton, &QPushButton::clicked, this, &UpdaterQt::OnRemindLaterSlot);
  connect(ui.InstallButton, &QPushButton::clicked, this, &UpdaterQt::OnInstallSlot);
  connect(ui.RunInstallerButton, &QPushButton::clicked, this, &UpdaterQt::OnRunInstallerSlot);
  // Loading the notes changes the text, so the window's height follows without the loader asking
  // for it.
  connect(m_browser, &QTextBrowser::textChanged, this, &UpdaterQt::OnUpdateHeightSlot);

  ui.Tab1->hide();
  ui.Tab2->show();
  ui.CloseButton->hide();
  ui.RunInstallerButton->hide();

  // The shadow: a transparent margin around the border, drawn by the effect.
  ui.centralWidget->setAttribute(Qt::WA_TranslucentBackground);
  SetWindowShadow(this, ui.centralWidget, ui.ShadowLayout, 7, 3);

  // Last, when every widget exists: from here on a worker's post can reach this window.
  UpdaterEventSink::attach(this);
}

// Detached first: a worker still running finds no window from here on.
UpdaterQt::~UpdaterQt() { UpdaterEventSink::detach(this); }

// Runs on the worker's thread, so it touches no widget. postEvent takes ownership of the event,
// which therefore has to come from the heap. Only progress carries numbers; for the other types
// the type alone is the message, and `done` and `total` are dropped.
void UpdaterQt::deliver(int type, uint32_t done, uint32_t total) {
  QEvent* event = type == kEventDownloadProgress ? new CProgressEvent(done, total) : new QEvent(QEvent::Type(type));
  QCoreApplication::postEvent(this, event);
}

void UpdaterQt::trace(const QString& line) const {
  // For tests and support: the states the window goes through, one a line.
  if (std::getenv("TESSORY_UPDATER_TRACE")) {
    std::printf("%s\n", line.toUtf8().constData());
    // Flushed line by line, since stdout into a pipe is buffered and a reader waiting for a state
    // would not see it in time.
    std::fflush(stdout);
  }
}

// Goes one pixel wider and back, for instance 500, 501, 500, so the width really changes twice.
// setFixedWidth sets the minimum and the maximum together, which leaves the width locked at the
// old value afterwards.
void UpdaterQt::nudgeWidth() {
  int w = width();
  setFixedWidth(w + 1);
  setFixedWidth(w);
}

// Callers whose content changed the height needed set a new minimum height first; otherwise the
// window shrinks to the minimum it already had.
void UpdaterQt::resizeToMinimum() {
  resize(width(), minimumHeight());
  nudgeWidth();
}

// Exactly one of the two tabs is visible afterwards: Tab2 for Notes, Tab1 for the rest. Within
// Tab1, Bar shows the bar alone, BarAndText adds the label and Empty shows neither. An empty
// message hides its label, so that it takes no room in the layout.
void UpdaterQt::showPage(const QString& title, const QString& message, Page page) {
  ui.TitleLabel->setText(title);
  ui.MessageLabel->setText(message);
  ui.MessageLabel->setVisible(!message.isEmpty());
  ui.Tab1->setVisible(page != Page::Notes);
  ui.ProgressBar->setVisible(page == Page::Bar || page == Page::BarAndText);
  ui.ProgressLabel->setVisible(page == Page::BarAndText);
  ui.Tab2->setVisible(page == Page::Notes);
}

// Leaves one of the five buttons visible. An empty text keeps the caption the button has, and a
// disabled button is not made the default either. All defaults are cleared first so that a button
// of the previous state does not keep the Enter key.
void UpdaterQt::showOnly(QPushButton* theButton, const QString& text, bool enabled) {
  for (QPushButton* b :
       {ui.SkipVersionButton, ui.RemindLaterButton, ui.InstallButton, ui.CloseButton, ui.RunInstallerButton}) {
    b->setVisible(b == theButton);
    b->setDefault(false);
  }
  if (!text.isEmpty()) theButton->setText(text);
  theButton->setEnabled(enabled);
  theButton->setDefault(enabled);
}

void UpdaterQt::showNewVersion() {
  trace("state showNewVersion");
  const UpdateRecord& record = m_context.record;
  showPage(tr("A new version of %1 is available!").arg(QString::fromStdU16String(record.title)),
           updater_window::newVersionMessage(record), Page::Notes);
  showOnly(ui.InstallButton, {}, true);
  // Has to follow showOnly, which has just hidden these two.
  ui.SkipVersionButton->show();
  ui.RemindLaterButton->show();
  if (!record.bannerHtml.empty()) {
    m_browser->setReleaseNotes(QString::fromUtf8(record.bannerHtml.data(), static_cast<int>(record.bannerHtml.size())));
    OnUpdateHeightSlot();
  } else {
    // showPage hid Tab1 for this page, so now neither tab is shown. The size hint is taken after
    // the hiding, or it would still count the empty notes panel.
    ui.Tab2->hide();
    setMinimumHeight(sizeHint().height());
    resizeToMinimum();
  }
}

// Without an installed version nothing can be called up to date, so a direct call is turned into
// the error page as well.
void UpdaterQt::showUpToDate() {
  if (m_context.record.installedVersion.empty()) {
    showNotConfigured();
    return;
  }
  trace("state showUpToDate");
  showPage(tr("You're up to date!"), updater_window::upToDateMessage(m_context.record), Page::Empty);
  showOnly(ui.CloseButton, tr("Close"), true);
  resizeToMinimum();
}

void UpdaterQt::showDownloading() {
  trace("state showDownloading");
  showPage(tr("Downloading update..."), {}, Page::BarAndText);
  // This button runs OnCloseButtonSlot like any Close: m_done is still false, so the window closes
  // without a restart prompt, and the destructor's detach drops whatever the worker posts later.
  showOnly(ui.CloseButton, tr("Cancel"), true);
  setMinimumHeight(sizeHint().height());
  resizeToMinimum();
}

void UpdaterQt::showReadyToInstall() {
  trace("state showReadyToInstall");
  showPage(tr("Ready to install."), {}, Page::Bar);
  // A range of 0 to 1 with the value 1 fills the bar whatever range the download left behind.
  ui.ProgressBar->setRange(0, 1);
  ui.ProgressBar->setValue(1);
  showOnly(ui.RunInstallerButton, {}, true);
  m_readyShown = true;
  OnUpdateHeightSlot();
}

void UpdaterQt::showUpdateError() {
  trace("state showUpdateError");
  showErrorPage(tr("An error occurred in retrieving update information; are you connected to the internet? Please "
                   "try again later."));
}

void UpdaterQt::showNotConfigured() {
  trace("state showNotConfigured");
  showErrorPage(updater_window::upToDateMessage(m_context.record));
}

void UpdaterQt::showErrorPage(const QString& message) {
  showPage(tr("Update Error!"), message, Page::Empty);
  showOnly(ui.CloseButton, tr("Cancel"), true);
  OnUpdateHeightSlot();
}

void UpdaterQt::showBusy(const QString& text) {
  trace("state showBusy " + text);
  showPage(text, {}, Page::Empty);
  // Disabled while the installer works; showResult enables it again.
  showOnly(ui.CloseButton, tr("Close"), false);
  resizeToMinimum();
}

void UpdaterQt::showResult(const QString& text) {
  trace("state showResult " + text);
  showPage(text, {}, Page::Empty);
  showOnly(ui.CloseButton, tr("Close"), true);
  // Set only here, after a successful install: OnCloseButtonSlot offers the restart only when this
  // and m_restartNeeded are both true.
  m_done = true;
  OnUpdateHeightSlot();
}

void UpdaterQt::showDownloadProgress(uint32_t done, uint32_t total) {
  // The bar's present maximum goes in so that the view can tell whether the range has to be set at
  // all.
  updater_window::ProgressView view =
      updater_window::progressView(done, total, ui.ProgressBar->maximum(), tr("MB"));
  if (view.setRange) ui.ProgressBar->setRange(0, view.maximum);
  ui.ProgressBar->setValue(view.value);
  ui.ProgressBar->repaint();
  if (ui.ProgressLabel->text() != view.text) ui.ProgressLabel->setText(view.text);
}

void UpdaterQt::OnUpdateHeightSlot() {
  int height = sizeHint().height();
  int panelMinimum = ui.ReleaseNotesPanel->minimumHeight();
  // isHidden tells whether the tab itself was hidden, which holds even before the window is shown.
  // isVisible would be false then, and updaterMain calls showNewVersion before show().
  if (panelMinimum > 0 && !ui.Tab2->isHidden()) {
    int panelTop = ui.ReleaseNotesPanel->mapTo(this, QPoint(0, 0)).y();
    height = updater_window::heightForNotes(m_dpiScale, panelTop, panelMinimum);
  }
  resize(width(), height);
  nudgeWidth();
}

void UpdaterQt::OnCloseButtonSlot() {
  if (m_done && m_restartNeeded) {
    trace("restart prompt");
    CMessageDialog prompt(this);
    prompt.ui.cancelButton->setText(tr("Restart later"));
    prompt.ui.okButton->setText(tr("Restart now"));
    prompt.SetTitle(tr("To complete installation you need to restart computer"));
    prompt.SetText(QString());
    // Either answer goes on to close the window; only acceptance asks for the reboot first.
    if (prompt.exec() == QDialog::Accepted) {
      trace("restart requested");
      rebootComputer();
    }
  }
  close();
}

void UpdaterQt::OnSkipVersionSlot() {
  const UpdateRecord& record = m_context.record;
  UpdateKey key(record.title);
  std::string why;
  if (!addSkippedVersion(key, std::u16string(record.newVersion.begin(), record.newVersion.end()), &why)) {
    // The next check would offer this release again: say why it was not kept.
    std::fprintf(stderr, "Updater: cannot remember to skip version %s: %s\n", record.newVersion.c_str(), why.c_str());
    trace(QStringLiteral("skip not stored"));
  }
  close();
}

void UpdaterQt::OnRemindLaterSlot() { close(); }

// Reached by the Install button and, for "--download", directly from updaterMain. The window
// passes itself as the sink for the worker's events.
void UpdaterQt::OnInstallSlot() {
  // The check and the download run as the user who is logged on; only the
  // install step asks for root, through its own helper.
  showDownloading();
  startDownloadThread(m_context, this);
}

void UpdaterQt::OnRunInstallerSlot() {
  // The helper (pkexec, polkit's auth_admin) installs the package this window
  // downloaded as the user, handed over open; no window of ours runs as root.
  trace("state installing through the helper");
  // Built from the program's own folder, not the working directory: a program in /opt/app gives
  // /opt/app/utils/tessory-update.
  const std::string helper = QCoreApplication::applicationDirPath().toStdString() + "/utils/tessory-update";
  startHelperInstallThread(m_context, {kPkexecProgram, helper, "--install"}, this);
  // A result the worker posts early waits in this thread's event queue until the slot has
  // returned, so the busy page cannot cover the result page.
  showBusy(tr("Installing..."));
}

// Blocks until the user dismisses it, so event() closes the window only after the message has been
// read.
void UpdaterQt::showErrorMessage(const QString& title, const QString& text) {
  trace("error " + title);
  CMessageDialog dialog(this);
  dialog.ui.cancelButton->hide();
  dialog.SetTitle(title);
  dialog.SetText(text);
  dialog.exec();
}

bool UpdaterQt::event(QEvent* event) {
  // Compared as int because the updater's numbers are not named QEvent types; they lie above
  // QEvent::User, which is 1000, and so cannot clash with Qt's own events.
  switch (static_cast<int>(event->type())) {
    case kEventInstallRestart:
      // Set before the shared success steps, so that the Close button those steps enable already
      // knows of the restart.
      m_restartNeeded = true;
      [[fallthrough]];
    case kEventInstallDone:
      showResult(tr("Installation successfully completed"));
      scheduleCleanupAtReboot(m_context);
      return true;
    case kEventInstallNotAuthorised:
      showErrorMessage(tr("Installation has failed"), tr("Not authorised"));
      close();
      return true;
    case kEventInstallFailed:
      showErrorMessage(tr("Installation has failed"), tr("Something go wrong."));
      close();
      return true;
    case kEventDownloadProgress:
      // Progress after the ready page would give the filled bar a new range and value, so it is
      // swallowed. The cast holds because deliver() makes a CProgressEvent for this type and no
      // other.
      if (!m_readyShown) {
        auto* progress = static_cast<CProgressEvent*>(event);
        showDownloadProgress(progress->done, progress->total);
      }
      return true;
    case kEventUpdateError:
      showUpdateError();
      return true;
    case kEventReadyToInstall:
      showReadyToInstall();
      return true;
    default:
      return QMainWindow::event(event);
  }
}

// Mixes two coordinate systems: `outer` and the point are in screen pixels, while `clientTop` is
// counted from the window's top edge. The left margin stands for the shadow on all sides.
int UpdaterQt::HitTest(QPoint screenPoint) const {
  updater_window::WindowGeometry g;
  g.outer = geometry();
  g.shadowMargin = ui.ShadowLayout->contentsMargins().left();
  g.clientTop = ui.ClientArea->mapTo(this, QPoint(0, 0)).y();
  g.titleHeight = ui.TitleLabel->height();
  g.minimumSize = minimumSize();
  g.maximumSize = maximumSize();
  return updater_window::hitTest(g, screenPoint);
}

bool UpdaterQt::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  // X11 sends no hit-test request: presses are run through HitTest in eventFilter.
  return QMainWindow::nativeEvent(eventType, message, result);
}

void UpdaterQt::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The native window need not exist before the first show, so the filter cannot be installed in
  // the constructor. The flag keeps later shows from installing it again.
  if (!m_windowFiltered && windowHandle()) {
    windowHandle()->installEventFilter(this);
    m_windowFiltered = true;
  }
}

bool UpdaterQt::eventFilter(QObject* watched, QEvent* event) {
  // The native window gets mouse events before Qt hands them to the widgets, so returning true
  // here keeps a press from the button or label under it.
  if (watched == windowHandle() && handleWindowMouse(event)) return true;
  return QMainWindow::eventFilter(watched, event);
}

bool UpdaterQt::handleWindowMouse(QEvent* event) {
  QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Moves and releases matter only to a drag that startMove began, so m_mouse decides whether they
  // are used up.
  if (type != QEvent::MouseButtonPress) return m_mouse.followManualMove(this, mouse);
  if (mouse->button() != Qt::LeftButton) return false;
  int hit = HitTest(mouse->globalPos());
  if (hit == HIT_TRANSPARENT || hit == HIT_NOWHERE) return true;  // the shadow takes no clicks
  if (hit == HIT_CAPTION) {
    m_mouse.startMove(this, mouse->globalPos());
    return true;
  }
  return BorderlessMouse::startResize(this, hit);
}
