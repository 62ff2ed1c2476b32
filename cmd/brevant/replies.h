// Every reply of the JSON API goes through these functions: one compact
// JSON object, HTML-safe, never cached, followed by a line feed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json_encode.h"
#include "lib/http/server/response_writer.h"

namespace brevant {

// A refused field of a route or target: Code and Field reach the client,
// Message is the error's text.
class validationError : public lib::errorValue {
public:
    validationError(std::string code, std::string field, std::string message)
        : Code(std::move(code)), Field(std::move(field)), Message(std::move(message)) {}
    std::string text() const override { return Message; }

    std::string Code;
    std::string Field;
    std::string Message;
};

lib::Error newValidationError(std::string code, std::string field, std::string message);

// The "code" an error reply carries for a status.
std::string_view errorCodeForStatus(int status);

// A reply decided while the server's lock is held and sent after it is
// released: a coroutine must not hold a lock across an await.
struct jsonReply {
    int status = 200;
    std::string body;  // a jsonBody; empty with status 204: no body at all
};

// A reply body: the compact JSON text that `write` puts through the
// encoder, and a line feed. A large body is written faster into a buffer
// that has room for it from the start: `expectedSize` says how much.
template <std::invocable<lib::json::encoder&> writer>
std::string jsonBody(writer write, std::size_t expectedSize = 0) {
    std::string body;
    body.reserve(expectedSize);
    lib::json::encoder out(body);
    write(out);
    body += '\n';
    return body;
}
// The body of one JSON value.
std::string jsonBody(const boost::json::value& value);

jsonReply errorReply(int status, std::string_view message);
jsonReply errorCodeReply(int status, std::string_view code, std::string_view message);
boost::asio::awaitable<void> writeReply(lib::http::ResponseWriter& w, const jsonReply& reply);

boost::asio::awaitable<void> writeJSON(lib::http::ResponseWriter& w, int status, const boost::json::value& value);
// Sends a body that is already encoded, line feed included.
boost::asio::awaitable<void> writeJSONBody(lib::http::ResponseWriter& w, int status, std::string_view body);
boost::asio::awaitable<void> writeError(lib::http::ResponseWriter& w, int status, std::string_view message);
boost::asio::awaitable<void> writeErrorCode(lib::http::ResponseWriter& w, int status, std::string_view code,
                                            std::string_view message);
boost::asio::awaitable<void> writeValidationError(lib::http::ResponseWriter& w, const lib::Error& err);

}  // namespace brevant
