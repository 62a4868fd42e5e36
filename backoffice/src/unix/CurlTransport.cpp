/*
 * Sends one HTTP request through libcurl and collects the answer in memory. SendHttpRequest wraps
 * Send, which checks the input, builds one header list, then runs a loop with a new curl handle
 * and Transfer for each redirect hop. The Transfer links curl's callbacks to that loop: they read
 * the body, store the answer and record why they stopped. The limits are process-wide, guarded by
 * a mutex, and copied once per request.
 */
#include "backoffice/src/unix/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/HttpResponse.h"
#include "backoffice/src/LogCallbacks.h"
#include "backoffice/src/SystemApi.h"

namespace backoffice {

namespace {
std::mutex g_limitsLock;
HttpTransportLimits g_limits;
}  // namespace

// Returns a copy taken under the lock, so a caller sees one consistent set of limits even while
// another thread replaces them.
HttpTransportLimits GetHttpTransportLimits() {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  return g_limits;
}

// Takes effect for requests that start later; one already running keeps the copy that Send took.
void SetHttpTransportLimits(const HttpTransportLimits& limits) {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = limits;
}

namespace unix_api {

namespace {
namespace E = BackOfficeError;

// One deleter serves all three curl types, since the pointer's type picks the overload and so the
// matching cleanup function.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;

// Sets curl up once per process, before the first easy handle. Concurrent first requests wait in
// call_once until the setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasControlBytes(const std::string& text) {
  // The length 3 is needed: without it the string would end at the NUL, and a NUL byte in the text
  // would go unnoticed.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A CR or LF in a name or value would start a new header line, and a NUL would cut the text short
// where curl reads it as a C string. Names must also be non-empty and free of colons and blanks;
// values may be empty.
bool HeaderIsSafe(const std::pair<std::string, std::string>& header) {
  const std::string& name = header.first;
  if (name.empty() || HasControlBytes(name) || name.find_first_of(": \t") != std::string::npos) return false;
  return !HasControlBytes(header.second);
}

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

// Splits an absolute URL with curl's own parser, so these checks read the address as the transfer
// will. Returns false when any part is missing; out may then be partly filled.
bool ParseEndpoint(const std::string& url, Endpoint& out) {
  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL has none, so an https address
  // without a port and one with 443 compare as equal.
  return part(CURLUPART_SCHEME, out.scheme, 0) && part(CURLUPART_HOST, out.host, 0) &&
         part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
}

// Scheme and host are compared without regard to case, the port as text. A target that cannot be
// parsed counts as a different server.
bool SameHttpsServer(const Endpoint& origin, const std::string& target) {
  Endpoint next;
  if (!ParseEndpoint(target, next)) return false;
  return strcasecmp(next.scheme.c_str(), "https") == 0 && strcasecmp(next.host.c_str(), origin.host.c_str()) == 0 &&
         next.port == origin.port;
}

// State of one hop, shared by the callbacks through their user pointer. The body is borrowed from
// Send's caller; answer never grows beyond cap.
struct Transfer {
  HttpBody* body = nullptr;
  std::vector<char> answer;
  size_t cap = 0;
  bool overCap = false;
  // Stall watch: the time a byte last moved either way.
  std::chrono::steady_clock::duration stallLimit{};
  // The clock starts when the Transfer is made, so connecting and waiting for the first byte count
  // towards the stall limit too.
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool stalled = false;
};

// curl's own low-speed check averages over several seconds; this one ends a
// transfer as soon as nothing has moved for the whole limit.
int WatchProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
    transfer->lastDown = downloaded;
    transfer->lastUp = uploaded;
    transfer->lastMoved = now;
    return 0;
  }
  // A non-zero return makes curl abort. With a limit of 30 seconds, a byte at second 29 restarts
  // the count. A limit of zero does not switch the watch off: it ends the transfer at the first
  // call that sees no movement.
  if (now - transfer->lastMoved >= transfer->stallLimit) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// Supplies curl with the next piece of the body. Returning 0 tells curl the body is complete, so a
// read failure needs the separate abort value to avoid passing for a normal end.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t copied = 0;
  int result = transfer->body->Read(buffer, size * count, copied);
  if (result == HttpBody::kFailed) return CURL_READFUNC_ABORT;
  if (result == HttpBody::kExhausted) return 0;
  return copied;
}

// curl calls this when it has to send the body again, for example after a connection was lost.
// Going back to the start is the one move supported.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return transfer->body->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t WriteAnswer(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Subtracting cannot wrap, because answer.size() never exceeds cap. With a cap of 100 and 90
  // bytes held, 10 more are accepted and 11 are refused whole.
  if (bytes > transfer->cap - transfer->answer.size()) {
    transfer->overCap = true;
    return 0;  // ends the transfer with a write error
  }
  try {
    transfer->answer.insert(transfer->answer.end(), data, data + bytes);
  } catch (const std::exception&) {
    return 0;  // nothing may unwind through curl
  }
  return bytes;
}

