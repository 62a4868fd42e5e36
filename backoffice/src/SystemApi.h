#pragma once
// The client's only road to the operating system: files, text conversion, the
// clock and the HTTP transport, each over the platform layer. Every operation
// answers a core status code, reports its failures once and never throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backoffice/src/HttpBody.h"
#include "backoffice/src/HttpResponse.h"
#include "platform/System.h"

namespace backoffice {

class SystemApi {
 public:
  using Handle = int;
  static constexpr Handle kInvalidHandle = -1;

  enum Access : int { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };
  enum Share : int { kShareRead = 1, kShareWrite = 2, kShareBoth = 3 };
  enum Disposition : int { kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4 };
  enum Origin : int { kSeekBegin = 0, kSeekEnd = 1, kSeekCurrent = 2 };

  // Sharing is an advisory whole-file lock (flock): it keeps out other
  // openers that use this layer, not programs that ignore the lock. The
  // hidden flag has no counterpart here and is ignored.
  static Handle FileOpen(const std::string& path, int access, int sharing, int disposition, int hidden);
  static Handle FileOpenStream(const std::string& path, const std::string& stream, int access, int sharing,
                               int disposition, int hidden);
  static void FileClose(Handle file);
  static int32_t FileSize(Handle file, uint32_t& size);
  static int32_t FileRead(Handle file, void* buffer, uint32_t count, uint32_t* read);
  static int32_t FileWrite(Handle file, const void* buffer, uint32_t count, uint32_t* written);
  static int32_t FileSeek(Handle file, int64_t offset, int origin);
  static int32_t FileSetSize(Handle file, uint64_t size);
  static int32_t FileFlush(Handle file);
  static int32_t FileDelete(const std::string& path);
  static int32_t FileLock(Handle file, uint64_t offset, uint64_t length, bool exclusive);
  static int32_t FileUnlock(Handle file, uint64_t offset, uint64_t length);
  static int32_t CurrentTime(int64_t* seconds);
  static int32_t CurrentDate(std::string& date);
  static int32_t FillBytes(void* buffer, size_t length, uint8_t value);
  static int32_t Utf8ToUtf16(const std::string& text, std::u16string& out);
  static int32_t Utf16ToUtf8(const std::u16string& text, std::string& out);

  // One synchronous request. 0 when it was sent and, with a response object,
  // the answer and its status were read; 0xb000000c when sending or reading
  // failed (refused, time-out, TLS, an answer over the cap, a refused
  // redirect); 0xb000000d when there is no body or the request could not be
  // set up (among them a header with CR, LF or NUL).
  static int32_t SendHttpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers,
                                 const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response);
};

// Limits of the transport. The defaults are the product's; tests shorten them.
using HttpTransportLimits = platform::HttpsLimits;
HttpTransportLimits GetHttpTransportLimits();
void SetHttpTransportLimits(const HttpTransportLimits& limits);

namespace unix_api {
// "YYYY-MM-DD" of a UTC time.
inline std::string FormatDate(int64_t when) { return platform::utcDate(when); }
}  // namespace unix_api

}  // namespace backoffice
