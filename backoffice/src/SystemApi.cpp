/*
 * Wraps the platform layer's files, text conversion, clock and HTTPS transport in calls that
 * answer with status codes. File operations translate the integer options into platform enums and
 * turn an empty optional or a false result into a reported error code. An HTTP request goes
 * through SendHttpRequest, which holds back exceptions, to Send, which takes a copy of the shared
 * limits, runs the exchange and fills the response. Those limits are the only state kept here, and
 * a mutex guards them.
 */
#include "backoffice/src/SystemApi.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/LogCallbacks.h"
#include "platform/SharedFile.h"
#include "platform/System.h"
#include "platform/Unicode.h"


namespace backoffice {

namespace {
namespace E = BackOfficeError;

// The default arguments are filled in where Fail is called and passed on, so a report names the
// failing operation's line and not this helper's.
int32_t Fail(int32_t code, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ReportError(code, ReportLayer::Core, file, line);
}

platform::FileAccess AccessOf(int access) {
  switch (access) {
    case SystemApi::kAccessRead: return platform::FileAccess::Read;
    case SystemApi::kAccessWrite: return platform::FileAccess::Write;
    case SystemApi::kAccessReadWrite: return platform::FileAccess::ReadWrite;
    // An unknown access value becomes None and still reaches the platform call, whereas an unknown
    // disposition stops FileOpen early.
    default: return platform::FileAccess::None;
  }
}

platform::FileShare SharingOf(int sharing) {
  switch (sharing) {
    case SystemApi::kShareRead: return platform::FileShare::Read;
    case SystemApi::kShareWrite: return platform::FileShare::Write;
    case SystemApi::kShareBoth: return platform::FileShare::ReadWrite;
    default: return platform::FileShare::None;
  }
}

// 5 is TRUNCATE_EXISTING, which callers may pass though it has no name here.
std::optional<platform::FileDisposition> DispositionOf(int disposition) {
  switch (disposition) {
    case SystemApi::kCreateNew: return platform::FileDisposition::CreateNew;
    case SystemApi::kCreateAlways: return platform::FileDisposition::CreateAlways;
    case SystemApi::kOpenExisting: return platform::FileDisposition::OpenExisting;
    case SystemApi::kOpenAlways: return platform::FileDisposition::OpenAlways;
    case 5: return platform::FileDisposition::TruncateExisting;
    default: return std::nullopt;
  }
}
}  // namespace

SystemApi::Handle SystemApi::FileOpen(const std::string& path, int access, int sharing, int disposition, int hidden) {
  (void)hidden;
  // The conversion serves only as a check that the path can be decoded; its result is dropped and
  // the path is opened as given. This exit makes no report.
  if (path.empty() || !platform::utf8ToUcs2(path)) return kInvalidHandle;
  // Only kOpenExisting counts as opening. A failed kOpenAlways is reported as kCannotCreateFile,
  // even when the file was already there.
  int32_t failure = disposition == kOpenExisting ? E::kCannotOpenFile : E::kCannotCreateFile;
  std::optional<platform::FileDisposition> how = DispositionOf(disposition);
  if (!how) {
    Fail(failure);
    return kInvalidHandle;
  }
  platform::FileHandle file = platform::openSharedFile(path, AccessOf(access), SharingOf(sharing), *how);
  if (file == platform::kNoFile) {
    Fail(failure);
    return kInvalidHandle;
  }
  return file;
}

SystemApi::Handle SystemApi::FileOpenStream(const std::string& path, const std::string& stream, int access,
                                            int sharing, int disposition, int hidden) {
  if (path.empty() || stream.empty()) return kInvalidHandle;
  // A named stream of a file is a file of its own here: ':' is an ordinary character.
  return FileOpen(path + ":" + stream, access, sharing, disposition, hidden);
}

void SystemApi::FileClose(Handle file) { platform::closeSharedFile(file); }

int32_t SystemApi::FileSize(Handle file, uint32_t& size) {
  std::optional<uint64_t> bytes = platform::sharedFileSize(file);
  // On failure size keeps its old value, so callers must check the code before using it.
  if (!bytes) return Fail(E::kCannotGetFileSize);
  size = static_cast<uint32_t>(*bytes);
  return 0;
}

int32_t SystemApi::FileRead(Handle file, void* buffer, uint32_t count, uint32_t* read) {
  std::optional<uint32_t> got = platform::readSharedFile(file, buffer, count);
  if (!got) return Fail(E::kCannotReadFile);
  // A result of 0 does not promise that count bytes arrived; a caller that needs to know must pass
  // read and compare.
  if (read != nullptr) *read = *got;
  return 0;
}

int32_t SystemApi::FileWrite(Handle file, const void* buffer, uint32_t count, uint32_t* written) {
  std::optional<uint32_t> put = platform::writeSharedFile(file, buffer, count);
  if (!put) return Fail(E::kCannotWriteFile);
  // As with FileRead, a shorter write also returns 0 and shows only in *written.
  if (written != nullptr) *written = *put;
  return 0;
}

int32_t SystemApi::FileSeek(Handle file, int64_t offset, int origin) {
  platform::FileOrigin from;
  switch (origin) {
    case kSeekBegin: from = platform::FileOrigin::Begin; break;
    case kSeekEnd: from = platform::FileOrigin::End; break;
    case kSeekCurrent: from = platform::FileOrigin::Current; break;
    // Returning here also means that from is never used unset.
    default: return Fail(E::kBadParameters);
  }
  if (!platform::seekSharedFile(file, offset, from)) return Fail(E::kCannotSeekFile);
  return 0;
}

int32_t SystemApi::FileSetSize(Handle file, uint64_t size) {
  // Tested before the seek, so that a bad handle gives kCannotSetFileSize and not the seek's code.
  if (file < 0) return Fail(E::kCannotSetFileSize);
  // The seek takes a signed offset, and a size above INT64_MAX would turn negative in the cast.
  // The seek also moves the file position: setting 4096 bytes moves it to 4096.
  if (size > static_cast<uint64_t>(INT64_MAX) ||
      !platform::seekSharedFile(file, static_cast<int64_t>(size), platform::FileOrigin::Begin)) {
    return Fail(E::kCannotSeekFile);
  }
  if (!platform::setSharedFileSize(file, size)) return Fail(E::kCannotSetFileSize);
  return 0;
}

int32_t SystemApi::FileFlush(Handle file) {
  if (!platform::flushSharedFile(file)) return Fail(E::kCannotFlushFile);
  return 0;
}

int32_t SystemApi::FileDelete(const std::string& path) {
  // An empty path counts as nothing to delete and succeeds.
  if (path.empty()) return 0;
  if (!platform::deleteFile(path)) return Fail(E::kCannotDeleteFile);
  return 0;
}

int32_t SystemApi::FileLock(Handle file, uint64_t offset, uint64_t length, bool exclusive) {
  if (!platform::lockFileRange(file, offset, length, exclusive)) return Fail(E::kCannotLockFile);
  return 0;
}

int32_t SystemApi::FileUnlock(Handle file, uint64_t offset, uint64_t length) {
  if (!platform::unlockFileRange(file, offset, length)) return Fail(E::kCannotUnlockFile);
  return 0;
}

int32_t SystemApi::CurrentTime(int64_t* seconds) {
  if (seconds == nullptr) return Fail(E::kBadParameters);
  int64_t now = platform::currentTime();
  // A negative time means that the clock failed; *seconds is then left untouched.
  if (now < 0) return Fail(E::kCannotGetTime);
  *seconds = now;
  return 0;
}

int32_t SystemApi::CurrentDate(std::string& date) {
  date = unix_api::FormatDate(platform::currentTime());
  return 0;
}

int32_t SystemApi::FillBytes(void* buffer, size_t length, uint8_t value) {
  // A null buffer is refused even for length 0, and without a report.
  if (buffer == nullptr) return E::kBadParameters;
  std::memset(buffer, value, length);
  return 0;
}

int32_t SystemApi::Utf8ToUtf16(const std::string& text, std::u16string& out) {
  std::optional<std::u16string> decoded = platform::utf8ToUcs2(text);
  // A failed conversion leaves out unchanged and is returned without a report; Utf16ToUtf8 does
  // the same.
  if (!decoded) return E::kInternal;
  out = std::move(*decoded);
  return 0;
}

int32_t SystemApi::Utf16ToUtf8(const std::u16string& text, std::string& out) {
  std::optional<std::string> encoded = platform::ucs2ToUtf8(text);
  if (!encoded) return E::kInternal;
  out = std::move(*encoded);
  return 0;
}

namespace {
std::mutex g_limitsLock;
HttpTransportLimits g_limits;

int32_t Send(const std::string& method, const std::string& url, const HttpHeaders& headers,
             const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response) {
  namespace E = BackOfficeError;
  // A request whose construction failed has no body and is stopped here, before any connection.
  if (!body) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  platform::HttpsAnswer answer;
  // The limits are copied for this call, so a later SetHttpTransportLimits affects only requests
  // that start after it. The outcome picks the code: XmlHttpRequest turns kNetworkConnection into
  // kNetworkProblems and any other failure into kInternal.
  switch (platform::SendHttps(method, url, headers, *body, GetHttpTransportLimits(), answer)) {
    case platform::HttpsOutcome::Refused: return ReportError(E::kCannotSendRequest, ReportLayer::Core);
    case platform::HttpsOutcome::Failed:
      // The flags only add the cause to the trace; the returned code is the same for all of them.
      if (answer.overCap) TraceFixed("HTTP answer refused: larger than the answer limit");
      if (answer.stalled) TraceFixed("HTTP request ended: no data moved within the time-out");
      if (answer.connectTimedOut) TraceFixed("HTTP request ended: no connection within the time-out");
      if (answer.redirectRefused) TraceFixed("HTTP redirect refused: only https on the same host is followed");
      return ReportError(E::kNetworkConnection, ReportLayer::Core);
    case platform::HttpsOutcome::Done: break;
  }
  // The HTTP status is stored without being judged; the request's StatusToError does that later.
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
    // Send builds strings and buffers that can throw; the catch keeps the promise that callers see
    // only codes.
    return Send(method, url, headers, body, response);
  } catch (const std::exception&) {
    return ReportError(BackOfficeError::kCannotSendRequest, ReportLayer::Core);
  }
}

}  // namespace backoffice
