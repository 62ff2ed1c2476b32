// Reading JSON into plain records with the rules callers rely on: one value,
// keys matched exactly or else ignoring ASCII case, a later duplicate key
// winning, null meaning "absent", integers only as integer literals that fit
// in 64 signed bits, and every invalid UTF-8 byte read as U+FFFD.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib::json {

// Reads successive JSON values from a fixed input, one at a time. A value
// that is cut off by the end of the input is an error.
class Decoder {
public:
    explicit Decoder(std::string input);

    // The next value, or the error isEndOfInput() when only white space is left.
    Result<boost::json::value> next();

private:
    std::string input_;
    std::size_t pos_ = 0;
};

// The error Decoder::next returns when nothing but white space remains.
bool isEndOfInput(const Error& err);

// Parses a text that must hold exactly one JSON value (white space around it allowed).
Result<boost::json::value> parseExactlyOne(std::string_view text);

// How one JSON key of a record is stored into its field. `assign` sees only
// non-null values; `reset` runs for null and is empty when null leaves the
// field as it is.
struct field {
    std::string_view key;
    std::function<Error(const boost::json::value&)> assign;
    std::function<void()> reset;
};

field bind(std::string_view key, std::string& target);
field bind(std::string_view key, std::int64_t& target);
field bind(std::string_view key, bool& target);
// Optional fields tell an absent or null key apart from any value; null
// after a value makes the field absent again.
field bind(std::string_view key, std::optional<std::string>& target);
field bind(std::string_view key, std::optional<bool>& target);
field bindWith(std::string_view key, std::function<Error(const boost::json::value&)> assign);

enum class unknownKeys { refuse, ignore };

// Stores the members of an object into the record described by `fields`. A
// null value in place of the object leaves every field as it is.
Error decodeObject(const boost::json::value& v, std::span<const field> fields, unknownKeys unknown);

}  // namespace lib::json
