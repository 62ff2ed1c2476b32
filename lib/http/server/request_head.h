// The head of a request as the server reads it: the parser with the
// server's limits, and the checks a parsed head must pass before any handler
// sees the request. Works on bytes already read, without a socket, so that
// tests and the fuzzer drive exactly what the server runs.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/http/bounded_parser.h"
#include "lib/http/server/request.h"

namespace lib::http {

// Header blocks up to this size are read; a larger one is refused with 431.
inline constexpr std::uint32_t maxHeaderBytes = (1u << 20) + 4096;

// A head the server turns away. It is answered with this status and body,
// and the connection is closed.
struct headRefusal {
    std::string status;  // code and reason, "400 Bad Request"
    std::string body;

    // The whole reply, as it goes out on the connection.
    std::string reply() const;
};

// The refusal of a head that the parser could not read.
headRefusal unreadableHead(const boost::system::error_code& ec);

// Fills the request's method, target, path, query, version, header and
// declared body length from a completely parsed head, or says why the head
// is refused. The header fields move to the request: the parser goes on
// with the body (and its trailer) without them, and a request that waits
// holds one copy.
std::optional<headRefusal> readRequestHead(requestParser& parser, Request& req);

}  // namespace lib::http
