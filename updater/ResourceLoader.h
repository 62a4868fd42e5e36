#pragma once
// Downloads the release notes' remote resources (images, style sheets), each
// URL once (at most kMaxResources of them), each on a worker thread of its own, and tells the browser when one
// has arrived. A resource is capped (kMaxResourceBytes); a failed, refused or
// over-cap download is kept as empty bytes and never tried again.
//
// A worker and the map share the download's record, so neither outlives what
// the other still uses. The target the worker tells is read and cleared under
// the record's mutex: once the loader has cleared it, nothing more is posted.
// Going away, the loader cancels every running download through its flag and
// waits for the workers, which end within about a second of the flag.
#include <QByteArray>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QObject;

struct ResourceDownload {
  std::string url;
  std::atomic<bool> finished{false};  // published after `bytes`
  std::atomic<bool> cancel{false};
  std::mutex lock;                    // guards `target`
  QObject* target = nullptr;          // told with kResourceReadyEvent; cleared when the browser goes
  QByteArray bytes;
  std::thread worker;
};

class ResourceLoader {
 public:
  static constexpr int kResourceReadyEvent = 1001;
  static constexpr size_t kMaxResourceBytes = size_t(8) << 20;
  // Distinct URLs fetched per browser; more are kept as failed without a
  // download, so notes naming thousands cannot take thousands of threads
  // and gigabytes.
  static constexpr size_t kMaxResources = 32;

  explicit ResourceLoader(QObject* target);
  ~ResourceLoader();
  ResourceLoader(const ResourceLoader&) = delete;
  ResourceLoader& operator=(const ResourceLoader&) = delete;

  // GUI thread only. The bytes once the download has finished (empty when it
  // failed); empty while it runs; the first call for a URL starts it.
  QByteArray fetch(const std::string& url);
  // How many distinct URLs were asked for.
  size_t requested() const { return m_downloads.size(); }

 private:
  static void download(const std::shared_ptr<ResourceDownload>& record);

  QObject* m_target;
  std::map<std::string, std::shared_ptr<ResourceDownload>> m_downloads;
};
