// JSON text in the one form the service writes everywhere: HTML-safe string
// escaping, keys in the order the object holds them, compact for replies and
// indented for files.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace lib::json {

// Compact: no blanks between tokens, no trailing line feed.
std::string marshal(const boost::json::value& v);

// One key or element per line, each level indented by `indent`, ": " after
// keys, empty containers as [] and {}, no trailing line feed.
std::string marshalIndent(const boost::json::value& v, std::string_view indent = "  ");

// Appends s as a quoted JSON string: <, > and & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, control characters as \n, \r, \t or \u00XX, and
// every invalid UTF-8 byte as \ufffd.
void appendString(std::string& out, std::string_view s);

}  // namespace lib::json
