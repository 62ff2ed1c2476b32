/*
 * Turns a status and message, or a ready JSON value, into a reply body and sends it. A decision
 * taken under a lock becomes a jsonReply that writeReply sends later, while a handler that holds
 * no lock can call the write functions directly. Both ways end in writeJSONBody, which sets the
 * headers, except for an empty 204.
 */
#include "cmd/brevant/replies.h"

#include "lib/json_encode.h"

namespace brevant {

lib::Error newValidationError(std::string code, std::string field, std::string message) {
    return std::make_shared<validationError>(std::move(code), std::move(field), std::move(message));
}

// The default covers statuses without a code of their own: the proxy's 405 for CONNECT goes out as
// "request_failed".
std::string_view errorCodeForStatus(int status) {
    switch (status) {
        case 400: return "invalid_request";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 409: return "conflict";
        case 500: return "internal_error";
        case 502: return "target_unreachable";
        case 503: return "service_unavailable";
        default: return "request_failed";
    }
}

namespace {

// Reply objects are built outside the coroutines: g++ 12 miscompiles brace
// initialisers holding string literals inside a coroutine body.
boost::json::object errorObject(std::string_view code, std::string_view message) {
    return {{"code", code}, {"error", message}};
}

// A validationError gives its Field and Code as one pair, for example "port": "port_invalid",
// under a fixed message, so its own text stays out of the reply. Another error has no field to
// name and sends its text instead.
boost::json::object validationErrorObject(const lib::Error& err) {
    if (auto* invalid = lib::errorAs<validationError>(err)) {
        return {{"code", "validation_failed"},
                {"error", "invalid route configuration"},
                {"fields", boost::json::object{{invalid->Field, invalid->Code}}}};
    }
    return {{"code", "validation_failed"}, {"error", lib::errorText(err)}};
}

}  // namespace

std::string jsonBody(const boost::json::value& value) {
    return jsonBody([&value](lib::json::encoder& out) { out.value(value); });
}

jsonReply errorReply(int status, std::string_view message) {
    return {status, jsonBody(errorObject(errorCodeForStatus(status), message))};
}

jsonReply errorCodeReply(int status, std::string_view code, std::string_view message) {
    return {status, jsonBody(errorObject(code, message))};
}

boost::asio::awaitable<void> writeReply(lib::http::ResponseWriter& w, const jsonReply& reply) {
    // HTTP allows no content with a 204, so the delete endpoint's reply goes out without the JSON
    // headers.
    if (reply.status == 204 && reply.body.empty()) {
        w.writeHeader(204);
        co_return;
    }
    co_await writeJSONBody(w, reply.status, reply.body);
}

boost::asio::awaitable<void> writeJSON(lib::http::ResponseWriter& w, int status, const boost::json::value& value) {
    // The body is a local of this coroutine because writeJSONBody takes only a view, which must
    // stay valid until its write has finished.
    std::string body = jsonBody(value);
    co_await writeJSONBody(w, status, body);
}

boost::asio::awaitable<void> writeJSONBody(lib::http::ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    // The length counts bytes, not characters, and includes the closing line feed.
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    // A client that went away cannot be told anything more.
    co_await w.write(body);
}

boost::asio::awaitable<void> writeError(lib::http::ResponseWriter& w, int status, std::string_view message) {
    co_await writeErrorCode(w, status, errorCodeForStatus(status), message);
}

boost::asio::awaitable<void> writeErrorCode(lib::http::ResponseWriter& w, int status, std::string_view code,
                                            std::string_view message) {
    co_await writeJSON(w, status, errorObject(code, message));
}

boost::asio::awaitable<void> writeValidationError(lib::http::ResponseWriter& w, const lib::Error& err) {
    co_await writeJSON(w, 400, validationErrorObject(err));
}

}  // namespace brevant
