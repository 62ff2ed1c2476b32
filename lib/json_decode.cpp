#include "lib/json_decode.h"

#include <boost/json/parser.hpp>

#include "lib/text.h"

namespace lib::json {
namespace {

const Error endOfInput = newError("EOF");

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = 10000;
    return options;
}

// The parser passes invalid UTF-8 through unchanged; readers expect U+FFFD.
void repairStrings(boost::json::value& v) {
    if (v.is_string()) {
        if (!validUTF8(v.get_string())) v = toValidUTF8(v.get_string());
    } else if (v.is_array()) {
        for (auto& element : v.get_array()) repairStrings(element);
    } else if (v.is_object()) {
        auto& o = v.get_object();
        bool keysValid = true;
        for (auto& member : o) {
            repairStrings(member.value());
            keysValid = keysValid && validUTF8(member.key());
        }
        if (!keysValid) {
            boost::json::object repaired;
            for (auto& member : o) repaired[toValidUTF8(member.key())] = std::move(member.value());
            o = std::move(repaired);
        }
    }
}

Error typeError(std::string_view want, std::string_view key) {
    return newError("cannot decode JSON value into " + std::string(want) + " field \"" + std::string(key) + "\"");
}

}  // namespace

bool isEndOfInput(const Error& err) { return err == endOfInput; }

Result<boost::json::value> Decoder::next() {
    while (pos_ < input_.size() && isJSONSpace(input_[pos_])) ++pos_;
    if (pos_ == input_.size()) return fail(endOfInput);
    boost::json::parser parser({}, parseOptions());
    boost::system::error_code ec;
    std::size_t used = parser.write_some(input_.data() + pos_, input_.size() - pos_, ec);
    if (ec) return fail(newError(ec.message()));
    pos_ += used;
    boost::json::value v = parser.release();
    repairStrings(v);
    return v;
}

Result<boost::json::value> parseExactlyOne(std::string_view text) {
    Decoder decoder{std::string(text)};
    auto v = decoder.next();
    if (!v) return fail(isEndOfInput(v.error()) ? newError("unexpected end of JSON input") : v.error());
    auto rest = decoder.next();
    if (rest) return fail(newError("invalid character after top-level value"));
    if (!isEndOfInput(rest.error())) return fail(rest.error());
    return v;
}

field bind(std::string_view key, std::string& target) {
    return {key, [&target, key](const boost::json::value& v) -> Error {
                if (!v.is_string()) return typeError("string", key);
                target = v.get_string();
                return nullptr;
            }, {}};
}

field bind(std::string_view key, std::int64_t& target) {
    return {key, [&target, key](const boost::json::value& v) -> Error {
                if (!v.is_int64()) return typeError("integer", key);
                target = v.get_int64();
                return nullptr;
            }, {}};
}

field bind(std::string_view key, bool& target) {
    return {key, [&target, key](const boost::json::value& v) -> Error {
                if (!v.is_bool()) return typeError("boolean", key);
                target = v.get_bool();
                return nullptr;
            }, {}};
}

field bind(std::string_view key, std::optional<std::string>& target) {
    return {key, [&target, key](const boost::json::value& v) -> Error {
                if (!v.is_string()) return typeError("string", key);
                target = std::string(v.get_string());
                return nullptr;
            }, [&target] { target.reset(); }};
}

field bind(std::string_view key, std::optional<bool>& target) {
    return {key, [&target, key](const boost::json::value& v) -> Error {
                if (!v.is_bool()) return typeError("boolean", key);
                target = v.get_bool();
                return nullptr;
            }, [&target] { target.reset(); }};
}

field bindWith(std::string_view key, std::function<Error(const boost::json::value&)> assign) {
    return {key, std::move(assign), {}};
}

Error decodeObject(const boost::json::value& v, std::span<const field> fields, unknownKeys unknown) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) return newError("cannot decode JSON value into an object");
    Error firstError;
    for (const auto& member : v.get_object()) {
        const field* match = nullptr;
        for (const auto& f : fields) {
            if (f.key == std::string_view(member.key())) {
                match = &f;
                break;
            }
        }
        for (std::size_t i = 0; !match && i < fields.size(); ++i) {
            if (equalFoldASCII(fields[i].key, member.key())) match = &fields[i];
        }
        if (!match) {
            if (unknown == unknownKeys::ignore) continue;
            return newError("unknown field \"" + std::string(member.key()) + "\"");
        }
        if (member.value().is_null()) {
            if (match->reset) match->reset();
            continue;
        }
        // A wrong type does not stop the other keys; the first such error is reported.
        if (Error err = match->assign(member.value()); err && !firstError) firstError = err;
    }
    return firstError;
}

}  // namespace lib::json
