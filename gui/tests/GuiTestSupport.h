#pragma once
// The Qt application every GUI test runs in: created once, before the first
// test, with its own XDG_RUNTIME_DIR and Qt's high-DPI scaling off (the GUI
// scales itself). Unless the environment says otherwise, the platform is
// offscreen and the font DPI is pinned at 96.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QEventLoop>
#include <QTime>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

class QtTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tessgui-xdg-XXXXXX";
    if (char* dir = ::mkdtemp(tmpl)) {
      ::chmod(dir, 0700);
      m_runtimeDir = dir;
      ::setenv("XDG_RUNTIME_DIR", dir, 1);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_FONT_DPI", "96", 0);
    QApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    m_app = new QApplication(m_argc, m_argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessory by Corvane Software (Preview)"));
  }
  // The application lives until the process ends, as the GUI's own does:
  // Qt's platform plugins do not free their screens when it is destroyed.
  void TearDown() override {
    if (!m_runtimeDir.empty()) std::system(("rm -rf '" + m_runtimeDir + "'").c_str());
  }

 private:
  int m_argc = 1;
  char m_name[16] = "tessgui-tests";
  char* m_argv[2] = {m_name, nullptr};
  static inline QApplication* m_app = nullptr;
  std::string m_runtimeDir;
};

// Runs the event loop until `done` holds or `limit` passes; the last answer.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
