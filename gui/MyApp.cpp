/*
 * Carries outside requests to the main window. Service notifications and the show event reach the
 * application object as custom events, and MyApp::event either passes them to the window's
 * CustomEvent or quits. MyAppListener waits on its own thread and only posts events, so the window
 * is touched on the GUI thread alone.
 */
#include "MyApp.h"

#include <QFile>
#include <QIcon>
#include <QTextCodec>
#include <QTranslator>

#include "DravikQtGuiClient.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "platform/NamedEvent.h"

MyApp::MyApp(int& argc, char** argv, std::shared_ptr<backoffice::BackOfficeManager> manager,
             std::shared_ptr<CAnalyticsSender> sender, bool startHidden)
    : QApplication(argc, argv) {
  EnsureGuiResources();
  setWindowIcon(QIcon(QStringLiteral(":/Resources/logo_Dravik.png")));
  setApplicationDisplayName(QString::fromStdString(GetProductDisplayName()));
  // Closing or hiding the window must not end the program; event() does that.
  setQuitOnLastWindowClosed(false);
  // The locale codec stays the system's (UTF-8 here): names of files, volumes
  // and process arguments pass through it unchanged. The log says which it is.
  if (QTextCodec* codec = QTextCodec::codecForLocale()) LogPrintf("locale codec %s", codec->name().constData());

  // Installed before the window is built, so that texts it translates while being built are found.
  installTranslation(QStringLiteral("DravikUI_lang.qm"));
  installTranslation(QStringLiteral("qtbase.qm"));

  m_mainWindow = new DravikQtGuiClient(std::move(manager), std::move(sender));
  if (startHidden)
    m_mainWindow->hide();
  else
    m_mainWindow->show();

  ServiceLayer::AttachApplication(this);
  ServiceLayer::StartNotifyServer(kEventDevicesChanged, kEventServiceStopping, kEventQuit);
  // Asks for the first device list without waiting for a notification.
  m_mainWindow->CustomEvent(kEventDevicesChanged);
}

MyApp::~MyApp() {
  // Notifications are shut off before the window they lead to is deleted.
  ServiceLayer::DetachApplication();
  ServiceLayer::StopNotifyServer();
  delete m_mainWindow;
}

void MyApp::installTranslation(const QString& fileName) {
  if (!QFile::exists(fileName)) return;
  auto* translator = new QTranslator(this);
  [[maybe_unused]] bool loaded = translator->load(fileName);
  installTranslator(translator);
}

bool MyApp::event(QEvent* e) {
  const int type = static_cast<int>(e->type());
  if (type == QEvent::Close || type == kEventQuit) {
    closeAllWindows();
    // This is QCoreApplication::exit: it ends the event loop and returns here, so destructors
    // still run.
    exit(0);
    return true;
  }
  if (type == kEventDevicesChanged || type == kEventServiceStopping || type == kEventShowMainWindow) {
    if (m_mainWindow) m_mainWindow->CustomEvent(type);
    return true;
  }
  return QApplication::event(e);
}

MyAppListener::MyAppListener(QObject* parent, platform::NamedEvent& showEvent)
    : QThread(parent), m_showEvent(showEvent) {}

MyAppListener::~MyAppListener() { Stop(); }

void MyAppListener::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (m_stop.exchange(true)) return;
  // The flag is already set, so run() sees it as soon as this wakes it.
  m_showEvent.setThis();
  wait(500);
}

void MyAppListener::run() {
  while (!m_stop.load()) {
    if (!m_showEvent.wait()) return;
    // Tested again because Stop() wakes the wait too, and that must not show the window.
    if (m_stop.load()) return;
    PostCustomEvent(QCoreApplication::instance(), kEventShowMainWindow);
  }
}

bool SignalRunningInstanceToClose() {
  return platform::NamedEvent::set(kCloseEventName);
}
