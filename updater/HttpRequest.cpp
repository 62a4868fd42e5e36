/*
 * Sends one request in two stages on the calling thread: the body is drained into memory, then the
 * bytes go to the platform's transport with a copy of the process-wide limits. The transport's
 * outcome is folded into 0, 1 or -1. The response is touched only when the outcome is Done.
 */
#include "HttpRequest.h"

#include <cstring>
#include <exception>
#include <mutex>

namespace HttpRequest {

namespace {
std::mutex g_limitsLock;
platform::HttpsLimits g_limits;

// The piece size a request body is read in.
constexpr size_t kReadPiece = 64 * 1024;
}  // namespace

platform::HttpsLimits transportLimits() {
  // The limits are copied out under the lock, so a change made by another thread cannot be seen
  // half done.
  std::lock_guard<std::mutex> guard(g_limitsLock);
  return g_limits;
}

void setTransportLimits(const platform::HttpsLimits& limits) {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = limits;
}

int sendXmlHttpRequest(const std::string& method, const std::string& url, const HeaderList& headers,
                       const std::shared_ptr<CHttpBody>& body, const std::shared_ptr<CHttpResponse>& response) {
  if (!body) return -1;
  try {
    // The body is read whole before anything is sent, in pieces, never past
    // the length it declares.
    const uint64_t declared = body->size();
    std::vector<uint8_t> bytes;
    for (;;) {
      // The subtraction cannot wrap, because a read that reports more than `room` is rejected
      // below. A body of 100000 bytes read in full pieces gives rooms of 65536, 34464 and then 0.
      size_t room = static_cast<size_t>(std::min<uint64_t>(kReadPiece, declared - bytes.size()));
      // One byte at least keeps data() a real pointer for the final read with room 0.
      std::vector<uint8_t> piece(std::max<size_t>(room, 1));
      size_t copied = 0;
      int r = body->read(piece.data(), room, copied);
      if (r == CHttpBody::kFailed || copied > room) return 1;
      // Leaving at room 0 must come before the check for an empty copy, which would otherwise fail
      // a complete body.
      if (r == CHttpBody::kExhausted || room == 0) break;
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(copied));
      if (copied == 0) return 1;  // a body that neither ends nor moves
    }
    // Catches a body that ran out before its declared length.
    if (bytes.size() != declared) return 1;

    platform::HttpsAnswer answer;
    switch (platform::SendHttps(method, url, headers, bytes, transportLimits(), answer)) {
      case platform::HttpsOutcome::Refused: return -1;
      case platform::HttpsOutcome::Failed: return 1;
      case platform::HttpsOutcome::Done: break;
    }
    if (response) {
      response->write(answer.body.data(), answer.body.size());
      response->setStatus(static_cast<int>(answer.status));
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace HttpRequest
