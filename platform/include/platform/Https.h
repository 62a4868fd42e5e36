#pragma once
// One HTTPS request, synchronous on the calling thread, over libcurl. TLS is
// always verified (TESSORY_CA_FILE names a CA bundle trusted besides the
// system's), only https is spoken, redirects are followed only to https on the
// same host and port, headers holding CR, LF or NUL are refused, and the
// answer is capped. The system's proxy variables are honoured.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpsLimits {
  size_t maxAnswerBytes = 1 << 20;
  long connectSeconds = 60;
  long stallSeconds = 30;  // no byte moved either way for this long ends the transfer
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
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// The body is sent with its length (also when it is empty: "Content-Length: 0");
// no Content-Type or Expect header is added unless the caller names one.
HttpsOutcome SendHttps(const std::string& method, const std::string& url, const HttpHeaderList& headers,
                       std::span<const uint8_t> body, const HttpsLimits& limits, HttpsAnswer& answer);

}  // namespace platform
