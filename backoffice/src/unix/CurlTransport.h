#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backoffice/src/HttpBody.h"

namespace backoffice {
class HttpResponse;
}

namespace backoffice::unix_api {

// One HTTPS request over libcurl, synchronous on the calling thread. TLS is
// always verified (TESSORY_CA_FILE adds a CA bundle to the system's), only
// https is spoken, redirects are followed only to https on the same host and
// port, and the answer is capped.
int32_t SendHttpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers,
                        const std::shared_ptr<HttpBody>& body, const std::shared_ptr<HttpResponse>& response);

}  // namespace backoffice::unix_api
