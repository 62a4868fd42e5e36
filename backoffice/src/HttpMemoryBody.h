#pragma once
#include "backoffice/src/HttpBody.h"

namespace backoffice {

// A body held in memory: a copy of the bytes of the text it is built from.
using HttpMemoryBody = platform::HttpMemoryBody;

}  // namespace backoffice
