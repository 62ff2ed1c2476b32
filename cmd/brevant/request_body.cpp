/*
 * Reads a request body up to a limit, decodes its first JSON value into the caller's record,
 * checks that nothing follows, and answers 400 when a step fails.
 */
#include "cmd/brevant/request_body.h"

#include "cmd/brevant/replies.h"

namespace brevant {

lib::Error ensureSingleJSONValue(lib::json::Decoder& decoder) {
    auto extra = decoder.next();
    if (extra) return lib::newError("multiple JSON values");
    if (lib::json::isEndOfInput(extra.error())) return nullptr;
    return extra.error();
}

std::string_view decodeJSONBody(std::string body, std::span<const lib::json::field> fields) {
    lib::json::Decoder decoder(std::move(body));
    auto value = decoder.next();
    // The test for a missing value comes first, so that *value is read only when there is one.
    if (!value || lib::json::decodeObject(*value, fields, lib::json::unknownKeys::refuse)) {
        return "invalid JSON request";
    }
    // The record has already been filled at this point, so a caller must not use it after a
    // refusal.
    if (ensureSingleJSONValue(decoder)) return "request must contain one JSON object";
    return {};
}

boost::asio::awaitable<bool> readJSONBody(lib::http::ResponseWriter& w, lib::http::Request& req, std::size_t limit,
                                          std::span<const lib::json::field> fields) {
    auto body = co_await req.readUpTo(limit);
    // A body that cannot be read is refused like an empty one.
    auto refusal = decodeJSONBody(body ? std::move(*body) : std::string(), fields);
    if (!refusal.empty()) {
        co_await writeError(w, 400, refusal);
        co_return false;
    }
    co_return true;
}

}  // namespace brevant
