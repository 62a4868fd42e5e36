#include "backoffice/src/SystemApi.h"

#include <exception>
#include <mutex>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/LogCallbacks.h"
#include "backoffice/src/unix/UnixSystemApi.h"

namespace backoffice {

SystemApi::Handle SystemApi::FileOpen(const std::string& path, int access, int sharing, int disposition, int hidden) {
  return unix_api::FileOpen(path, access, sharing, disposition, hidden);
}

SystemApi::Handle SystemApi::FileOpenStream(const std::string& path, const std::string& stream, int access,
                                            int sharing, int disposition, int hidden) {
  return unix_api::FileOpenStream(path, stream, access, sharing, disposition, hidden);
}

void SystemApi::FileClose(Handle file) { unix_api::FileClose(file); }
int32_t SystemApi::FileSize(Handle file, uint32_t& size) { return unix_api::FileSize(file, size); }
int32_t SystemApi::FileRead(Handle file, void* buffer, uint32_t count, uint32_t* read) {
  return unix_api::FileRead(file, buffer, count, read);
}
int32_t SystemApi::FileWrite(Handle file, const void* buffer, uint32_t count, uint32_t* written) {
  return unix_api::FileWrite(file, buffer, count, written);
}
int32_t SystemApi::FileSeek(Handle file, int64_t offset, int origin) { return unix_api::FileSeek(file, offset, origin); }
int32_t SystemApi::FileSetSize(Handle file, uint64_t size) { return unix_api::FileSetSize(file, size); }
int32_t SystemApi::FileFlush(Handle file) { return unix_api::FileFlush(file); }
int32_t SystemApi::FileDelete(const std::string& path) { return unix_api::FileDelete(path); }
int32_t SystemApi::FileLock(Handle file, uint64_t offset, uint64_t length, bool exclusive) {
  return unix_api::FileLock(file, offset, length, exclusive);
}
int32_t SystemApi::FileUnlock(Handle file, uint64_t offset, uint64_t length) {
  return unix_api::FileUnlock(file, offset, length);
}
int32_t SystemApi::CurrentTime(int64_t* seconds) { return unix_api::CurrentTime(seconds); }
int32_t SystemApi::CurrentDate(std::string& date) { return unix_api::CurrentDate(date); }
int32_t SystemApi::FillBytes(void* buffer, size_t length, uint8_t value) {
  return unix_api::FillBytes(buffer, length, value);
}
int32_t SystemApi::Utf8ToUtf16(const std::string& text, std::u16string& out) {
  return unix_api::Utf8ToUtf16(text, out);
}
int32_t SystemApi::Utf16ToUtf8(const std::u16string& text, std::string& out) {
  return unix_api::Utf16ToUtf8(text, out);
}

namespace {
std::mutex g_limitsLock;
HttpTransportLimits g_limits;

int32_t Send(const std::string& method, const std::string& url, const HttpHeaders& headers,
             const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response) {
  namespace E = BackOfficeError;
  if (!body) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  platform::HttpsAnswer answer;
  switch (platform::SendHttps(method, url, headers, *body, GetHttpTransportLimits(), answer)) {
    case platform::HttpsOutcome::Refused: return ReportError(E::kCannotSendRequest, ReportLayer::Core);
    case platform::HttpsOutcome::Failed:
      if (answer.overCap) TraceFixed("HTTP answer refused: larger than the answer limit");
      if (answer.stalled) TraceFixed("HTTP request ended: no data moved within the time-out");
      if (answer.redirectRefused) TraceFixed("HTTP redirect refused: only https on the same host is followed");
      return ReportError(E::kNetworkConnection, ReportLayer::Core);
    case platform::HttpsOutcome::Done: break;
  }
  if (response) {
    response->Bytes() = std::move(answer.body);
    response->SetStatus(static_cast<int32_t>(answer.status));
  }
  return 0;
}
}  // namespace

HttpTransportLimits GetHttpTransportLimits() {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  return g_limits;
}

void SetHttpTransportLimits(const HttpTransportLimits& limits) {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = limits;
}

int32_t SystemApi::SendHttpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers,
                                   const std::shared_ptr<HttpBody>& body,
                                   const std::shared_ptr<HttpResponse>& response) {
  try {
    return Send(method, url, headers, body, response);
  } catch (const std::exception&) {
    return ReportError(BackOfficeError::kCannotSendRequest, ReportLayer::Core);
  }
}

}  // namespace backoffice
