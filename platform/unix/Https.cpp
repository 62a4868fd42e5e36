#include "platform/Https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace platform {

namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

struct Origin {
  std::string scheme, host, port;
};

bool parseOrigin(const std::string& url, Origin& out) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  return get(CURLUPART_SCHEME, out.scheme, 0) && get(CURLUPART_HOST, out.host, 0) &&
         get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
}

// A caller's bytes as a body that can always start over.
class SpanBody : public HttpBody {
 public:
  explicit SpanBody(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  int Read(void* destination, size_t capacity, size_t& copied) override {
    copied = std::min(capacity, m_bytes.size() - m_sent);
    if (copied == 0) return kExhausted;
    std::memcpy(destination, m_bytes.data() + m_sent, copied);
    m_sent += copied;
    return kCopied;
  }
  uint64_t Size() const override { return m_bytes.size(); }
  bool Rewind() override {
    m_sent = 0;
    return true;
  }

 private:
  std::span<const uint8_t> m_bytes;
  size_t m_sent = 0;
};

struct Transfer {
  HttpBody* body = nullptr;
  HttpsAnswer* answer = nullptr;
  size_t cap = 0;
  std::chrono::steady_clock::duration stallLimit{};
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0, lastUp = 0;
  // The stall clock runs only once the connection and its TLS handshake are
  // up: until then the connect limit, which is curl's, applies.
  bool connected = false;
  // Downloads only: where the body goes, and what ends the transfer early.
  const HttpsSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* handle = nullptr;
  uint64_t received = 0;
};

bool cancelled(Transfer* t) {
  if (!t->cancel || !t->cancel->load()) return false;
  t->answer->cancelled = true;
  return true;
}

size_t writeDownload(Transfer* t, char* data, size_t n) {
  if (cancelled(t)) return 0;
  if (n > t->cap - t->received) {
    t->answer->overCap = true;
    return 0;
  }
  t->received += n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // an error page or a redirect's body: dropped
  curl_off_t total = -1;
  if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
  if (total > static_cast<curl_off_t>(t->cap)) {
    t->answer->overCap = true;
    return 0;
  }
  try {
    if (!(*t->sink)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n), total)) {
      t->answer->sinkFailed = true;
      return 0;
    }
  } catch (const std::exception&) {
    t->answer->sinkFailed = true;
    return 0;
  }
  return n;
}

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t capacity = size * count;
  size_t copied = 0;
  int result = HttpBody::kFailed;
  try {
    result = t->body->Read(buffer, capacity, copied);
  } catch (const std::exception&) {
    result = HttpBody::kFailed;  // nothing may unwind through curl
  }
  if (result == HttpBody::kFailed || copied > capacity) return CURL_READFUNC_ABORT;
  if (result == HttpBody::kExhausted) return 0;
  return copied;
}

int seekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->body->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t writeAnswer(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink) return writeDownload(t, data, n);
  if (n > t->cap - t->answer->body.size()) {
    t->answer->overCap = true;
    return 0;  // a write error ends the transfer
  }
  try {
    t->answer->body.insert(t->answer->body.end(), data, data + n);
  } catch (const std::exception&) {
    return 0;  // nothing may unwind through curl
  }
  return n;
}

// curl's own low-speed check averages over a window; this one ends the
// transfer as soon as nothing has moved for the whole limit.
int watchProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (cancelled(t)) return 1;
  auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    curl_off_t handshakeDone = 0;
    if (down == 0 && up == 0 &&
        (curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &handshakeDone) != CURLE_OK || handshakeDone == 0))
      return 0;
    t->connected = true;
    t->lastDown = down;
    t->lastUp = up;
    t->lastMoved = now;
    return 0;
  }
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastMoved = now;
    return 0;
  }
  if (now - t->lastMoved < t->stallLimit) return 0;
  t->answer->stalled = true;
  return 1;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StoreRef = std::unique_ptr<X509_STORE, StoreFree>;

