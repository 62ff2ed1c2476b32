// What of the platform must never reach a target: its identity and API
// token headers, the service's own routing headers and the platform's
// sign-in cookie.
#pragma once

#include "lib/http/server/request.h"

namespace brevant {

void stripSensitiveHeaders(lib::http::Fields& headers);

}  // namespace brevant
