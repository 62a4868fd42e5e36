#pragma once
// One HTTPS request, synchronous on the calling thread, over libcurl. TLS is
// always verified (TESSORY_CA_FILE names a CA bundle trusted besides the
// system's), only https is spoken, redirects are followed only to https on the
// same host and port, headers holding CR, LF or NUL are refused, and the
// answer is capped. The system's proxy variables are honoured.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpsLimits {
  size_t maxAnswerBytes = 1 << 20;
  long connectSeconds = 60;  // for the connection and its TLS handshake
  long stallSeconds = 30;    // once connected, no byte moved either way for this long ends the transfer
  int maxRedirects = 5;
};

enum class HttpsOutcome {
  Done,          // an answer came; its status may be anything
  Refused,       // nothing was sent: bad URL, method or header, or set-up failed
  Failed,        // connection, TLS, stall, cap or redirect failure
};

struct HttpsAnswer {
  long status = 0;
  std::vector<uint8_t> body;
  bool overCap = false;
  bool stalled = false;
  bool connectTimedOut = false;  // the connection or its TLS handshake took longer than the connect limit
  bool redirectRefused = false;  // a redirect to another scheme, host or port, or one too many
  bool cancelled = false;        // a download's cancel flag ended it
  bool sinkFailed = false;       // a download's sink refused a piece
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body that the transport pulls piece by piece, so that a large
// file need not be held in memory.
class HttpBody {
 public:
  enum ReadResult : int { kCopied = 0, kExhausted = 1, kFailed = 2 };

  virtual ~HttpBody() = default;
  // Copies at most `capacity` bytes from the read position.
  virtual int Read(void* destination, size_t capacity, size_t& copied) = 0;
  // Total length, whatever the read position.
  virtual uint64_t Size() const = 0;
  // Back to the first byte, for a transport that must send the body again
  // (a followed redirect). False when the body cannot start over.
  virtual bool Rewind() = 0;
};

// A body held in memory: a copy of the bytes it is built from.
class HttpMemoryBody : public HttpBody {
 public:
  explicit HttpMemoryBody(const std::string& bytes = {});
  int Read(void* destination, size_t capacity, size_t& copied) override;
  uint64_t Size() const override { return m_bytes.size(); }
  bool Rewind() override;

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_position = 0;
};

// What came back for one request: the answer's bytes and the HTTP status.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  std::vector<uint8_t>& Bytes() { return m_bytes; }
  // Appends; a null pointer or a count of 0 does nothing.
  void Append(const void* bytes, size_t count);
  int32_t Status() const { return m_status; }
  void SetStatus(int32_t status) { m_status = status; }

 private:
  std::vector<uint8_t> m_bytes;
  int32_t m_status = 0;
};

// The body is sent with its length (also when it is empty: "Content-Length: 0");
// no Content-Type or Expect header is added unless the caller names one.
HttpsOutcome SendHttps(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                       std::span<const uint8_t> body, const HttpsLimits& limits, HttpsAnswer& answer);

// The same with a body pulled piece by piece while it is sent, its length
// announced from Size(). A piece that fails to read ends the transfer as
// failed; a followed redirect rewinds the body first, and one that cannot
// rewind fails.
HttpsOutcome SendHttps(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                       HttpBody& body, const HttpsLimits& limits, HttpsAnswer& answer);

// Receives the body of a download's 200 answer piece by piece; `total` is the
// length the server announced, -1 when it announced none. Returning false ends
// the transfer as failed.
using HttpsSink = std::function<bool(std::span<const uint8_t> piece, int64_t total)>;

// GET `url` with the same rules, handing the body of a 200 answer to `sink`
// instead of keeping it; the body of any other status is read and dropped
// (within the cap), and answer.body stays empty. limits.maxAnswerBytes caps the
// body: an announced length above it fails before the first piece. Done only
// when the answer ended as announced: a connection closed before every byte of
// the Content-Length is a failure. `cancel`, when given and set, ends the
// transfer within about a second, also while the server sends nothing.
HttpsOutcome DownloadHttps(const std::string& url, const HttpHeaderList& headers, const HttpsLimits& limits,
                           const HttpsSink& sink, const std::atomic<bool>* cancel, HttpsAnswer& answer);

// How often this process has read the system's CA bundle: once at most,
// however many requests it makes on however many threads.
unsigned HttpsSystemCaLoads();

}  // namespace platform
