/*
 * Fetches a package over HTTPS into a partial file and gives it its final name only once it has
 * proved whole. run() clears old results, checks the link, and lets the transport push pieces into
 * a sink that writes them and reports progress. Closing, status and byte count are judged together
 * before the rename. Every failure returns kUpdateError with a reason in m_failure, while cancel()
 * reaches the transfer through a shared atomic flag.
 */
#include "InstallerDownload.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/Https.h"
#include "platform/PrivateFile.h"

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The length test must come first, since std::equal reads as many characters of `text` as the
  // prefix has.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

CInstallerDownload::CInstallerDownload(std::string link, std::string workFolder, Progress progress)
    : m_link(std::move(link)), m_workFolder(std::move(workFolder)), m_progress(std::move(progress)) {}

std::string CInstallerDownload::packageName(const std::string& link) {
  size_t dot = link.rfind('.');
  // The match is exact and case-sensitive: "a/b.deb" passes, while "a/b.DEB" and "a/b.deb?x=1"
  // give an empty name.
  if (dot == std::string::npos || link.compare(dot + 1, std::string::npos, "deb") != 0) return {};
  return "Installer.deb";
}

std::string CInstallerDownload::progressText(uint64_t total, uint64_t done, const std::string& unit) {
  char text[96];
  // One unit is 1048576 bytes, so 1572864 bytes show as 1.5.
  float doneMb = static_cast<float>(done) / 1048576.0f;
  if (total == 0) {
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(doneMb), unit.c_str());
  } else {
    float totalMb = static_cast<float>(total) / 1048576.0f;
    std::snprintf(text, sizeof text, "%.1f %s / %.1f %s", static_cast<double>(doneMb), unit.c_str(),
                  static_cast<double>(totalMb), unit.c_str());
  }
  return text;
}

std::string CInstallerDownload::packagePath() const { return m_workFolder + "/Installer.deb"; }

int CInstallerDownload::run() {
  m_failure.clear();
  if (m_workFolder.empty()) {
    m_failure = "no work folder";
    return kUpdateError;
  }
  // A package left by an earlier attempt must not be taken for this one.
  std::string path = packagePath();
  // Bytes gather under a second name in the same folder, so packagePath() never shows a
  // half-written file from this run.
  std::string partial = path + ".part";
  std::remove(path.c_str());
  std::string name = packageName(m_link);
  if (!startsWithIgnoringCase(m_link, "https://") || name.empty()) {
    m_failure = "not an https link to a .deb package";
    return kUpdateError;
  }
  platform::PrivateFileWriter file;
  if (!file.create(partial)) {
    m_failure = "the package file cannot be created";
    return kUpdateError;
  }

  uint64_t total = 0, done = 0, sinceReport = 0;
  bool started = false;
  platform::HttpsSink sink = [&](std::span<const uint8_t> piece, int64_t announced) {
    if (!started) {
      started = true;
      // A zero or negative announced length becomes 0, which the rest of run() reads as unknown.
      total = announced > 0 ? static_cast<uint64_t>(announced) : 0;
      if (total && m_progress) m_progress(total, 0);
    }
    if (!file.writeAll(piece)) return false;
    done += piece.size();
    // The counter restarts from 0 after a report instead of keeping the excess. With pieces of
    // 600000 bytes, the second brings it to 1200000, past the step, and triggers a report.
    sinceReport += piece.size();
    // The report that completes the download is kept for after the file is closed.
    if (sinceReport >= kProgressStep && done != total) {
      if (m_progress) m_progress(total, done);
      sinceReport = 0;
    }
    return true;
  };

  // These limits belong to this download; the ones set through setTransportLimits are not
  // consulted.
  platform::HttpsLimits limits;
  limits.maxAnswerBytes = m_maxBytes;
  limits.stallSeconds = m_stallSeconds;
  platform::HttpsAnswer answer;
  // The flag is passed by address so that a cancel() from another thread is seen during the
  // transfer. run() does not reset it.
  platform::HttpsOutcome outcome = platform::DownloadHttps(
      m_link, {{"Accept", "*/*"}, {"User-Agent", "Mozilla/4.0 (compatible)"}}, limits, sink, &m_cancel, answer);
  // Closed whatever the outcome, and before the rename, so that a failed close also counts against
  // the package.
  bool closed = file.close();
  bool whole = outcome == platform::HttpsOutcome::Done && answer.status == 200 && closed &&
               (total == 0 || done == total);
  // The rename is tried only for a whole file; if it fails, the partial file is removed as well.
  if (!whole || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    m_failure = "status " + std::to_string(answer.status) + ", " + std::to_string(done) + " of " +
                std::to_string(total) + " bytes" + (answer.cancelled ? ", cancelled" : "") +
                (answer.stalled ? ", stalled" : "") +
                (answer.connectTimedOut ? ", no connection within the time-out" : "") +
                (answer.overCap ? ", too large" : "") +
                (answer.sinkFailed ? ", write error" : "") + (closed ? "" : ", close failed");
    return kUpdateError;
  }
  // Passing `done` twice shows a full bar even when no length was announced.
  if (m_progress) m_progress(done, done);
  return kReadyToInstall;
}
