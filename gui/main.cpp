// tessgui: runs once per user. A second launch shows the running instance's
// main window ("-tray": nothing) and ends; "-close" asks the running instance
// to quit.
#include <QApplication>
#include <QSysInfo>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "CAnalyticsSender.h"
#include "backoffice/src/BackOfficeManager.h"
#include "CSingleInstance.h"
#include "GuiHelpers.h"
#include "MyApp.h"
#include "ServiceLayer.h"
#include "X11Session.h"
#include "platform/PathFacts.h"
#include "platform/Unicode.h"

int main(int argc, char** argv) {
  // No plug-in path of the working folder: the desktop starts the GUI in the
  // user's home, whose files are not the program's. Qt looks in the program's
  // own folder by itself. The files the GUI names relatively ("./utils/...")
  // are its own, wherever it was started; only a build tree's log stays in
  // the folder it was started in, where tests read it.
  std::error_code noFolder;
  const std::string startFolder = std::filesystem::current_path(noFolder).string();
  platform::enterProgramFolder();
  const bool closing = argc >= 2 && std::strcmp(argv[1], "-close") == 0;
  // "-close" opens no window (the package's removal runs it as root); any
  // other start as root ends before it takes a lock or writes a log.
  if (!closing && RefuseRootWindow("tessgui", argc, argv)) return 1;
  CSingleInstance instance("tessgui");
  const bool second = instance.Claim() == CSingleInstance::Launch::Second;

  const bool startHidden = argc >= 2 && std::strcmp(argv[1], "-tray") == 0;
  if (closing) {
    if (second) {
      if (SignalRunningInstanceToClose()) return 0;
      // One runs, but nothing of it waits for the event: it has not closed.
      std::fprintf(stderr, "tessgui: the running instance did not take the close event\n");
      return 1;
    }
    if (instance.ClaimError().isEmpty()) return 0;
    // Without a working guard nobody knows whether one runs: only a waiter
    // that took the event is an answer, never silence.
    if (SignalRunningInstanceToClose()) return 0;
    std::fprintf(stderr, "tessgui: cannot tell a running instance to close: %s\n",
                 instance.ClaimError().toStdString().c_str());
    return 1;
  }
  if (second) {
    if (!startHidden) instance.AskFirstToShow();
    return 0;
  }
  // Qt's xcb platform would abort; "-close" and a second launch need no window.
  if (ReportGraphicalSessionProblem("tessgui", argc, argv)) return 1;

  // It runs all the same, but neither a second launch nor a logout's close
  // will find it: the user is told what is missing.
  if (!instance.ClaimError().isEmpty())
    std::fprintf(stderr, "tessgui: runs without a single-instance guard or close event: %s\n",
                 instance.ClaimError().toStdString().c_str());

  QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
  ServiceLayer::Init(startFolder);
  if (!instance.ClaimError().isEmpty())
    LogError(0, ("single-instance lock: " + instance.ClaimError().toStdString()).c_str(), "src\\main.cpp", 61);

  auto manager = std::make_shared<backoffice::BackOfficeManager>();
  manager->Initialize(1);
  ServiceLayer::TakeOverHandedEntries(GetProductDataFolder());
  ServiceLayer::SignInWithStoredCredentials(*manager);
  auto sender = std::make_shared<CAnalyticsSender>(manager);
  sender->SetTexts(GetProductDisplayName(), platform::utf16ToUtf8(ServiceLayer::GetProductVersion()));
  ProgramSettings settings;
  ServiceLayer::GetSettings(settings, true);
  sender->SetEnabled(settings.CollectAnonymStatistics);

  int result = 0;
  {
    auto app = std::make_unique<MyApp>(argc, argv, manager, sender, startHidden);
    auto* listener = new MyAppListener(app.get(), instance.ShowEvent());
    listener->start(QThread::InheritPriority);
    sender->SendUIOpened("", QSysInfo::prettyProductName().toStdString());
    result = app->exec();
    listener->Stop();
    delete listener;
    app.reset();
  }
  ServiceLayer::Cleanup();
  sender->SendUIClosed();
  sender.reset();
  manager.reset();
  return result;
}