// Runs while curl prepares the TLS context and adds the file's certificates to the store already
// there, so the existing ones stay valid. A file that cannot be loaded fails the transfer.
CURLcode AddCaFile(CURL*, void* sslContext, void* user) {
  const char* file = static_cast<const char*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Header names are case-insensitive in HTTP, so "content-type" counts as well.
bool NamesContentType(const HttpHeaders& headers) {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), "Content-Type") == 0) return true;
  }
  return false;
}

// Returns null when memory runs out. The list is a raw pointer until the final return hands it to
// CurlList, so append has to free what was built so far.
CurlList BuildHeaderList(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // curl_slist_append leaves the old list alive when it fails, which is why it is freed here.
    if (next == nullptr) {
      curl_slist_free_all(list);
      list = nullptr;
      return false;
    }
    list = next;
    return true;
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is how a header with an empty value is asked for.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  // No "Expect: 100-continue" pause before large bodies, and no form type the
  // request did not ask for; the length comes from the body size.
  if (!append("Expect:")) return nullptr;
  // A name with a colon and no value tells curl to drop a header it would add itself.
  if (!NamesContentType(headers) && !append("Content-Type:")) return nullptr;
  return CurlList(list);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
}  // namespace

namespace {
// Returns 0 once an answer has arrived, whatever its HTTP status: a 404 is still 0 and the caller
// reads the status from response. A null response is allowed and drops the answer. On failure
// response is left untouched.
int32_t Send(const std::string& method, const std::string& url, const HttpHeaders& headers,
             const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response) {
  if (!body) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  for (const auto& header : headers) {
    if (!HeaderIsSafe(header)) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  }
  if (method.empty() || HasControlBytes(method)) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  Endpoint origin;
  if (!ParseEndpoint(url, origin) || strcasecmp(origin.scheme.c_str(), "https") != 0) {
    return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  }
  GlobalInit();
  const HttpTransportLimits limits = GetHttpTransportLimits();
  const char* caFile = std::getenv("TESSORY_CA_FILE");
  CurlList headerList = BuildHeaderList(headers);
  if (!headerList) return ReportError(E::kCannotSendRequest, ReportLayer::Core);

  std::string target = url;
  // A fresh Transfer for each hop discards the redirect page's own body and restarts the cap and
  // the stall clock. The header list is shared by all hops and must outlive their handles.
  for (long redirects = 0;; ++redirects) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return ReportError(E::kCannotSendRequest, ReportLayer::Core);
    Transfer transfer;
    transfer.body = body.get();
    transfer.cap = limits.maxAnswerBytes;
    transfer.stallLimit = std::chrono::seconds(limits.stallSeconds);
    CURL* h = curl.get();
    // The chain stops at the first option that fails. CURLOPT_POST makes curl take the body from
    // ReadBody with the stated size, while CURLOPT_CUSTOMREQUEST replaces just the verb, so GET
    // and PUT use the same path. Following redirects is off in curl because the loop below checks
    // each target itself.
    bool setUp =
        curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->Size())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteAnswer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &WatchProgress) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // An empty variable is treated like an unset one.
    if (setUp && caFile != nullptr && *caFile != '\0') {
      setUp = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, caFile) == CURLE_OK;
    }
    if (!setUp) return ReportError(E::kCannotSendRequest, ReportLayer::Core);

    CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
      if (transfer.overCap) TraceFixed("HTTP answer refused: larger than the answer limit");
      if (transfer.stalled) TraceFixed("HTTP request ended: no data moved within the time-out");
      return ReportError(E::kNetworkConnection, ReportLayer::Core);
    }
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      return ReportError(E::kNetworkConnection, ReportLayer::Core);
    }
    char* location = nullptr;
    // A redirect status without a location falls through and is returned as an ordinary answer.
    if (IsRedirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      // The same headers, session id included, are sent again, so the target must be the same
      // server. With maxRedirects at 2, two hops are followed and the third is refused.
      if (redirects >= limits.maxRedirects || !SameHttpsServer(origin, location)) {
        TraceFixed("HTTP redirect refused: only https on the same host is followed");
        return ReportError(E::kNetworkConnection, ReportLayer::Core);
      }
      // The last hop may have consumed the body, so it must go back to the start before it is sent
      // again.
      if (!body->Rewind()) return ReportError(E::kNetworkConnection, ReportLayer::Core);
      // The location text belongs to the curl handle, which is destroyed at the end of this pass,
      // so it has to be copied first.
      target = location;
      continue;
    }
    if (response) {
      response->Bytes() = std::move(transfer.answer);
      response->SetStatus(static_cast<int32_t>(status));
    }
    return 0;
  }
}
}  // namespace

// Turns exceptions such as a failed allocation into an error code, so callers have just the return
// value to check.
int32_t SendHttpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers,
                        const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response) {
  try {
    return Send(method, url, headers, body, response);
  } catch (const std::exception&) {
    return ReportError(E::kCannotSendRequest, ReportLayer::Core);
  }
}

}  // namespace unix_api
}  // namespace backoffice
