/*
 * Turns JSON text into boost::json values and copies the members of an object into variables the
 * caller has bound to keys. Each call to next() runs a fresh parser over the remaining text, and
 * valueBuilder assembles that parser's events into one value. decodeObject then walks the members
 * in order and runs the assign or reset function of the matching field, so a later member
 * overwrites an earlier one. Bound fields hold references to their targets, which must therefore
 * outlive them.
 */
#include "lib/json_decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lib/text.h"

namespace lib::json {
namespace {

// Exhausted input is reported with this one value, so that callers can tell a normal end from a
// syntax error.
const Error endOfInput = newError("EOF");

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Invalid UTF-8 has to pass the parser, or it would fail before valueBuilder could repair the
// text. The depth limit turns excessive nesting into a parse error.
boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = 10000;
    return options;
}

std::string validText(std::string_view text) { return validUTF8(text) ? std::string(text) : toValidUTF8(text); }

// Builds a value from the parser's events the way readers expect it: invalid
// UTF-8 reads as U+FFFD, and of a key given more than once only the last
// occurrence is kept, in its own place among the others. Reading the members
// in order then lets a later key win also over an earlier one that differs
// from it only in letter case.
class valueBuilder {
public:
    // The parser requires these constants of its handler; -1 converts to the largest size_t, which
    // leaves sizes unlimited.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    boost::json::value release() { return std::move(result_); }

    // Handlers return true to let the parser go on; none of them stops it.
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) {
        open_.emplace_back();
        return true;
    }
    // The array is moved into the argument before close() pops its container, so the pop destroys
    // only an emptied one.
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(std::move(open_.back().array)); }
    bool on_object_begin(boost::json::error_code&) {
        open_.emplace_back();
        open_.back().isObject = true;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        // Duplicates can be dropped only here, since the last occurrence of a key is not known
        // before the object ends.
        return close(lastOccurrences(std::move(open_.back().members)));
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Receives the last piece of a string. UTF-8 is checked only now, on the joined text, because
    // a multi-byte sequence may be split between pieces. One buffer is enough, as string values do
    // not nest.
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        add(boost::json::string(validText(text_)));
        text_.clear();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        // The key is kept in its container, not in text_, because its value may be an object with
        // keys of its own.
        open_.back().key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        auto& key = open_.back().key;
        key.append(s.data(), s.size());
        // Repair comes before duplicates are compared, so the keys "\xff" and "\xfe" both become
        // U+FFFD and count as the same key.
        if (!validUTF8(key)) key = toValidUTF8(key);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    // The parser picks the event by the literal: 5 arrives here, 9223372036854775808 in on_uint64,
    // and 1.0 or 1e2 in on_double. The integer bind relies on this distinction.
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) { return add(i); }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) { return add(u); }
    bool on_double(double d, boost::json::string_view, boost::json::error_code&) { return add(d); }
    bool on_bool(bool b, boost::json::error_code&) { return add(b); }
    bool on_null(boost::json::error_code&) { return add(nullptr); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // An array or object being read: its elements, or its members in order
    // with every duplicate, and the key of the member whose value comes next.
    struct container {
        bool isObject = false;
        boost::json::array array;
        std::vector<std::pair<std::string, boost::json::value>> members;
        std::string key;
    };

    // Walks backwards, so the first sighting of a key is its last occurrence. For k:1, K:2, k:3
    // the kept indexes are 2 and 1; reading them in reverse gives K:2, k:3.
    static boost::json::object lastOccurrences(std::vector<std::pair<std::string, boost::json::value>> members) {
        // These views point into the keys of members, so the vector must not change, nor its keys
        // be moved from, while the set is in use.
        std::unordered_set<std::string_view> seen;
        std::vector<std::size_t> kept;
        for (std::size_t i = members.size(); i-- > 0;) {
            if (seen.insert(members[i].first).second) kept.push_back(i);
        }
        boost::json::object o;
        o.reserve(kept.size());
        for (auto i = kept.rbegin(); i != kept.rend(); ++i) {
            o.emplace(members[*i].first, std::move(members[*i].second));
        }
        return o;
    }

    // The container is popped first so that add() puts the finished value into the enclosing one,
    // or into result_ at the top level.
    bool close(boost::json::value v) {
        open_.pop_back();
        return add(std::move(v));
    }

    bool add(boost::json::value v) {
        if (open_.empty()) {
            result_ = std::move(v);
        } else if (auto& top = open_.back(); top.isObject) {
            top.members.emplace_back(std::move(top.key), std::move(v));
            // A moved-from string has an unspecified value, and the next key is appended to this
            // one, so it must be emptied.
            top.key.clear();
        } else {
            top.array.push_back(std::move(v));
        }
        return true;
    }

    // Innermost container last; empty before and after a complete value.
    std::vector<container> open_;
    std::string text_;
    boost::json::value result_;
};

