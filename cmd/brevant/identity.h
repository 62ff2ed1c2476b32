// Who is calling: the platform's ingress signs users in and states the
// caller in request headers, which the service takes as given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "lib/http/server/request.h"
#include "lib/http/server/response_writer.h"

namespace brevant {

struct actor {
    std::string uid;       // "X-HC-User-ID", never empty
    std::string deviceID;  // "X-HC-Device-ID", may be empty
    std::string peerID;    // "X-HC-Device-PeerID": the caller's own client device, may be empty
};

// The caller, or nothing after the refusal has been written: 401 without a
// user ID, 400 when an identity header is not valid UTF-8.
boost::asio::awaitable<std::optional<actor>> authenticatedActor(lib::http::ResponseWriter& w,
                                                                const lib::http::Request& req);

}  // namespace brevant