// The certificates every request trusts. Reading the system's bundle costs
// tens of milliseconds (several times that under a sanitizer), so a process
// reads it once; the store with the extra bundle of TESSORY_CA_FILE is built
// once for each version of that file and shared by every request and thread
// (OpenSSL locks a store's lookups itself).
class TrustStores {
 public:
  // A reference to the store for `extraFile` (none when empty); null when a
  // bundle cannot be read, which fails the request as a bad CA file would.
  StoreRef acquire(const std::string& systemFile, const std::string& systemDir, const std::string& extraFile) {
    std::string key;
    if (!extraFile.empty()) {
      struct stat info {};
      if (::stat(extraFile.c_str(), &info) != 0) return nullptr;
      // A bundle replaced or rewritten in place is read again.
      key = extraFile + '\0' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
            std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
            std::to_string(info.st_mtim.tv_nsec);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_system) {
      StoreRef system(X509_STORE_new());
      ++m_systemLoads;
      // OpenSSL's own default when libcurl was built without one.
      const std::string file = systemFile.empty() ? X509_get_default_cert_file() : systemFile;
      if (!system || X509_STORE_load_file(system.get(), file.c_str()) != 1) return nullptr;
      m_system = std::move(system);
    }
    if (!m_shared || key != m_key) {
      StoreRef store = build(systemDir, extraFile);
      if (!store) return nullptr;
      m_shared = std::move(store);
      m_key = key;
    }
    if (X509_STORE_up_ref(m_shared.get()) != 1) return nullptr;
    return StoreRef(m_shared.get());
  }

  unsigned systemLoads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_systemLoads;
  }

 private:
  // A new store with the system's certificates, its hashed folder (looked up
  // lazily) and the extra bundle. Called with the lock held.
  StoreRef build(const std::string& systemDir, const std::string& extraFile) {
    StoreRef store(X509_STORE_new());
    if (!store) return nullptr;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_system.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
      if (X509* cert = X509_OBJECT_get0_X509(object); cert && X509_STORE_add_cert(store.get(), cert) != 1)
        return nullptr;
      if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object); crl && X509_STORE_add_crl(store.get(), crl) != 1)
        return nullptr;
    }
    if (!systemDir.empty()) X509_STORE_load_path(store.get(), systemDir.c_str());
    if (!extraFile.empty() && X509_STORE_load_file(store.get(), extraFile.c_str()) != 1) return nullptr;
    // What libcurl sets on the store it would have built: the trusted
    // certificates are tried first, and an intermediate among them is an anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex m_lock;
  StoreRef m_system;  // the system bundle as read, never handed out
  StoreRef m_shared;  // the last store handed out
  std::string m_key;  // the extra bundle m_shared was built with
  unsigned m_systemLoads = 0;
};

TrustStores& trustStores() {
  static TrustStores* stores = new TrustStores;  // never destroyed: a detached thread may still use it at exit
  return *stores;
}

std::string curlDefault(CURL* handle, CURLINFO what) {
  char* text = nullptr;
  if (curl_easy_getinfo(handle, what, &text) != CURLE_OK || !text) return {};
  return text;
}

