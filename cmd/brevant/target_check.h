// Trying a target before a route is saved: one HTTP request through the
// chosen client device, reporting whether any answer came back.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json_decode.h"

namespace brevant {

struct targetTestRequest {
    std::string Scheme;
    std::string Host;
    std::int64_t Port = 0;
    std::string ClientID;  // blank: the caller's own device
    bool TLSInsecureSkipVerify = false;
};

std::vector<lib::json::field> jsonFields(targetTestRequest& r);

struct targetTestResponse {
    bool OK = false;
    std::string Code;          // failures only
    std::int64_t StatusCode = 0;  // successes only
    std::int64_t ElapsedMS = 0;
};

// "ok" always, "code" when set, "status_code" when non-zero, "elapsed_ms" always.
boost::json::object toJSON(const targetTestResponse& r);

// Whether the error is, or wraps, a refused certificate of the target.
bool isTLSVerificationError(const lib::Error& err);

}  // namespace brevant
