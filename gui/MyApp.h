#pragma once
// The application object: creates the main window, turns the custom events
// into calls on it, and quits in order on the close request. MyAppListener
// waits on the show event and asks for the main window once per set.
#include <QApplication>
#include <QThread>
#include <atomic>
#include <memory>

class CAnalyticsSender;
class DravikQtGuiClient;
class QTranslator;
namespace backoffice {
class BackOfficeManager;
}
namespace platform {
class NamedEvent;
}

class MyApp : public QApplication {
 public:
  MyApp(int& argc, char** argv, std::shared_ptr<backoffice::BackOfficeManager> manager,
        std::shared_ptr<CAnalyticsSender> sender, bool startHidden);
  ~MyApp() override;

  bool event(QEvent* e) override;
  DravikQtGuiClient* MainWindow() const { return m_mainWindow; }

 private:
  void installTranslation(const QString& fileName);

  DravikQtGuiClient* m_mainWindow = nullptr;
};

class MyAppListener : public QThread {
 public:
  MyAppListener(QObject* parent, platform::NamedEvent& showEvent);
  ~MyAppListener() override;

  // Sets the stop flag and wakes the thread once; waits at most 500 ms.
  void Stop();

 protected:
  void run() override;

 private:
  std::atomic<bool> m_stop{false};
  platform::NamedEvent& m_showEvent;
};

// Sets the close event a running tessgui waits on; false when none waits on it.
bool SignalRunningInstanceToClose();
