#pragma once
// Helpers of the support-report tests: a private TESSORY_ROOT and ProgramData
// folder, file and command helpers, and a watcher that answers the modal boxes
// a dialog runs and records what they showed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backoffice/tests/TempDir.h"
#include "dialogs/CMessageDialog.h"
#include "report/CSuccessTicketCreationMB.h"

namespace report::test {

using backoffice::test::TempDir;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned fileMode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Runs a shell command; its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::array<char, 4096> buffer{};
  size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), count);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// TESSORY_ROOT, PROGRAMDATA and XDG_DATA_HOME inside one temporary folder, with the product
// data path's folder made (the installation's job); restored at the end.
class ProductFolders {
 public:
  ProductFolders() {
    ::setenv("TESSORY_ROOT", m_dir.root().c_str(), 1);
    ::setenv("PROGRAMDATA", m_dir.path("ProgramData").c_str(), 1);
    ::setenv("XDG_DATA_HOME", m_dir.path("data").c_str(), 1);
    std::filesystem::create_directories(dataFolder());
  }
  ~ProductFolders() {
    ::unsetenv("TESSORY_ROOT");
    ::unsetenv("PROGRAMDATA");
    ::unsetenv("XDG_DATA_HOME");
  }
  std::string root() const { return m_dir.root(); }
  // The user's own data folder, where the GUI keeps the report, the stored
  // credentials and their key.
  std::string dataFolder() const { return m_dir.path("data/tessory"); }
  std::string productDataPath() const { return dataFolder() + "/APFS"; }
  std::string path(const std::string& name) const { return m_dir.path(name); }

 private:
  TempDir m_dir;
};

// What a modal box showed before the watcher pressed its OK button.
struct ShownBox {
  std::string kind;  // "message" or "ticket"
  QString title;
  QString text;
};

class ModalWatcher {
 public:
  ModalWatcher() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
    m_timer.start(10);
  }
  const std::vector<ShownBox>& boxes() const { return m_boxes; }

 private:
  void answer() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<CMessageDialog*>(modal)) {
      m_boxes.push_back({"message", box->ui.TitleLabel->text(), box->ui.TextLabel->text()});
      box->accept();
    } else if (auto* ticket = qobject_cast<CSuccessTicketCreationMB*>(modal)) {
      m_boxes.push_back({"ticket", ticket->ui.TitleLabel->text(), ticket->ui.TextLabel->text()});
      ticket->accept();
    }
  }

  QTimer m_timer;
  std::vector<ShownBox> m_boxes;
};

}  // namespace report::test
