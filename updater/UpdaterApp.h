#pragma once
// The Updater program: one program in four roles chosen by its command line
// (automatic check, manual check "-ckup", uninstall "-u"/"--uninstall",
// install "-i"/"--install"), the automatic and manual checks once per machine.
#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>

#include "UpdateCheck.h"

struct UpdaterSwitches {
  bool installMode = false;
  bool automaticCheck = false;
  bool uninstallMode = false;
  bool manualCheck = false;
  // "--download": the elevated continuation of an unprivileged check whose
  // user chose "Install"; a manual check that downloads the offer at once.
  bool downloadMode = false;
};

// Which window the start-up shows.
enum class UpdaterWindowChoice { None, Installing, Uninstalling, NewVersion, UpToDate, UpdateError, NotConfigured };

// What the update check found out.
enum class CheckOutcome {
  Failed,         // no answer (connection, TLS, time-out), a status other than 200, or no release list
  NotConfigured,  // no installed version to compare with
  NothingNewer,   // the server answered and offers nothing newer
  Offered,        // a newer release is offered
};
CheckOutcome checkOutcome(int transportResult, int status, const UpdateRecord& record);

class UpdaterApp : public QApplication {
 public:
  UpdaterApp(int& argc, char** argv);
  ~UpdaterApp() override;

  // Exact, case-sensitive switches; anything else is ignored. Without the
  // install, uninstall and manual switches it is an automatic check.
  static UpdaterSwitches parseSwitches(const QStringList& arguments);
  QString productTitle() const { return m_productTitle; }
  const UpdaterSwitches& switches() const { return m_switches; }
  // "EN" unless a translation names its language.
  static std::string languageCode();

 private:
  QString m_productTitle;
  UpdaterSwitches m_switches;
  std::unique_ptr<QTranslator> m_translator;
};

// The first row that applies: install, uninstall, nothing for a second
// instance, the offer, nothing else for an automatic check; for a manual
// check the up-to-date window only when the server answered and offered
// nothing newer, else the error windows.
UpdaterWindowChoice chooseUpdaterWindow(const UpdaterSwitches& switches, bool anotherInstanceRuns, CheckOutcome outcome);

// The once-per-user test: true when another automatic or manual check of the
// invoking user runs. The lock stays held (and so marks this process as the
// running one) until the process ends.
bool anotherUpdaterRuns();

// The program: the event loop's result when a window was shown, else 0.
int updaterMain(int argc, char** argv);
