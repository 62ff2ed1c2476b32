#include "cmd/brevant/identity.h"

#include "cmd/brevant/replies.h"
#include "lib/text.h"

namespace brevant {

boost::asio::awaitable<std::optional<actor>> authenticatedActor(lib::http::ResponseWriter& w,
                                                                const lib::http::Request& req) {
    auto header = [&](std::string_view name) {
        return std::string(lib::trimSpace(lib::http::firstValue(req.header, name)));
    };
    actor caller{header("X-HC-User-ID"), header("X-HC-Device-ID"), header("X-HC-Device-PeerID")};
    if (caller.uid.empty()) {
        co_await writeError(w, 401, "Zorvane authentication is required");
        co_return std::nullopt;
    }
    // The user and peer IDs are stored with routes as JSON text, which holds
    // only UTF-8: other bytes would be written as U+FFFD and the route would
    // no longer match its owner, or even load, after a restart.
    if (!lib::validUTF8(caller.uid) || !lib::validUTF8(caller.deviceID) || !lib::validUTF8(caller.peerID)) {
        co_await writeError(w, 400, "Zorvane identity headers must be valid UTF-8");
        co_return std::nullopt;
    }
    co_return caller;
}

}  // namespace brevant
