// "host:port" texts, split and joined one way everywhere: an IPv6 literal
// stands in square brackets, and a text that is not exactly a host and a port
// is refused rather than guessed at.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace lib {

// The host (without brackets) and the port text of "host:port" or
// "[v6 address]:port". The port text is not checked; the caller knows what a
// port may be. Refusals read "address [::1: missing ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// "host:port", with an IPv6 literal put in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace lib
