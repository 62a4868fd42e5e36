#pragma once
// The Updater program: the desktop user's update check, automatic or manual
// ("-ckup"), once per machine, and the download. Installing is the install
// helper's (utils/tessory-update through pkexec); the program itself has no
// install or uninstall step to start, so nothing of it runs as root.
#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>

#include "UpdateCheck.h"

struct UpdaterSwitches {
  bool automaticCheck = false;
  bool manualCheck = false;
  // "--download": the elevated continuation of an unprivileged check whose
  // user chose "Install"; a manual check that downloads the offer at once.
  bool downloadMode = false;
};

// Which window the start-up shows.
enum class UpdaterWindowChoice { None, NewVersion, UpToDate, UpdateError, NotConfigured };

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
  // manual switches it is an automatic check.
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

// The first row that applies: nothing for a second instance, the offer, nothing else for an automatic check; for a manual
// check the up-to-date window only when the server answered and offered
// nothing newer, else the error windows.
UpdaterWindowChoice chooseUpdaterWindow(const UpdaterSwitches& switches, bool anotherInstanceRuns, CheckOutcome outcome);

// The once-per-user test: true when another automatic or manual check of the
// invoking user runs. The lock stays held (and so marks this process as the
// running one) until the process ends.
bool anotherUpdaterRuns();

// The install and uninstall steps older versions started as root ("-i",
// "--install", "-u", "--uninstall"): true when the command line names one.
// The program refuses them before anything else (exit status 2).
bool namesARemovedInstallStep(int argc, char** argv);

// The program: the event loop's result when a window was shown, else 0.
int updaterMain(int argc, char** argv);
