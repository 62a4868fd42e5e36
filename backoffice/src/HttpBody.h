#pragma once
// A request body that the transport pulls piece by piece; the platform's
// HTTPS transport defines it, so that one body type serves every client.
#include "platform/Https.h"

namespace backoffice {

using HttpHeaders = platform::HttpHeaderList;
using HttpBody = platform::HttpBody;

}  // namespace backoffice
