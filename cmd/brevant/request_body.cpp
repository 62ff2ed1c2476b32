#include "cmd/brevant/request_body.h"

#include "cmd/brevant/replies.h"

namespace brevant {

lib::Error ensureSingleJSONValue(lib::json::Decoder& decoder) {
    auto extra = decoder.next();
    if (extra) return lib::newError("multiple JSON values");
    if (lib::json::isEndOfInput(extra.error())) return nullptr;
    return extra.error();
}

boost::asio::awaitable<bool> readJSONBody(lib::http::ResponseWriter& w, lib::http::Request& req, std::size_t limit,
                                          std::span<const lib::json::field> fields) {
    auto body = co_await req.readUpTo(limit);
    // A body that cannot be read is refused like an empty one.
    lib::json::Decoder decoder(body ? std::move(*body) : std::string());
    auto value = decoder.next();
    if (!value || lib::json::decodeObject(*value, fields, lib::json::unknownKeys::refuse)) {
        co_await writeError(w, 400, "invalid JSON request");
        co_return false;
    }
    if (ensureSingleJSONValue(decoder)) {
        co_await writeError(w, 400, "request must contain one JSON object");
        co_return false;
    }
    co_return true;
}

}  // namespace brevant
