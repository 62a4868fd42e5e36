#pragma once
#include "platform/Https.h"

namespace backoffice {

// What came back for one request: the answer's bytes and the HTTP status.
using HttpResponse = platform::HttpResponse;

}  // namespace backoffice
