/*
 * Edits a request's header fields in place before they go on to a target. Whole headers are
 * removed by name first, then the Cookie value is taken apart at each ";" and put together again
 * without the sign-in cookie.
 */
#include "cmd/brevant/header_hygiene.h"

#include <string>
#include <vector>

#include "lib/http/headers.h"
#include "lib/text.h"

namespace brevant {
namespace {

bool isSensitiveHeader(const std::string& lowerName) {
    return lowerName.starts_with("x-hc-") || lowerName == "x-forwarded-by" || lowerName == "zvn-api-auth-token" ||
           lowerName.starts_with("x-brevant-");
}

constexpr std::string_view signInCookie = "HC-Auth-Token=";

}  // namespace

void stripSensitiveHeaders(lib::http::Fields& headers) {
    // Names are gathered first because erasing a field inside the loop would invalidate the
    // iterator it runs on.
    std::vector<std::string> doomed;
    for (const auto& f : headers) {
        if (isSensitiveHeader(lib::toLowerASCII(f.name_string()))) doomed.emplace_back(f.name_string());
    }
    for (const auto& name : doomed) headers.erase(lib::http::canonicalHeaderKey(name));

    std::string cookie(lib::http::firstValue(headers, "Cookie"));
    if (cookie.empty()) return;
    std::string kept;
    bool any = false;
    for (auto piece : lib::split(cookie, ";")) {
        if (lib::trimSpace(piece).starts_with(signInCookie)) continue;
        // The flag, not kept.empty(), decides on the separator, since a kept piece may itself be
        // empty: ";a=1" splits into "" and "a=1" and must come back as ";a=1".
        if (any) kept += ';';
        kept.append(piece);
        any = true;
    }
    if (!any) {
        headers.erase("Cookie");
        return;
    }
    // Takes the place of the Cookie fields there were, so a request that came with two leaves with
    // one.
    headers.set("Cookie", kept);
}

}  // namespace brevant
