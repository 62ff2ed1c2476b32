// Completion tokens shared by lib/http: errors come back as values, not
// exceptions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lib::http {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace lib::http
