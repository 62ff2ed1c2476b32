// One HTTP request as a handler sees it: method, target, headers, path
// values filled in by the router, a context that ends with the request, and
// a body that is read on demand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/headers.h"

namespace lib::http {

namespace detail {
struct connection;
}

class Request {
public:
    std::string method;
    // The request target exactly as it arrived on the request line.
    std::string target;
    // The path in its escaped form as sent ("" for CONNECT), and the query
    // without its "?".
    std::string path;
    std::string rawQuery;
    unsigned version = 11;  // 10 or 11
    Fields header;
    // The declared body length, when the request declares one.
    std::optional<std::uint64_t> contentLength;
    std::string remoteAddress;
    Context ctx;

    std::string pathValue(std::string_view name) const;
    void setPathValue(std::string name, std::string value);

    // Reads the next piece of the body into `buffer`; 0 means the body has
    // ended. The first read answers a pending "Expect: 100-continue".
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);

    // Reads the body up to `limit` bytes; anything beyond stays unread.
    boost::asio::awaitable<Result<std::string>> readUpTo(std::size_t limit);

    bool bodyDone() const;

    std::shared_ptr<detail::connection> conn;

private:
    std::map<std::string, std::string, std::less<>> pathValues_;
};

}  // namespace lib::http
