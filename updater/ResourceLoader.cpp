/*
 * Hands bytes from worker threads to the GUI thread through one shared record per URL. The worker
 * fills `bytes`, then sets `finished` with release order; fetch reads that flag with acquire order
 * before it touches them, so the bytes need no mutex.
 */
#include "ResourceLoader.h"

#include <QCoreApplication>
#include <QEvent>

#include "platform/Https.h"

ResourceLoader::ResourceLoader(QObject* target) : m_target(target) {}

// All targets are cleared and all flags raised before the first join, so the workers wind down
// side by side instead of one after another.
ResourceLoader::~ResourceLoader() {
  for (auto& [url, record] : m_downloads) {
    {
      std::lock_guard<std::mutex> hold(record->lock);
      record->target = nullptr;
    }
    record->cancel = true;
  }
  for (auto& [url, record] : m_downloads)
    if (record->worker.joinable()) record->worker.join();
}

QByteArray ResourceLoader::fetch(const std::string& url) {
  auto found = m_downloads.find(url);
  if (found != m_downloads.end()) {
    ResourceDownload& record = *found->second;
    if (!record.finished.load(std::memory_order_acquire)) return {};
    if (record.worker.joinable()) record.worker.join();  // it has stored its bytes: ends at once
    return record.bytes;
  }
  auto record = std::make_shared<ResourceDownload>();
  record->url = url;
  record->target = m_target;
  // Entered before the count is checked: the 33rd URL is the first refused, and asking for it
  // again finds a finished, empty record.
  m_downloads.emplace(url, record);
  if (m_downloads.size() > kMaxResources) {
    record->finished.store(true, std::memory_order_release);  // over the limit: stays empty
    return {};
  }
  try {
    record->worker = std::thread(&ResourceLoader::download, record);
  } catch (const std::system_error&) {
    record->finished.store(true, std::memory_order_release);  // no thread: stays empty
  }
  return {};
}

void ResourceLoader::download(const std::shared_ptr<ResourceDownload>& record) {
  QByteArray bytes;
  platform::HttpsLimits limits;
  limits.maxAnswerBytes = kMaxResourceBytes;
  platform::HttpsAnswer answer;
  platform::HttpsSink sink = [&](std::span<const uint8_t> piece, int64_t) {
    // Checked before appending, so `bytes` never grows past the cap.
    if (bytes.size() + piece.size() > kMaxResourceBytes) return false;
    bytes.append(reinterpret_cast<const char*>(piece.data()), static_cast<int>(piece.size()));
    return true;
  };
  platform::HttpsOutcome outcome = platform::DownloadHttps(
      record->url, {{"Accept", "*/*"}, {"User-Agent", "Mozilla/4.0 (compatible)"}}, limits, sink, &record->cancel,
      answer);
  // A cut-off or refused resource is no resource: half an image or an error page is not shown.
  if (outcome != platform::HttpsOutcome::Done || answer.status != 200) bytes.clear();
  record->bytes = std::move(bytes);
  record->finished.store(true, std::memory_order_release);
  // Posted after `finished` is set, so a fetch made in answer to the event gets the bytes. Holding
  // the lock while posting keeps the destructor from clearing the target between the test and the
  // post.
  std::lock_guard<std::mutex> hold(record->lock);
  if (record->target) QCoreApplication::postEvent(record->target, new QEvent(QEvent::Type(kResourceReadyEvent)));
}
