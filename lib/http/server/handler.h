#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "lib/http/server/request.h"
#include "lib/http/server/response_writer.h"

namespace lib::http {

// Serves one request. It may write a whole reply, stream one with flushes,
// or take the connection over; the server ends the reply when it returns.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace lib::http
