#pragma once
// The application object: creates the main window, turns the custom events
// into calls on it, and quits in order on the close request. MyAppListener
// waits on the listener lock and asks for the main window once per release.
#include <QApplication>
#include <QThread>
#include <atomic>
#include <memory>

class CAnalyticsSender;
class DravikQtGuiClient;
class QSystemSemaphore;
class QTranslator;
namespace backoffice {
class BackOfficeManager;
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
  MyAppListener(QObject* parent, QSystemSemaphore& listenerLock);
  ~MyAppListener() override;

  // Sets the stop flag and wakes the thread once; waits at most 500 ms.
  void Stop();

 protected:
  void run() override;

 private:
  std::atomic<bool> m_stop{false};
  QSystemSemaphore& m_listenerLock;
};

// Sets the close event a running tessgui waits on; nothing when none runs.
void SignalRunningInstanceToClose();
