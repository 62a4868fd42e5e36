#include "UpdaterApp.h"

#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSharedMemory>
#include <QSystemSemaphore>
#include <cstdlib>
#include <cstring>

#include "UpdaterQt.h"
#include "platform/Paths.h"

namespace {

const char* const kProductTitle = "Tessory by Corvane Software (Preview)";
// The updater's own variable; longer values than the buffer the start-up
// reserves for it are not taken.
constexpr size_t kProgramDataLimit = 1024;

QString updaterKey(const char* suffix) {
  return QStringLiteral("CorvaneUpdater") + QString::fromLatin1(kProductCode) + QString::fromLatin1(suffix);
}

// The program's own folder: files the updater names relatively live there.
void enterProgramFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (char* slash = std::strrchr(path, '/')) {
    *slash = '\0';
    if (path[0] && ::chdir(path) != 0) return;
  }
}

}  // namespace

// The window icon, the program's only resource, lives in a static library:
// registered by name, or the linker drops it.
static void initUpdaterResources() { Q_INIT_RESOURCE(updater); }

UpdaterApp::UpdaterApp(int& argc, char** argv)
    : QApplication(argc, argv), m_productTitle(QString::fromLatin1(kProductTitle)) {
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();
  m_switches = parseSwitches(arguments);
  initUpdaterResources();
  setWindowIcon(QIcon(QStringLiteral(":/Resources/icon.png")));
  m_translator = std::make_unique<QTranslator>();
  if (m_translator->load(QStringLiteral("./updater_lang.qm")) ||
      m_translator->load(QCoreApplication::applicationDirPath() + QStringLiteral("/updater_lang.qm")))
    installTranslator(m_translator.get());
  else
    m_translator.reset();
}

UpdaterApp::~UpdaterApp() = default;

UpdaterSwitches UpdaterApp::parseSwitches(const QStringList& arguments) {
  UpdaterSwitches s;
  for (const QString& a : arguments) {
    if (a == QLatin1String("-i") || a == QLatin1String("--install")) s.installMode = true;
    if (a == QLatin1String("-u") || a == QLatin1String("--uninstall")) s.uninstallMode = true;
    if (a == QLatin1String("-ckup")) s.manualCheck = true;
  }
  s.automaticCheck = !s.installMode && !s.uninstallMode && !s.manualCheck;
  return s;
}

std::string UpdaterApp::languageCode() {
  QString code = QCoreApplication::translate("QObject", "LANG");
  if (code == QLatin1String("LANG")) return "EN";
  return code.toStdString();
}

UpdaterWindowChoice chooseUpdaterWindow(const UpdaterSwitches& switches, bool anotherInstanceRuns, bool answerEmpty,
                                        bool newVersionEmpty) {
  if (switches.installMode) return UpdaterWindowChoice::Installing;
  if (switches.uninstallMode) return UpdaterWindowChoice::Uninstalling;
  if (anotherInstanceRuns) return UpdaterWindowChoice::None;
  if (!answerEmpty && !newVersionEmpty) return UpdaterWindowChoice::NewVersion;
  if (switches.manualCheck) return UpdaterWindowChoice::UpToDate;
  return UpdaterWindowChoice::None;
}

bool anotherUpdaterRuns() {
  static QSystemSemaphore lock(updaterKey("_LOCK"), 1, QSystemSemaphore::Open);
  static QSharedMemory segment(updaterKey("_SMEM"));
  lock.acquire();
  {
    // Attaching and detaching removes a segment a killed instance left behind.
    QSharedMemory stale(updaterKey("_SMEM"));
    if (stale.attach(QSharedMemory::ReadWrite)) stale.detach();
  }
  lock.release();

  lock.acquire();
  bool another = !segment.create(8, QSharedMemory::ReadWrite);
  if (!another) {
    const uint64_t pid = static_cast<uint64_t>(QCoreApplication::applicationPid());
    auto* bytes = static_cast<unsigned char*>(segment.data());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  }
  lock.release();
  return another;
}

int updaterMain(int argc, char** argv) {
  enterProgramFolder();
  const bool another = anotherUpdaterRuns();
  UpdaterApp app(argc, argv);

  const char* programData = std::getenv("ProgramData");
  if (programData && std::strlen(programData) >= kProgramDataLimit) return 0;
  std::string workBase = platform::ProgramDataFolder("ProgramData");
  if (workBase.empty()) return 0;

  int transportResult = 0;
  std::string answer = checkForUpdate(kProductCode, &transportResult);
  UpdateRecord record =
      selectRelease(answer, UpdaterApp::languageCode(), app.productTitle().toStdU16String(), app.switches().manualCheck);
  record.workBase = QString::fromStdString(workBase).toStdU16String();

  UpdaterWindowChoice choice = chooseUpdaterWindow(app.switches(), another, answer.empty(), record.newVersion.empty());
  if (choice == UpdaterWindowChoice::None) return 0;
  if (choice == UpdaterWindowChoice::UpToDate) record.workBase.clear();

  int result = 0;
  {
    UpdaterQt window(nullptr, record);
    switch (choice) {
      case UpdaterWindowChoice::Installing: window.showInstalling(); break;
      case UpdaterWindowChoice::Uninstalling: window.showUninstalling(); break;
      case UpdaterWindowChoice::NewVersion: window.showNewVersion(); break;
      default: window.showUpToDate(); break;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
      QSize available = screens.first()->availableSize();
      window.move((available.width() - window.width()) / 2, (available.height() - window.height()) / 2);
    }
    window.show();
    result = app.exec();
  }
  return result;
}
