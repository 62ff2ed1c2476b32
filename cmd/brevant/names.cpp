/*
 * Checks names and derives them from the application domain, as plain string work without shared
 * state. isLabel holds the basic rule, and validBaseLabel and validDNSName build on it; they take
 * text as it is, so the two deriving functions trim and lower-case before they check. baseLabel
 * reports bad input as an empty string, publicBaseURLFromAppDomain as an error that says which
 * check failed.
 */
#include "cmd/brevant/names.h"

#include <algorithm>

#include "lib/text.h"

namespace brevant {

bool isLabel(std::string_view s, std::size_t maxLength) {
    auto letterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // Must come first: front() and back() below are undefined on an empty view.
    if (s.empty() || s.size() > maxLength) return false;
    if (!letterOrDigit(s.front()) || !letterOrDigit(s.back())) return false;
    return std::ranges::all_of(s, [&](char c) { return letterOrDigit(c) || c == '-'; });
}

bool validBaseLabel(std::string_view label) {
    return isLabel(label, maxRouteNameLength) && label.find('-') == std::string_view::npos;
}

std::string baseLabel(std::string_view appDomain) {
    auto first = lib::split(appDomain, ".").front();
    std::string label = lib::toLower(lib::trimSpace(first));
    return validBaseLabel(label) ? label : std::string();
}

bool validDNSName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // Two dots in a row or a dot at either end yield an empty label, which isLabel refuses;
    // "home.example." therefore fails.
    for (auto label : lib::split(name, ".")) {
        if (!isLabel(label, maxDNSLabelLength)) return false;
    }
    return true;
}

lib::Result<std::string> publicBaseURLFromAppDomain(std::string_view appDomain, std::string_view scheme) {
    std::string cleanScheme = lib::toLower(lib::trimSpace(scheme));
    if (cleanScheme != "http" && cleanScheme != "https") {
        return lib::fail(lib::newError("public URL scheme must be http or https"));
    }
    std::string domain = lib::toLower(lib::trimSpace(appDomain));
    if (domain.size() > 253) return lib::fail(lib::newError("assigned application domain is too long"));
    auto pieces = lib::split(domain, ".");
    if (pieces.size() < 2) return lib::fail(lib::newError("assigned application domain must include a box domain"));
    auto label = pieces.front();
    // Only the ends of the whole domain were trimmed, so "fwd .home.example" fails here although
    // baseLabel accepts it.
    if (!validBaseLabel(label)) return lib::fail(lib::newError("missing assigned application domain"));
    // Skips the label and its dot: for "fwd.home.example" that is 3 + 1 characters, leaving
    // "home.example". At least two pieces were found above, so the dot exists and the offset stays
    // within the string.
    std::string_view rest = std::string_view(domain).substr(label.size() + 1);
    std::string boxDomain = lib::toLower(rest);
    if (!validDNSName(boxDomain)) return lib::fail(lib::newError("invalid box domain"));
    return cleanScheme + "://" + std::string(label) + "." + boxDomain;
}

}  // namespace brevant
