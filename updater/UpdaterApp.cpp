#include "UpdaterApp.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HttpRequest.h"
#include "UpdaterQt.h"
#include "X11Session.h"
#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/System.h"
#include "platform/User.h"
#include "platform/UserRuntime.h"

namespace {

const char* const kProductTitle = "Tessory by Corvane Software (Preview)";
// The updater's own variable; longer values than the buffer the start-up
// reserves for it are not taken.
constexpr size_t kProgramDataLimit = 1024;

// TESSORY_UPDATER_TIMEOUT_SECONDS (1 to 60) shortens the connect and stall
// time-outs of this process's requests, so that tests of a silent server end
// in seconds; the product's own values are those of platform::HttpsLimits.
void applyTimeoutOverride() {
  const char* text = std::getenv("TESSORY_UPDATER_TIMEOUT_SECONDS");
  if (!text || !*text) return;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 1 || seconds > 60) return;
  platform::HttpsLimits limits = HttpRequest::transportLimits();
  limits.connectSeconds = std::min(limits.connectSeconds, seconds);
  limits.stallSeconds = std::min(limits.stallSeconds, seconds);
  HttpRequest::setTransportLimits(limits);
}

// "tessory" in $XDG_CACHE_HOME (an absolute path), else in ~/.cache.
std::string userCacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/tessory";
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? std::string(home) + "/.cache/tessory" : std::string();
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
    if (a == QLatin1String("-ckup")) s.manualCheck = true;
    if (a == QLatin1String("--download")) s.downloadMode = s.manualCheck = true;
  }
  s.automaticCheck = !s.manualCheck;
  return s;
}

std::string UpdaterApp::languageCode() {
  QString code = QCoreApplication::translate("QObject", "LANG");
  if (code == QLatin1String("LANG")) return "EN";
  return code.toStdString();
}

CheckOutcome checkOutcome(int transportResult, int status, const UpdateRecord& record) {
  if (transportResult != 0 || status != 200 || !record.answerRead) return CheckOutcome::Failed;
  if (record.installedVersion.empty()) return CheckOutcome::NotConfigured;
  return record.newVersion.empty() ? CheckOutcome::NothingNewer : CheckOutcome::Offered;
}

UpdaterWindowChoice chooseUpdaterWindow(const UpdaterSwitches& switches, bool anotherInstanceRuns, CheckOutcome outcome) {
  // The unprivileged check that asked for the download may still be closing.
  if (anotherInstanceRuns && !switches.downloadMode) return UpdaterWindowChoice::None;
  if (outcome == CheckOutcome::Offered) return UpdaterWindowChoice::NewVersion;
  // An automatic check stays quiet about failures: the next one may succeed.
  if (!switches.manualCheck) return UpdaterWindowChoice::None;
  switch (outcome) {
    case CheckOutcome::NothingNewer: return UpdaterWindowChoice::UpToDate;
    case CheckOutcome::NotConfigured: return UpdaterWindowChoice::NotConfigured;
    default: return UpdaterWindowChoice::UpdateError;
  }
}

bool anotherUpdaterRuns() {
  // Held until the process ends. Per user, in that user's runtime folder: a
  // lock that cannot be had there is no sign of another updater.
  static platform::UserLock lock;
  return lock.take("Updater") == platform::UserLock::State::HeldElsewhere;
}

bool namesARemovedInstallStep(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    for (const char* step : {"-i", "--install", "-u", "--uninstall"})
      if (std::strcmp(argv[i], step) == 0) return true;
  return false;
}

int updaterMain(int argc, char** argv) {
  // An older version's hand-over started its copy with these as root, from a
  // logon task; the install helper alone installs now, and the copy of an
  // older version that still asks finds no door here.
  if (namesARemovedInstallStep(argc, argv)) {
    std::fprintf(stderr,
                 "Updater: there is no install or uninstall step any more; an update is installed through "
                 "the install helper (utils/tessory-update) after the update check offers it.\n");
    return 2;
  }
  if (ReportGraphicalSessionProblem("Updater", argc, argv)) return 1;
  if (RefuseRootWindow("Updater", argc, argv)) return 1;
  // The program's own folder: files the updater names relatively live there.
  platform::enterProgramFolder();
  applyTimeoutOverride();
  const bool another = anotherUpdaterRuns();
  UpdaterApp app(argc, argv);

  const char* programData = std::getenv("ProgramData");
  if (programData && std::strlen(programData) >= kProgramDataLimit) return 0;
  // The user's run downloads into the user's own cache; root's (tests alone,
  // headless) into root's ProgramData.
  std::string workBase = platform::isUserAnAdmin() ? platform::ProgramDataFolder("ProgramData") : userCacheFolder();
  if (workBase.empty()) return 0;

  int transportResult = 0, status = 0;
  std::string answer = checkForUpdate(kProductCode, &transportResult, &status);
  UpdateRecord record =
      selectRelease(answer, UpdaterApp::languageCode(), app.productTitle().toStdU16String(), app.switches().manualCheck);
  record.workBase = QString::fromStdString(workBase).toStdU16String();

  UpdaterWindowChoice choice =
      chooseUpdaterWindow(app.switches(), another, checkOutcome(transportResult, status, record));
  if (choice == UpdaterWindowChoice::None) return 0;
  // Only the offer and the install steps work in the work folder.
  if (choice == UpdaterWindowChoice::UpToDate || choice == UpdaterWindowChoice::UpdateError ||
      choice == UpdaterWindowChoice::NotConfigured)
    record.workBase.clear();

  int result = 0;
  {
    UpdaterQt window(nullptr, record);
    switch (choice) {
      case UpdaterWindowChoice::NewVersion:
        window.showNewVersion();
        if (app.switches().downloadMode) window.OnInstallSlot();
        break;
      case UpdaterWindowChoice::UpdateError: window.showUpdateError(); break;
      case UpdaterWindowChoice::NotConfigured: window.showNotConfigured(); break;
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
