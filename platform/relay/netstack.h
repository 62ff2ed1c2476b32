// A dialler that reaches the network of one client device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace relay {

class Netstack {
public:
    virtual ~Netstack() = default;

    // A connected byte stream to `address` ("host:port") on the device's network.
    virtual boost::asio::awaitable<lib::Result<boost::asio::ip::tcp::socket>> DialContext(lib::Context ctx,
                                                                                          std::string network,
                                                                                          std::string address) = 0;
};

}  // namespace relay
