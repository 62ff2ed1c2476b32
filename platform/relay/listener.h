// A listener on the relay: each accepted stream is one BIND request whose
// second reply names the peer that connected to the relay.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "platform/relay/netstack.h"

namespace relay {

class rsclient;

// Accept and Close may run on different tasks of one strand; Close wakes a
// waiting Accept, which then fails with "use of closed network connection".
class clistener final : public Listener {
public:
    clistener(std::shared_ptr<rsclient> d, lib::Context ctx, NetAddr bindaddr, bool isCustom);
    ~clistener() override;

    boost::asio::awaitable<lib::Result<Conn>> Accept() override;
    lib::Error Close() override;
    // The relay's bound address once a request has been answered.
    NetAddr Addr() const override { return bindaddr; }

    // One BIND request; on success the listener's address becomes the bound
    // one, and the relay connection waits for the second reply.
    boost::asio::awaitable<lib::Result<boost::asio::ip::tcp::socket>> doRequest(lib::Context x);

    // The connection of the first request, until the first Accept takes it.
    std::optional<boost::asio::ip::tcp::socket> pending;

private:
    lib::Context ctx;
    std::shared_ptr<rsclient> d;
    bool closed = false;
    NetAddr bindaddr;
    bool isCustom;
    std::string requestAddr;  // what every BIND request names
};

// A listener for (network, address) whose first BIND request has been accepted.
boost::asio::awaitable<lib::Result<std::unique_ptr<Listener>>> newListener(std::shared_ptr<rsclient> d,
                                                                           lib::Context ctx, std::string network,
                                                                           std::string address);

// "use of closed network connection".
const lib::Error& closedConnError();

}  // namespace relay
