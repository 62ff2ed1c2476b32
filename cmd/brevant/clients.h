// The caller's client devices and whether a caller may route through one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cmd/brevant/identity.h"
#include "lib/context.h"

namespace brevant {

boost::asio::awaitable<bool> defaultClientAuthorizer(lib::Context ctx, actor caller, std::string clientID);

}  // namespace brevant
