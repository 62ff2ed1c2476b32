// How the API reads a JSON request body: through a byte limit, into one
// record, with nothing after the first value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "lib/error.h"
#include "lib/http/server/request.h"
#include "lib/http/server/response_writer.h"
#include "lib/json_decode.h"

namespace brevant {

// Body limits of the endpoints that read one.
inline constexpr std::size_t routeBodyLimit = 8192;
inline constexpr std::size_t toggleBodyLimit = 2048;

// Nothing may follow the first value but white space: returns nothing then,
// "multiple JSON values" when another value follows, or the decoder's error.
lib::Error ensureSingleJSONValue(lib::json::Decoder& decoder);

// Decodes a body already cut at its limit into the record that `fields`
// describes. Returns "" when it is accepted, else the message of the 400 reply.
std::string_view decodeJSONBody(std::string body, std::span<const lib::json::field> fields);

// Reads the body into the record that `fields` describes. On failure the
// 400 reply has been written and false is returned.
boost::asio::awaitable<bool> readJSONBody(lib::http::ResponseWriter& w, lib::http::Request& req, std::size_t limit,
                                          std::span<const lib::json::field> fields);

}  // namespace brevant