CURLcode installTrustStore(CURL*, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// With a sink, a GET whose answer body goes to the sink; else the method with
// the body, the answer kept in memory.
HttpsOutcome send(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                  HttpBody& body, const HttpsLimits& limits, HttpsAnswer& answer,
                  const HttpsSink* sink = nullptr, const std::atomic<bool>* cancel = nullptr) {
  answer = HttpsAnswer{};
  if (method.empty() || method.find_first_of(" \t\r\n", 0) != std::string::npos || hasLineBreakOrNul(method))
    return HttpsOutcome::Refused;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Origin origin;
  if (!parseOrigin(url, origin) || strcasecmp(origin.scheme.c_str(), "https") != 0) return HttpsOutcome::Refused;

  std::unique_ptr<curl_slist, CurlFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool namesContentType = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || hasLineBreakOrNul(name) || name.find_first_of(": \t") != std::string::npos ||
        hasLineBreakOrNul(value))
      return HttpsOutcome::Refused;
    namesContentType |= strcasecmp(name.c_str(), "Content-Type") == 0;
    // "Name;" is how curl is asked for a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return HttpsOutcome::Refused;
  }
  if (!append("Expect:") || (!namesContentType && !append("Content-Type:"))) return HttpsOutcome::Refused;

  const char* caFile = std::getenv("TESSORY_CA_FILE");
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return HttpsOutcome::Refused;
    // Every attempt sends the body from its first byte.
    if (redirects > 0 && !body.Rewind()) return HttpsOutcome::Failed;
    Transfer t;
    t.body = &body;
    t.answer = &answer;
    t.cap = limits.maxAnswerBytes;
    t.stallLimit = std::chrono::seconds(limits.stallSeconds);
    t.sink = sink;
    t.cancel = cancel;
    t.handle = curl.get();
    answer.body.clear();
    CURL* h = curl.get();
    bool ok = curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    if (ok && sink)
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    else if (ok)
      ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_READDATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekBody) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SEEKDATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeAnswer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watchProgress) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // libcurl would read the CA bundle for every connection; it reads none
    // and the connection gets the process's shared store instead.
    StoreRef store = trustStores().acquire(curlDefault(h, CURLINFO_CAINFO), curlDefault(h, CURLINFO_CAPATH),
                                           caFile ? caFile : "");
    if (!store) return HttpsOutcome::Failed;
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &installTrustStore) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store.get()) == CURLE_OK;
    if (!ok) return HttpsOutcome::Refused;

    CURLcode result = curl_easy_perform(h);
    if (result == CURLE_OPERATION_TIMEDOUT && !t.connected) answer.connectTimedOut = true;
    if (result != CURLE_OK) return HttpsOutcome::Failed;
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return HttpsOutcome::Failed;
    char* location = nullptr;
    if (isRedirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      Origin next;
      if (redirects >= limits.maxRedirects || !parseOrigin(location, next) ||
          strcasecmp(next.scheme.c_str(), "https") != 0 || strcasecmp(next.host.c_str(), origin.host.c_str()) != 0 ||
          next.port != origin.port) {
        answer.redirectRefused = true;
        return HttpsOutcome::Failed;
      }
      target = location;
      continue;
    }
    answer.status = status;
    return HttpsOutcome::Done;
  }
}

}  // namespace

HttpMemoryBody::HttpMemoryBody(const std::string& bytes) : m_bytes(bytes.begin(), bytes.end()) {}

int HttpMemoryBody::Read(void* destination, size_t capacity, size_t& copied) {
  copied = 0;
  if (m_position >= m_bytes.size()) return kExhausted;
  if (destination == nullptr) return kFailed;
  size_t count = std::min(capacity, m_bytes.size() - m_position);
  std::memcpy(destination, m_bytes.data() + m_position, count);
  m_position += count;
  copied = count;
  return kCopied;
}

bool HttpMemoryBody::Rewind() {
  m_position = 0;
  return true;
}

void HttpResponse::Append(const void* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return;
  const auto* first = static_cast<const uint8_t*>(bytes);
  m_bytes.insert(m_bytes.end(), first, first + count);
}

HttpsOutcome SendHttps(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                       std::span<const uint8_t> body, const HttpsLimits& limits, HttpsAnswer& answer) {
  try {
    SpanBody source(body);
    return send(method, url, headers, source, limits, answer);
  } catch (const std::exception&) {
    return HttpsOutcome::Refused;
  }
}

HttpsOutcome SendHttps(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                       HttpBody& body, const HttpsLimits& limits, HttpsAnswer& answer) {
  try {
    return send(method, url, headers, body, limits, answer);
  } catch (const std::exception&) {
    return HttpsOutcome::Refused;
  }
}

HttpsOutcome DownloadHttps(const std::string& url, const HttpHeaderList& headers, const HttpsLimits& limits,
                           const HttpsSink& sink, const std::atomic<bool>* cancel, HttpsAnswer& answer) {
  try {
    SpanBody none({});
    return send("GET", url, headers, none, limits, answer, &sink, cancel);
  } catch (const std::exception&) {
    return HttpsOutcome::Refused;
  }
}

unsigned HttpsSystemCaLoads() { return trustStores().systemLoads(); }

}  // namespace platform