// The code unit of the escape "\uXXXX" at `at` when it is half of a
// surrogate pair.
std::optional<unsigned> surrogateEscapeAt(std::string_view text, std::size_t at) {
    // The length test comes first and guards the indexing, so callers may pass a position past the
    // end.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    auto [end, ec] = std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
    if (ec != std::errc() || end != text.data() + at + 6 || unit < 0xD800 || unit > 0xDFFF) return std::nullopt;
    return unit;
}

// The parser refuses an escape of half a surrogate pair that has no other
// half; readers take it as U+FFFD. Each such escape becomes "\ufffd", of the
// same length, so that error positions stay true.
std::string replaceLoneSurrogateEscapes(std::string text) {
    // Tracks whether the scan is inside a string, since a backslash elsewhere must stay for the
    // parser to refuse.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            inString = !inString;
            continue;
        }
        if (!inString || text[i] != '\\') continue;
        auto unit = surrogateEscapeAt(text, i);
        if (!unit) {
            ++i;  // the escaped character
            continue;
        }
        auto next = surrogateEscapeAt(text, i + 6);
        if (*unit < 0xDC00 && next && *next >= 0xDC00) {
            // With the loop's own increment this passes the twelve characters of both escapes.
            i += 11;  // a whole pair
            continue;
        }
        text.replace(i, 6, "\\ufffd");
        i += 5;
    }
    return text;
}

Error typeError(std::string_view want, std::string_view key) {
    return newError("cannot decode JSON value into " + std::string(want) + " field \"" + std::string(key) + "\"");
}

}  // namespace

bool isEndOfInput(const Error& err) { return err == endOfInput; }

Decoder::Decoder(std::string input) : input_(replaceLoneSurrogateEscapes(std::move(input))) {}

Result<boost::json::value> Decoder::next() {
    while (pos_ < input_.size() && isJSONSpace(input_[pos_])) ++pos_;
    if (pos_ == input_.size()) return fail(endOfInput);
    // Each value gets a new parser, so no state carries over from the one before.
    boost::json::basic_parser<valueBuilder> parser(parseOptions());
    boost::system::error_code ec;
    // The false says that no more input will follow, which makes a cut-off value an error. Parsing
    // stops after one value, and the count returned tells where the next one may start.
    std::size_t used = parser.write_some(false, input_.data() + pos_, input_.size() - pos_, ec);
    // pos_ stays put on failure, so calling again yields the same error; a loop over values must
    // stop at any error.
    if (ec) return fail(newError(ec.message()));
    pos_ += used;
    return parser.handler().release();
}

Result<boost::json::value> parseExactlyOne(std::string_view text) {
    Decoder decoder{std::string(text)};
    auto v = decoder.next();
    if (!v) return fail(isEndOfInput(v.error()) ? newError("unexpected end of JSON input") : v.error());
    // A second read checks the remainder: "{} {}" yields another value, "{} x" a syntax error, and
    // only the end-of-input error means success.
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
                // Values held as uint64 or double are refused, not converted, so nothing is
                // rounded or wrapped.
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

// Unlike the plain string overload this one supplies a reset, so null empties the target.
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
        // Runs only when no exact match was found, and stops at the first field that matches.
        // Fields whose keys differ only in case thus still get their exact members.
        for (std::size_t i = 0; !match && i < fields.size(); ++i) {
            if (equalFoldASCII(fields[i].key, member.key())) match = &fields[i];
        }
        if (!match) {
            if (unknown == unknownKeys::ignore) continue;
            // Returns at once, with the members before this one already stored.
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
