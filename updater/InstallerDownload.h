#pragma once
// Downloads the release's package into the work folder, on the calling
// thread. Only a whole package counts: an https link whose file ends in ".deb",
// an answer with status 200, every byte the server announced, nothing failing
// to read or write. Anything else ends in the update error and leaves no
// package behind, so that the installed product is never removed for a
// package that cannot be installed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CInstallerDownload {
 public:
  // The window's events for the two ends of a download.
  static constexpr int kUpdateError = 1008;
  static constexpr int kReadyToInstall = 1009;
  // Progress is reported each time more than this has arrived since the last report.
  static constexpr uint64_t kProgressStep = 1048576;
  // The most a package may hold when the server announces no length (or a larger one).
  static constexpr uint64_t kMaxPackageBytes = uint64_t(2) << 30;

  // (total, done) in bytes; total is 0 when the server announced no length.
  using Progress = std::function<void(uint64_t total, uint64_t done)>;

  CInstallerDownload(std::string link, std::string workFolder, Progress progress);

  // "Installer." + the text after the link's last "."; empty unless that is
  // "deb", the one package this system installs.
  static std::string packageName(const std::string& link);
  // "1.5 MB / 10.0 MB"; only the done part when total is 0. `unit` is the
  // translated "MB".
  static std::string progressText(uint64_t total, uint64_t done, const std::string& unit = "MB");

  // Blocks until the download ends: kReadyToInstall once the package is
  // complete, closed and in place as packagePath(), else kUpdateError. The last
  // progress report, (done, done), comes only with success, after the file is closed.
  int run();
  // From any thread: ends a running download at its next callback (kUpdateError).
  void cancel() { m_cancel = true; }

  std::string packagePath() const;
  // Why the last run ended in the update error, for the log; empty after success.
  const std::string& failure() const { return m_failure; }
  // Test hook: the time without data after which a download is given up (default 30 s).
  void setStallSeconds(long seconds) { m_stallSeconds = seconds; }
  void setMaxBytes(uint64_t bytes) { m_maxBytes = bytes; }

 private:
  std::string m_link;
  std::string m_workFolder;
  Progress m_progress;
  std::atomic<bool> m_cancel{false};
  long m_stallSeconds = 30;
  uint64_t m_maxBytes = kMaxPackageBytes;
  std::string m_failure;
};
