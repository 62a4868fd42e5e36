#pragma once
#include <string>

#include "backoffice/src/HttpBody.h"

namespace backoffice {

// Writes one dump of a request through the trace callback. The GUI's log goes
// out with every support report, so the password hash and the session id are
// masked: both sign in as well as the password would.
void TraceRequest(const std::string& title, const std::string& url, const HttpHeaders& headers,
                  const std::string& body);

// The dump's text, secrets masked (the callback gets exactly this).
std::string FormatRequestDump(const std::string& title, const std::string& url, const HttpHeaders& headers,
                              const std::string& body);

}  // namespace backoffice
