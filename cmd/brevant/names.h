// Names the service derives from the platform's application domain, and the
// shape every route name and DNS label is checked against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace brevant {

// 1 to maxLength of a-z, 0-9 and "-", first and last a letter or digit.
bool isLabel(std::string_view s, std::size_t maxLength);
// The longest route name, and the longest DNS label.
inline constexpr std::size_t maxRouteNameLength = 32;
inline constexpr std::size_t maxDNSLabelLength = 63;

// The application label of the domain (its first label, trimmed and
// lower-cased), or "" when that is not 1 to 32 letters and digits.
std::string baseLabel(std::string_view appDomain);
bool validBaseLabel(std::string_view label);
bool validDNSName(std::string_view name);

// scheme "://" application domain, after checking both.
lib::Result<std::string> publicBaseURLFromAppDomain(std::string_view appDomain, std::string_view scheme);

}  // namespace brevant
